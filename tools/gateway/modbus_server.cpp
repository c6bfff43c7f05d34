// The Modbus TCP server: the accept thread and the allow-list, one thread
// per client, each request answered from the cache or through the lines'
// schedulers, and the outcomes mapped to Modbus exceptions.
#include "modbus_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "metrics.h"
#include "modbus_request.h"
#include "write_rules.h"

namespace gw {

namespace {

int ExceptionOf(Status status) {
  switch (status) {
    case Status::Ok: return 0;
    case Status::Refused:
    case Status::NotAllowed: return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    case Status::NoAnswer:
    case Status::Demoted: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    case Status::DeviceLost:
    case Status::Stopped: return MODBUS_EXCEPTION_GATEWAY_PATH;
  }
  return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

// Waits for several outcomes of the line, each at most until the deadline.
// Shared with the callbacks, which may run after the client gave up.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  int pending = 0;
  std::vector<Outcome> outcomes;
};

// The callback that fills one outcome of a waiter (kept alive by it).
Done Slot(const std::shared_ptr<Waiter>& waiter, size_t index) {
  return [waiter, index](const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->outcomes[index] = outcome;
    if (--waiter->pending == 0) waiter->done.notify_all();
  };
}

int Worst(const std::vector<Outcome>& outcomes) {
  int worst = 0;
  for (const Outcome& o : outcomes) {
    const int e = ExceptionOf(o.status);
    // Silence outranks an address problem: the client should retry.
    if (e == MODBUS_EXCEPTION_GATEWAY_TARGET || e == MODBUS_EXCEPTION_GATEWAY_PATH || worst == 0) worst = e ? e : worst;
  }
  return worst;
}

}  // namespace

ModbusServer::ModbusServer(const std::shared_ptr<const GatewayConfig>& config,
                           std::vector<std::shared_ptr<LineScheduler>> lines, TagCache* cache)
    : config_(config->modbus), routing_(std::make_shared<const Routing>(config, std::move(lines))), cache_(cache) {
  for (const std::string& text : config_.allow)
    if (const auto network = ParseNetwork(text)) allow_.push_back(*network);
}

ModbusServer::~ModbusServer() { ModbusServer::Stop(); }

void ModbusServer::SetRouting(std::shared_ptr<const GatewayConfig> config,
                              std::vector<std::shared_ptr<LineScheduler>> lines) {
  auto routing = std::make_shared<const Routing>(std::move(config), std::move(lines));
  std::lock_guard<std::mutex> lock(routing_mutex_);
  routing_.swap(routing);
}

bool ModbusServer::Apply(const ServiceContext& next) {
  if (!(next.config->modbus == config_)) return false;
  SetRouting(next.config, next.lines);
  return true;
}

void ModbusServer::Report(GatewaySnapshot* snapshot) const {
  snapshot->modbus = ModbusSnapshot{port_, counters_.Copy()};
}

bool ModbusServer::Start(std::string* error) {
  sockaddr_storage address{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, config_.listen.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(config_.port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, config_.listen.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(config_.port));
    length = sizeof *v6;
  } else {
    *error = "not an address: " + config_.listen;
    return false;
  }
  listen_fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listen_fd_ >= 0) setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 64) != 0) {
    *error =
        "cannot listen on " + config_.listen + " port " + std::to_string(config_.port) + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  Log(LogLevel::Notice, "modbus: listening on %s port %d", config_.listen.c_str(), port_);
  accept_thread_ = std::thread([this] { Accept(); });
  return true;
}

void ModbusServer::Stop() {
  if (stop_.exchange(true)) return;
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
    // No further requests; an answer under way still goes out.
    for (const auto& c : connections) c->Shutdown(SHUT_RD);
  }
  for (const auto& c : connections)
    if (c->thread.joinable()) c->thread.join();
}

bool ModbusServer::Allowed(const sockaddr_storage& peer) const { return PeerAllowed(allow_, peer); }

void ModbusServer::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char name[INET6_ADDRSTRLEN] = "?";
    inet_ntop(peer.ss_family,
              peer.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr),
              name, sizeof name);
    if (!Allowed(peer)) {
      ++counters_.connections_refused;
      Log(LogLevel::Warning, "modbus: client %s is not in the allow-list; closed", name);
      close(fd);
      continue;
    }
    // A peer that vanished without a FIN (a crashed HMI, a pulled cable)
    // is found by keepalive probes: after a minute of silence, then every
    // 10 s, given up after 3 unanswered.
    const int on = 1, idle = 60, interval = 10, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // Connections already closed to make room are on their way out.
    std::vector<Connection*> open;
    std::vector<ConnectionUse> uses;
    for (auto& c : connections_)
      if (!c->closed_for) {
        open.push_back(c.get());
        uses.push_back(ConnectionUse{c->busy, c->last_used});
      }
    if (int(open.size()) >= config_.max_connections) {
      const int victim = ConnectionToClose(uses);
      if (victim < 0) {
        ++counters_.connections_refused;
        Log(LogLevel::Warning, "modbus: client %s refused: %d connections already, all in a request", name,
            config_.max_connections);
        close(fd);
        continue;
      }
      Connection* old = open[size_t(victim)];
      old->closed_for = true;
      old->Shutdown(SHUT_RDWR);  // its thread sees the end and closes it
      Log(LogLevel::Notice, "modbus: %d connections already: closed %s, unused the longest, for client %s",
          config_.max_connections, old->peer.c_str(), name);
    }
    Log(LogLevel::Info, "modbus: client %s connected", name);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = name;
    connection->last_used = std::chrono::steady_clock::now().time_since_epoch().count();
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    ++counters_.connections;
    c->thread = std::thread([this, c] { Serve(c); });
  }
}

namespace {

// Reads exactly n bytes, each wait for more at most timeout_ms (0: no
// bound). False on the end of the stream, an error or the timeout.
bool ReadExactly(int fd, uint8_t* buffer, int n, int timeout_ms) {
  for (int got = 0; got < n;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = recv(fd, buffer + got, size_t(n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += int(r);
  }
  return true;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += size_t(w);
  }
  return true;
}

}  // namespace

void ModbusServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  const int idle_ms = config_.idle_timeout_s * 1000;
  uint8_t request[kMaxAdu];
  const char* why = "closed by the client";
  while (!stop_) {
    if (!ReadExactly(fd, request, kMbapHeader, idle_ms)) {
      // poll's timeout is the only way to false with the peer still there
      pollfd p{fd, POLLIN, 0};
      if (!connection->closed_for && idle_ms > 0 && poll(&p, 1, 0) == 0) why = "idle for idle_timeout_s";
      break;
    }
    const int body = BodyLength(request);
    if (body < 0) {
      why = "not a Modbus request header (protocol id or length)";
      ++counters_.exceptions;
      break;
    }
    if (!ReadExactly(fd, request + kMbapHeader, body, idle_ms)) break;
    connection->busy = true;
    ++counters_.requests;
    std::string outcome;
    const std::vector<uint8_t> answer = Handle(request, kMbapHeader + body, &outcome);
    Log(LogLevel::Debug, "modbus: %s transaction %d unit %d function %d: %s", connection->peer.c_str(),
        request[0] << 8 | request[1], request[6], request[7], outcome.c_str());
    // Stamped before the answer leaves: whatever the client does after it
    // comes later than this use.
    connection->last_used = std::chrono::steady_clock::now().time_since_epoch().count();
    const bool sent = SendAll(fd, answer);
    connection->busy = false;
    if (!sent) break;
  }
  if (connection->closed_for) why = "closed to make room for a new client";
  if (stop_) why = "the gateway stops";
  Log(LogLevel::Info, "modbus: client %s: %s", connection->peer.c_str(), why);
  {
    // Not while another thread shuts it down: the number may be reused.
    std::lock_guard<std::mutex> lock(connection->fd_mutex);
    close(fd);
    connection->fd = -1;
  }
  --counters_.connections;
  connection->finished = true;
}

int ModbusServer::ReadWords(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces,
                            bool bits, std::vector<uint16_t>* values) {
  const int e = ReadWordsNow(line, target, pieces, bits, values);
  // Words the PLC or the driver refuses would only waste the line's scans.
  if (e != MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)
    for (const MapPiece& p : pieces)
      line->NoteClientRead(target.unit->id, p.area, p.word, bits ? (p.bit + p.count + 15) / 16 : p.count,
                           config_.cache_age_ms);
  return e;
}

int ModbusServer::ReadWordsNow(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces,
                               bool bits, std::vector<uint16_t>* values) {
  const int unit = target.unit->id;
  // Each piece's words: first from the cache, the rest read on demand.
  struct Need {
    size_t piece;
    int first, count;
    std::vector<uint16_t> words;
  };
  std::vector<Need> needs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const MapPiece& p = pieces[i];
    const int count = bits ? (p.bit + p.count + 15) / 16 : p.count;
    Need need{i, p.word, count, std::vector<uint16_t>(size_t(count))};
    needs.push_back(std::move(need));
  }
  auto waiter = std::make_shared<Waiter>();
  // The line must start the request in time for the client to get its
  // answer; a request it cannot reach by then is dropped unsent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.request_timeout_ms);
  std::vector<size_t> asked;
  for (size_t i = 0; i < needs.size(); ++i) {
    Need& n = needs[i];
    if (cache_->GetWords(line->index(), unit, pieces[n.piece].area, n.first, n.count,
                         std::chrono::milliseconds(config_.cache_age_ms), n.words.data()))
      continue;
    asked.push_back(i);
  }
  if (asked.empty()) ++counters_.from_cache;
  if (!asked.empty()) {
    {
      std::lock_guard<std::mutex> lock(waiter->mutex);
      waiter->pending = int(asked.size());
      waiter->outcomes.resize(asked.size());
    }
    for (size_t k = 0; k < asked.size(); ++k) {
      const Need& n = needs[asked[k]];
      auto slot = Slot(waiter, k);
      line->ReadWords(
          unit, pieces[n.piece].area, n.first, n.count, [waiter, slot](const Outcome& o) { slot(o); }, deadline);
    }
    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (!waiter->done.wait_for(lock, std::chrono::milliseconds(config_.request_timeout_ms),
                               [&] { return waiter->pending == 0; }))
      return MODBUS_EXCEPTION_GATEWAY_TARGET;
    if (const int e = Worst(waiter->outcomes)) return e;
    for (size_t k = 0; k < asked.size(); ++k) needs[asked[k]].words = waiter->outcomes[k].words;
  }
  for (const Need& n : needs) {
    const MapPiece& p = pieces[n.piece];
    for (int i = 0; i < p.count; ++i) {
      if (bits) {
        const int b = p.bit + i;
        (*values)[size_t(p.offset) + size_t(i)] = (n.words[size_t(b / 16)] >> (b % 16)) & 1;
      } else {
        (*values)[size_t(p.offset) + size_t(i)] = n.words[size_t(i)];
      }
    }
  }
  return 0;
}

int ModbusServer::WriteWords(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces,
                             bool bits, const std::vector<uint16_t>& values) {
  using Clock = std::chrono::steady_clock;
  // The unit's write rules need no PLC: a read-only unit or area is an
  // illegal address also while the unit is demoted or its line is busy.
  for (const MapPiece& p : pieces) {
    WriteTarget rules;
    rules.area = p.area;
    if (p.read_only || WriteRefusal(*target.unit, rules)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  }
  // The transactions each piece takes on the line, and their time at the
  // line's measured costs: a write that cannot finish within the client's
  // wait is refused before anything is sent.
  const WriteCosts costs = line->write_costs();
  std::vector<double> times;
  double total = 0;
  for (const MapPiece& p : pieces) {
    const std::vector<uint16_t> words(values.begin() + p.offset, values.begin() + p.offset + p.count);
    const std::vector<WritePiece> cut =
        bits ? CutBits(p.word, p.bit, std::vector<bool>(words.begin(), words.end()), hltools::kMaxWriteWords)
             : CutWords(p.word, words, hltools::kMaxWriteWords);
    times.push_back(WriteTimeMs(cut, costs));
    total += times.back();
  }
  if (total > config_.request_timeout_ms) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  // One piece after the other, each started only while what is left can
  // still finish in time (else it is answered "expired", never sent), and
  // each awaited to its real result: nothing follows a failed piece, and a
  // write under way is never answered before it ended.
  const auto end = Clock::now() + std::chrono::milliseconds(config_.request_timeout_ms);
  double left = total;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const MapPiece& p = pieces[k];
    const auto deadline =
        end - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(left));
    left -= times[k];
    auto waiter = std::make_shared<Waiter>();
    waiter->pending = 1;
    waiter->outcomes.resize(1);
    Done done = Slot(waiter, 0);
    if (bits) {
      std::vector<bool> on;
      on.reserve(size_t(p.count));
      for (int i = 0; i < p.count; ++i) on.push_back(values[size_t(p.offset) + size_t(i)] != 0);
      line->WriteBits(target.unit->id, p.area, p.word, p.bit, std::move(on), done, deadline);
    } else {
      line->WriteWords(target.unit->id, p.area, p.word,
                       std::vector<uint16_t>(values.begin() + p.offset, values.begin() + p.offset + p.count), done,
                       deadline);
    }
    // The line answers every request it takes (done, expired, stopped).
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->done.wait(lock, [&] { return waiter->pending == 0; });
    if (const int e = Worst(waiter->outcomes)) return e;
  }
  return 0;
}

int ModbusServer::HandleTags(LineScheduler* line, const ModbusTarget& target, const ModbusRequest& request,
                             const std::vector<TagSpan>& spans, std::vector<uint16_t>* values) {
  const bool raw = std::any_of(spans.begin(), spans.end(), [](const TagSpan& span) { return !span.tag; });
  if (request.write) {
    // A write is definite only when its parts are: never tag and map
    // registers in one request.
    if (raw) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    // Tag by tag; nothing follows a refused one.
    int e = 0;
    (void)std::find_if(spans.begin(), spans.end(),
                       [&](const TagSpan& span) { return (e = WriteTagRegisters(line, target, span, *values)) != 0; });
    return e;
  }
  // The map's stretches as one read (on demand where the cache cannot
  // answer), the tags' from the cache.
  std::vector<MapPiece> pieces;
  for (const TagSpan& span : spans) {
    if (span.tag) continue;
    std::vector<MapPiece> more;
    if (!ModbusMap::Resolve(target, request.table, span.first, span.count, &more))
      return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    for (MapPiece& piece : more) piece.offset += span.offset;
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  for (const TagSpan& span : spans)
    if (span.tag)
      if (const int e = ReadTagRegisters(target, span, values)) return e;
  if (!pieces.empty()) return ReadWords(line, target, pieces, request.bits, values);
  return 0;
}

int ModbusServer::ReadTagRegisters(const ModbusTarget& target, const TagSpan& span, std::vector<uint16_t>* values) {
  const TagPlacement& place = *span.tag;
  const auto id = cache_->FindTag(target.line_name, target.unit->name, place.tag);
  const auto value = id ? cache_->value(*id) : std::nullopt;
  if (!value) return MODBUS_EXCEPTION_GATEWAY_PATH;
  if (value->quality == Quality::Failed) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  if (value->quality != Quality::Good) return MODBUS_EXCEPTION_GATEWAY_TARGET;
  std::vector<uint16_t> registers(size_t(place.registers));
  if (place.type == RegisterType::String) {
    EncodeText(value->text, place.registers, registers.data());
  } else {
    const int per = RegistersPer(place.type);
    for (size_t i = 0; i < value->numbers.size() && int(i + 1) * per <= place.registers; ++i)
      EncodeNumber(place.type, place.order, value->numbers[i], &registers[i * size_t(per)]);
  }
  std::copy_n(registers.begin() + span.first, span.count, values->begin() + span.offset);
  return 0;
}

int ModbusServer::WriteTagRegisters(LineScheduler* line, const ModbusTarget& target, const TagSpan& span,
                                    const std::vector<uint16_t>& values) {
  const TagPlacement& place = *span.tag;
  if (!place.writable) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  // Half a 32-bit value or part of a block has no value of its own.
  if (span.first != 0 || span.count != place.registers) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  const auto id = cache_->FindTag(target.line_name, target.unit->name, place.tag);
  const auto info = id ? cache_->tag(*id) : std::nullopt;
  if (!info) return MODBUS_EXCEPTION_GATEWAY_PATH;
  const uint16_t* registers = values.data() + span.offset;
  std::vector<double> numbers;
  std::string text;
  if (place.type == RegisterType::String) {
    text = DecodeText(registers, place.registers);
  } else {
    const int per = RegistersPer(place.type);
    for (int i = 0; i + per <= place.registers; i += per) {
      const double number = DecodeNumber(place.type, place.order, registers + i);
      // The range and the type's limits: an illegal value, before the line.
      if (!RawForWrite(info->raw_type, info->eng, number).refusal.empty()) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      numbers.push_back(number);
    }
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->pending = 1;
  waiter->outcomes.resize(1);
  line->WriteTag(*id, std::move(numbers), std::move(text), Slot(waiter, 0),
                 std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.request_timeout_ms));
  // The line answers every request it takes (done, expired, stopped).
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->done.wait(lock, [&] { return waiter->pending == 0; });
  return Worst(waiter->outcomes);
}

std::vector<uint8_t> ModbusServer::Handle(const uint8_t* request, int length, std::string* outcome) {
  ModbusRequest decoded;
  const auto exception = [&](int code) {
    counters_.CountException(code);
    char text[32];
    (void)std::snprintf(text, sizeof text, "exception %02X", unsigned(code));
    *outcome = text;
    return EncodeException(decoded, code);
  };
  if (const int e = DecodeRequest(request, length, &decoded)) return exception(e);
  std::shared_ptr<const Routing> routing;
  {
    std::lock_guard<std::mutex> lock(routing_mutex_);
    routing = routing_;
  }
  const ModbusTarget* target = routing->map.Find(decoded.unit_id);
  if (!target) return exception(MODBUS_EXCEPTION_GATEWAY_PATH);
  LineScheduler* line = routing->lines[size_t(target->line)].get();
  std::vector<uint16_t> values = decoded.values;
  const std::vector<TagSpan> spans = CutByTags(target->tags, decoded.table, decoded.start, decoded.count);
  if (spans.size() != 1 || spans[0].tag) {
    if (const int e = HandleTags(line, *target, decoded, spans, &values)) return exception(e);
  } else {
    std::vector<MapPiece> pieces;
    if (!ModbusMap::Resolve(*target, decoded.table, decoded.start, decoded.count, &pieces))
      return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    const int e = decoded.write ? WriteWords(line, *target, pieces, decoded.bits, values)
                                : ReadWords(line, *target, pieces, decoded.bits, &values);
    if (e) return exception(e);
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%s %s %d+%d ok", decoded.write ? "write" : "read", TableName(decoded.table),
                      decoded.start, decoded.count);
  *outcome = text;
  return EncodeReply(decoded, values);
}

}  // namespace gw

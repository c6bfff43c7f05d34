// The Modbus TCP server: the accept thread and the allow-list, one thread
// per client, each request answered from the cache or through the lines'
// schedulers, and the outcomes mapped to Modbus exceptions.
#include "modbus_server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "log.h"
#include "metrics.h"
#include "modbus_request.h"

namespace gw {

namespace {

constexpr int kHeader = 7;  // MBAP header: transaction, protocol, length, unit id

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
    for (auto& c : connections) shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : connections)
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
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (int(connections_.size()) >= config_.max_connections) {
      ++counters_.connections_refused;
      Log(LogLevel::Warning, "modbus: client %s refused: %d connections already", name, config_.max_connections);
      close(fd);
      continue;
    }
    Log(LogLevel::Info, "modbus: client %s connected", name);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* c = connection.get();
    connections_.push_back(std::move(connection));
    ++counters_.connections;
    c->thread = std::thread([this, c] { Serve(c); });
  }
}

void ModbusServer::Serve(Connection* connection) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);  // the address is not used: the socket is given
  if (ctx) {
    modbus_set_socket(ctx, connection->fd);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      const int length = modbus_receive(ctx, request);
      if (length < 0) break;  // closed, or a frame libmodbus could not take
      if (length == 0) continue;
      ++counters_.requests;
      Handle(ctx, request, length);
    }
    modbus_free(ctx);
  }
  close(connection->fd);
  --counters_.connections;
  connection->finished = true;
}

int ModbusServer::ReadWords(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces,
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
  for (const MapPiece& p : pieces)
    if (p.read_only) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  auto waiter = std::make_shared<Waiter>();
  // Writes must start well before the client's wait ends, so that a write
  // reported as failed is never done: half the wait for the line, half for
  // the PLC's transactions.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.request_timeout_ms / 2);
  {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->pending = int(pieces.size());
    waiter->outcomes.resize(pieces.size());
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    const MapPiece& p = pieces[k];
    auto slot = Slot(waiter, k);
    Done done = [waiter, slot](const Outcome& o) { slot(o); };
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
  }
  std::unique_lock<std::mutex> lock(waiter->mutex);
  if (!waiter->done.wait_for(lock, std::chrono::milliseconds(config_.request_timeout_ms),
                             [&] { return waiter->pending == 0; }))
    return MODBUS_EXCEPTION_GATEWAY_TARGET;
  return Worst(waiter->outcomes);
}

void ModbusServer::Handle(void* context, const uint8_t* request, int length) {
  modbus_t* ctx = static_cast<modbus_t*>(context);
  const auto exception = [&](int code) {
    counters_.CountException(code);
    // libmodbus answers from the header and function code: only when they are there.
    if (length >= kHeader + 1) modbus_reply_exception(ctx, request, unsigned(code));
  };
  ModbusRequest decoded;
  if (const int e = DecodeRequest(request, length, &decoded)) return exception(e);
  const int unit_id = decoded.unit_id;
  const ModbusTable table = decoded.table;
  const bool write = decoded.write, bits = decoded.bits;
  const int start = decoded.start, count = decoded.count;
  std::vector<uint16_t>& values = decoded.values;
  std::shared_ptr<const Routing> routing;
  {
    std::lock_guard<std::mutex> lock(routing_mutex_);
    routing = routing_;
  }
  const ModbusTarget* target = routing->map.Find(unit_id);
  if (!target) return exception(MODBUS_EXCEPTION_GATEWAY_PATH);
  LineScheduler* line = routing->lines[size_t(target->line)].get();
  std::vector<MapPiece> pieces;
  if (!ModbusMap::Resolve(*target, table, start, count, &pieces))
    return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  const int e =
      write ? WriteWords(line, *target, pieces, bits, values) : ReadWords(line, *target, pieces, bits, &values);
  if (e) return exception(e);
  // The reply through libmodbus, from a mapping that covers exactly the
  // request (for writes libmodbus echoes the request).
  modbus_mapping_t* mapping = modbus_mapping_new_start_address(
      table == ModbusTable::Coils ? unsigned(start) : 0, table == ModbusTable::Coils ? unsigned(count) : 0,
      table == ModbusTable::DiscreteInputs ? unsigned(start) : 0,
      table == ModbusTable::DiscreteInputs ? unsigned(count) : 0,
      table == ModbusTable::HoldingRegisters ? unsigned(start) : 0,
      table == ModbusTable::HoldingRegisters ? unsigned(count) : 0,
      table == ModbusTable::InputRegisters ? unsigned(start) : 0,
      table == ModbusTable::InputRegisters ? unsigned(count) : 0);
  if (!mapping) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
  for (int i = 0; i < count; ++i) {
    switch (table) {
      case ModbusTable::Coils: mapping->tab_bits[i] = uint8_t(values[size_t(i)]); break;
      case ModbusTable::DiscreteInputs: mapping->tab_input_bits[i] = uint8_t(values[size_t(i)]); break;
      case ModbusTable::HoldingRegisters: mapping->tab_registers[i] = values[size_t(i)]; break;
      case ModbusTable::InputRegisters: mapping->tab_input_registers[i] = values[size_t(i)]; break;
    }
  }
  modbus_reply(ctx, request, length, mapping);
  modbus_mapping_free(mapping);
}

}  // namespace gw

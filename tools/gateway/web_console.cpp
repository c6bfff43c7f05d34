// The commissioning page's routes (see web_console.h).
#include "web_console.h"

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "line.h"
#include "log.h"
#include "mqtt_payload.h"

namespace gw {

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Pages poll once a second; this many of them share one rendering.
constexpr std::chrono::milliseconds kOverviewReuse{250};
// A page's write may wait this long for its line to start it, and its
// answer this long in all (a write longer than that is reported unknown).
constexpr std::chrono::seconds kWriteStart{5};
constexpr std::chrono::seconds kWriteAnswer{60};
constexpr size_t kTrendBuckets = 300;
// A write holds a listener worker until its line answers: at most this many
// at once, so that /metrics always finds one free.
constexpr int kMaxWrites = 2;

// A place among the page writes waiting for their lines, given back when
// the write is answered.
class WriteSlot {
 public:
  explicit WriteSlot(std::atomic<int>* writing) : writing_(writing) {}
  ~WriteSlot() { writing_->fetch_sub(1); }
  WriteSlot(const WriteSlot&) = delete;
  WriteSlot& operator=(const WriteSlot&) = delete;

 private:
  std::atomic<int>* writing_;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// cpp-httplib compresses "application/json" (that exact type) with brotli
// at its slowest setting for any browser: several ms of CPU for a few KB,
// every second, for every page. The type with its charset, as valid, is
// sent as it is.
constexpr const char* kJson = "application/json; charset=utf-8";

// Each answer closes its connection, so that a page between polls holds
// none of the listener's workers.
void Answer(httplib::Response& response, const std::string& body, const char* type = kJson) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("Connection", "close");
  response.set_content(body, type);
}

void Refuse(httplib::Response& response, int code, const std::string& status, const std::string& message) {
  response.status = code;
  Answer(response, json{{"ok", false}, {"status", status}, {"message", message}}.dump());
}

// A number parameter, or fallback when it is missing or not a number.
int64_t Param(const httplib::Request& request, const char* name, int64_t fallback) {
  if (!request.has_param(name)) return fallback;
  const std::string text = request.get_param_value(name);
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? int64_t(value) : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

const WebAsset* FindWebAsset(const std::string& path) {
  for (size_t i = 0; i < kWebAssetCount; ++i)
    if (path == kWebAssets[i].path) return &kWebAssets[i];
  return nullptr;
}

WebConsole::WebConsole(const ServiceContext& context)
    : cache_(context.cache), snapshot_(context.snapshot), writes_(context.config->http.writes), lines_(context.lines) {
  // The trends come from the cache's changes: a steady tag costs nothing.
  token_ = cache_->Subscribe([trends = trends_](const TagInfo& info, const TagValue& value) {
    if (info.retired) {
      trends->Forget(info.id);
      return;
    }
    if (info.text || value.numbers.empty()) return;
    trends->Add(info.id, NowMs(), value.numbers[0], value.quality == Quality::Good);
  });
}

WebConsole::~WebConsole() { cache_->Unsubscribe(token_); }

void WebConsole::Apply(const ServiceContext& next) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_ = next.lines;
}

std::shared_ptr<LineScheduler> WebConsole::Line(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < lines_.size() ? lines_[index] : nullptr;
}

std::string WebConsole::Overview() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  if (overview_.empty() || now - overview_at_ >= kOverviewReuse) {
    GatewaySnapshot snapshot = snapshot_();
    for (LineSnapshot& line : snapshot.lines)
      line.recent_busy = RecentBusy(&busy_[line.index],
                                    {line.counters.created, snapshot.steady_now, line.counters.busy_us}, kBusySpan);
    overview_ = RenderOverview(snapshot, writes_);
    overview_at_ = now;
  }
  return overview_;
}

void WebConsole::Routes(httplib::Server& server) {
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    const WebAsset* page = FindWebAsset("/index.html");
    response.set_header("Connection", "close");
    response.set_content(reinterpret_cast<const char*>(page->data), page->size, page->type);
  });
  server.Get("/ui/(.+)", [](const httplib::Request& request, httplib::Response& response) {
    const WebAsset* asset = FindWebAsset("/" + std::string(request.matches[1]));
    response.set_header("Connection", "close");
    if (!asset) {
      response.status = 404;
      response.set_content("no such file\n", "text/plain");
      return;
    }
    response.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
  });
  server.Get("/api/overview",
             [this](const httplib::Request&, httplib::Response& response) { Answer(response, Overview()); });
  server.Get("/api/trend", [this](const httplib::Request& request, httplib::Response& response) {
    const int64_t tag = Param(request, "tag", -1);
    if (tag < 0) return Refuse(response, 400, "malformed", "tag=<id> is needed");
    const int64_t to = NowMs();
    const int64_t span_s = std::clamp<int64_t>(Param(request, "span", 600), 10, kTrendSpan.count() * 60);
    const int64_t from = to - span_s * 1000;
    std::vector<TrendPoint> points = trends_->Points(size_t(tag), to);
    std::erase_if(points, [&](const TrendPoint& p) { return p.t_ms < from; });
    const size_t buckets = size_t(std::clamp<int64_t>(Param(request, "points", kTrendBuckets), 10, 2000));
    Answer(response, RenderTrend(size_t(tag), Decimate(points, from, to, buckets), from, to));
  });
  server.Get("/api/trends", [this](const httplib::Request& request, httplib::Response& response) {
    const int64_t to = NowMs();
    const int64_t span_s = std::clamp<int64_t>(Param(request, "span", 300), 10, kTrendSpan.count() * 60);
    const int64_t from = to - span_s * 1000;
    const size_t buckets = size_t(std::clamp<int64_t>(Param(request, "points", 60), 10, 600));
    std::map<size_t, std::vector<TrendPoint>> all = trends_->All(to);
    for (auto& [id, points] : all) {
      std::erase_if(points, [&](const TrendPoint& p) { return p.t_ms < from; });
      points = Decimate(points, from, to, buckets);
    }
    Answer(response, RenderTrends(all, from, to));
  });
  server.Get("/api/wire", [this](const httplib::Request& request, httplib::Response& response) {
    const int64_t index = Param(request, "line", -1);
    const auto line = index < 0 ? nullptr : Line(size_t(index));
    if (!line) return Refuse(response, 404, "no such line", "line=<index> names no line");
    const int64_t after = std::max<int64_t>(0, Param(request, "after", 0));
    Answer(response, RenderWire(line->config().name, line->wire()->Since(uint64_t(after))));
  });
  server.Post("/api/write", [this](const httplib::Request& request, httplib::Response& response) {
    if (!writes_)
      return Refuse(response, 403, "not allowed", "writes from the page are off ([http] writes = true allows them)");
    // Only the page's own script sends this (another site's form cannot
    // set the type without asking first, and is not answered).
    if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return Refuse(response, 415, "malformed", "a write is a JSON document");
    const std::string origin = request.get_header_value("Origin");
    const std::string host = request.get_header_value("Host");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host)
      return Refuse(response, 403, "not allowed", "a write from another site's page");
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("tag") || !body["tag"].is_number_unsigned() || !body.contains("value"))
      return Refuse(response, 400, "malformed", "expected {\"tag\": <id>, \"value\": <value>}");
    const size_t id = body["tag"].get<size_t>();
    const auto info = cache_->tag(id);
    if (!info || info->retired) return Refuse(response, 404, "no such tag", "no tag with that id");
    if (!info->writable)
      return Refuse(response, 403, "not allowed", "the tag is not writable (writable = true in the configuration)");
    // The value as MQTT takes it: one parser for both.
    SetRequest set;
    std::string error;
    const json& value = body["value"];
    const std::string payload = value.is_string() && info->text ? value.get<std::string>() : value.dump();
    if (!ParseSetPayload(payload, info->text, &set, &error)) return Refuse(response, 400, "malformed", error);
    const auto line = Line(size_t(info->line_index));
    if (!line) return Refuse(response, 404, "no such tag", "no line");
    if (writing_.fetch_add(1) >= kMaxWrites) {
      writing_.fetch_sub(1);
      return Refuse(response, 503, "busy", "other writes from pages are waiting for their lines; try again");
    }
    const WriteSlot slot(&writing_);
    auto result = std::make_shared<std::promise<Outcome>>();
    auto answered = result->get_future();
    line->WriteTag(
        id, std::move(set.numbers), std::move(set.text),
        [result](const Outcome& outcome) { result->set_value(outcome); }, Clock::now() + kWriteStart);
    if (answered.wait_for(kWriteAnswer) != std::future_status::ready)
      return Refuse(response, 504, "unknown", "the line did not answer in time; the write may still happen");
    const Outcome outcome = answered.get();
    const bool ok = outcome.status == Status::Ok;
    Log(LogLevel::Info, "http: write of %s/%s/%s from %s: %s", info->line.c_str(), info->unit.c_str(),
        info->name.c_str(), request.remote_addr.c_str(), ok ? "ok" : outcome.message.c_str());
    response.status = ok ? 200 : 409;
    Answer(response, json{{"ok", ok}, {"status", StatusName(outcome.status)}, {"message", outcome.message}}.dump(
                         -1, ' ', false, json::error_handler_t::replace));
  });
}

}  // namespace gw

// The commissioning page on the HTTP listener: the page itself (built into
// the binary, web_assets.h), and the small JSON answers it polls: the
// overview, a tag's trend, a line's wire, and, when [http] writes allows
// it, a write of a writable tag through the line's write rules (the same
// as Modbus and MQTT).
//
// Polled, not pushed: a pushed stream holds one of the listener's few
// workers per open page, and ten pages would leave /metrics waiting. Each
// answer closes its connection for the same reason, and the overview is
// rendered at most a few times a second whatever the number of pages.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_service.h"
#include "web_data.h"

namespace httplib {
class Server;
}

namespace gw {

struct WebAsset {
  const char* path;
  const char* type;
  const unsigned char* data;
  size_t size;
};
// The page's files, built in (web_assets.cpp is made from tools/gateway/web).
const WebAsset* FindWebAsset(const std::string& path);

// How far back the trends reach, and their bound in points per tag.
inline constexpr std::chrono::minutes kTrendSpan{10};
inline constexpr size_t kTrendPoints = 1200;
// The page's utilisation of a line: over this last stretch.
inline constexpr std::chrono::seconds kBusySpan{10};  // about 30 KB a tag at most

class WebConsole {
 public:
  explicit WebConsole(const ServiceContext& context);
  ~WebConsole();
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  // The lines in force after a reload that kept the listener.
  void Apply(const ServiceContext& next);
  void Routes(httplib::Server& server);

 private:
  std::string Overview();
  std::shared_ptr<LineScheduler> Line(size_t index);

  TagCache* cache_;
  std::function<GatewaySnapshot()> snapshot_;
  const bool writes_;
  int token_ = 0;
  std::atomic<int> writing_{0};  // page writes waiting for their lines
  // Shared with the cache's listener, which may still run once after
  // Unsubscribe returns.
  std::shared_ptr<TrendStore> trends_ = std::make_shared<TrendStore>(kTrendSpan, kTrendPoints);

  std::mutex mutex_;  // guards lines_ and the overview kept below
  std::vector<std::shared_ptr<LineScheduler>> lines_;
  std::string overview_;
  std::map<int, std::deque<BusySample>> busy_;  // by line index
  std::chrono::steady_clock::time_point overview_at_{};
};

}  // namespace gw

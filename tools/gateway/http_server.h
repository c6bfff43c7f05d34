// The small HTTP listener for monitoring: GET /metrics (Prometheus text
// format), GET /status (JSON) and GET /healthz, answered by the functions it
// is given, and the commissioning page (GET /, web_console.h), to the
// clients [http] allow admits (others get 403).
// cpp-httplib does the HTTP; this only binds, filters, routes and stops.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "gateway_service.h"
#include "metrics.h"
#include "network.h"
#include "web_console.h"

namespace httplib {
class Server;
}

namespace gw {

class HttpServer : public Service {
 public:
  using Render = std::function<std::string()>;
  using HealthCheck = std::function<Health()>;
  // web, when given, adds the commissioning page (web_console.h).
  HttpServer(HttpConfig config, Render metrics, Render status, HealthCheck health,
             std::shared_ptr<WebConsole> web = nullptr);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; false with the reason when it cannot bind.
  bool Start(std::string* error) override;
  void Stop() override;
  // Kept while [http] is unchanged; its pages always render the gateway in force.
  bool Apply(const ServiceContext& next) override;
  void Report(GatewaySnapshot* snapshot) const override;
  int port() const { return port_; }

 private:
  const HttpConfig config_;
  Render metrics_, status_;
  HealthCheck health_;
  std::shared_ptr<WebConsole> web_;
  std::vector<Network> allow_;
  std::atomic<uint64_t> refused_{0};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace gw

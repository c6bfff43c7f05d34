// The small HTTP listener for monitoring: GET /metrics (Prometheus text
// format) and GET /status (JSON), answered by the functions it is given.
// cpp-httplib does the HTTP; this only binds, routes and stops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "gateway_service.h"

namespace httplib {
class Server;
}

namespace gw {

class HttpServer : public Service {
 public:
  using Render = std::function<std::string()>;
  HttpServer(HttpConfig config, Render metrics, Render status);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; false with the reason when it cannot bind.
  bool Start(std::string* error) override;
  void Stop() override;
  // Kept while [http] is unchanged; its pages always render the gateway in force.
  bool Apply(const ServiceContext& next) override { return next.config->http == config_; }
  void Report(GatewaySnapshot*) const override {}
  int port() const { return port_; }

 private:
  const HttpConfig config_;
  Render metrics_, status_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace gw

// The HTTP listener: routes /metrics and /status to the renderers it was
// given, on a small pool of cpp-httplib workers with read timeouts.
#include "http_server.h"

#include <httplib.h>

#include "log.h"

namespace gw {

namespace {
constexpr size_t kWorkers = 6;
}

HttpServer::HttpServer(HttpConfig config, Render metrics, Render status)
    : config_(std::move(config)), metrics_(std::move(metrics)), status_(std::move(status)) {}

HttpServer::~HttpServer() { HttpServer::Stop(); }

bool HttpServer::Start(std::string* error) {
  server_ = std::make_unique<httplib::Server>();
  // Monitoring needs few threads (the default pool is sized for web
  // sites), but a worker is held by its connection for as long as the
  // client trickles bytes: enough workers that a scrape gets through with
  // two slow or stuck clients connected, and short timeouts so that held
  // workers come back soon.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_read_timeout(2, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_timeout(2);
  server_->set_keep_alive_max_count(10);
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // The version of the text exposition format that Prometheus asks for.
    response.set_content(metrics_(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(status_(), "application/json");
  });
  server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hostlink-gateway: /metrics /status\n", "text/plain");
  });
  const int bound = config_.port == 0 ? server_->bind_to_any_port(config_.listen)
                                      : (server_->bind_to_port(config_.listen, config_.port) ? config_.port : -1);
  if (bound <= 0) {
    *error = "http: cannot listen on " + config_.listen + " port " + std::to_string(config_.port);
    server_.reset();
    return false;
  }
  port_ = bound;
  Log(LogLevel::Notice, "http: listening on %s port %d (/metrics, /status)", config_.listen.c_str(), port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void HttpServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace gw

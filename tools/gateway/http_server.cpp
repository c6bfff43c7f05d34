// The HTTP listener: routes /metrics, /status and /healthz to the
// renderers it was given, on a small pool of cpp-httplib workers with read
// timeouts, for the clients [http] allow admits.
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <httplib.h>

#include "log.h"

namespace gw {

namespace {
constexpr size_t kWorkers = 6;
constexpr size_t kMaxBody = size_t(64) * 1024;

// The peer's address as cpp-httplib gives it (text), as a socket address.
bool PeerAddress(const std::string& text, sockaddr_storage* peer) {
  *peer = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(peer);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(peer);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

HttpServer::HttpServer(HttpConfig config, Render metrics, Render status, HealthCheck health,
                       std::shared_ptr<WebConsole> web)
    : config_(std::move(config)),
      metrics_(std::move(metrics)),
      status_(std::move(status)),
      health_(std::move(health)),
      web_(std::move(web)) {
  // The loader has checked every entry.
  for (const std::string& text : config_.allow)
    if (const auto network = ParseNetwork(text)) allow_.push_back(*network);
}

bool HttpServer::Apply(const ServiceContext& next) {
  if (!(next.config->http == config_)) return false;
  if (web_) web_->Apply(next);
  return true;
}

void HttpServer::Report(GatewaySnapshot* snapshot) const { snapshot->http = HttpSnapshot{port_, refused_}; }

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
  // The largest request body is a page's write of a long string tag.
  server_->set_payload_max_length(kMaxBody);
  // Clients outside the allow list get 403 before any page is made.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    sockaddr_storage peer{};
    if (PeerAddress(request.remote_addr, &peer) && PeerAllowed(allow_, peer))
      return httplib::Server::HandlerResponse::Unhandled;
    ++refused_;
    response.status = 403;
    response.set_content("not allowed\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // The version of the text exposition format that Prometheus asks for.
    response.set_content(metrics_(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(status_(), "application/json");
  });
  server_->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    const Health health = health_();
    response.status = health.healthy ? 200 : 503;
    response.set_content(health.text, "text/plain; charset=utf-8");
  });
  if (web_) web_->Routes(*server_);
  else
    server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hostlink-gateway: /metrics /status /healthz\n", "text/plain");
    });
  const int bound = config_.port == 0 ? server_->bind_to_any_port(config_.listen)
                                      : (server_->bind_to_port(config_.listen, config_.port) ? config_.port : -1);
  if (bound <= 0) {
    *error = "http: cannot listen on " + config_.listen + " port " + std::to_string(config_.port);
    server_.reset();
    return false;
  }
  port_ = bound;
  Log(LogLevel::Notice, "http: listening on %s port %d (/, /metrics, /status, /healthz)", config_.listen.c_str(),
      port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void HttpServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace gw

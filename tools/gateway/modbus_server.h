// The Modbus TCP server: one thread accepts, one thread serves each
// client, at most max_connections at once; clients outside the allow-list
// are closed at once. Requests are cut by their MBAP header's length field
// (modbus_request.h), so an unsupported or malformed request is answered
// with its exception and the next one is still read in frame; a header
// that cannot be a Modbus request closes the connection. A connection
// without a request for idle_timeout_s is closed; TCP keepalive finds
// peers that vanished. When the table is full, the connection unused the
// longest makes room for the new client.
//
// Reads are answered from the tag cache when every word is younger than
// cache_age_ms, else read from the PLC on demand through the line's
// scheduler. Writes (function codes 5, 6, 15, 16) are answered after the
// PLC confirms them. Exceptions: 01 illegal function, 02 illegal data
// address (not mapped, read-only, or refused by the PLC), 03 illegal data
// value (also a write the line cannot finish within request_timeout_ms),
// 0A gateway path unavailable (no such unit id, its device is gone, or the
// gateway is stopping), 0B gateway target failed to respond (the PLC is
// silent or demoted, or the line did not get to it in time).
//
// Registers of tags placed on Modbus answer from the tag's cached value
// (good: encoded in its register type; stale or never read: 0B; failed,
// the PLC refused its read: 02); writes must cover whole tags (else 03),
// are checked against the tag's type and range (03) and go through
// LineScheduler::WriteTag. A read may mix tag registers with the map's;
// a write may not (02).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "counters.h"
#include "gateway_service.h"
#include "line.h"
#include "modbus_map.h"
#include "modbus_request.h"
#include "network.h"

namespace gw {

class ModbusServer : public Service {
 public:
  ModbusServer(const std::shared_ptr<const GatewayConfig>& config, std::vector<std::shared_ptr<LineScheduler>> lines,
               TagCache* cache);
  ~ModbusServer() override;
  // Binds and starts accepting; false with the reason when it cannot bind.
  bool Start(std::string* error) override;
  void Stop() override;
  // With the same [modbus] settings: SetRouting, and true.
  bool Apply(const ServiceContext& next) override;
  void Report(GatewaySnapshot* snapshot) const override;
  int port() const { return port_; }  // the bound port (useful with port = 0)
  ServerCounters& counters() { return counters_; }
  // After a reload with the same [modbus] settings: the new map and lines
  // serve the next requests; connected clients stay. Requests under way
  // finish on the lines they started with.
  void SetRouting(std::shared_ptr<const GatewayConfig> config, std::vector<std::shared_ptr<LineScheduler>> lines);

 private:
  struct Connection {
    // Ends the connection from another thread (its own closes the socket).
    void Shutdown(int how) {
      std::lock_guard<std::mutex> lock(fd_mutex);
      if (fd >= 0) shutdown(fd, how);
    }
    std::mutex fd_mutex;  // guards fd against its close
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::atomic<bool> busy{false};        // a request is being answered
    std::atomic<int64_t> last_used{0};    // steady clock, nanoseconds
    std::atomic<bool> closed_for{false};  // closed to make room for another client
  };
  // What a request needs to find its PLC; replaced whole on a reload.
  struct Routing {
    Routing(std::shared_ptr<const GatewayConfig> c, std::vector<std::shared_ptr<LineScheduler>> l)
        : config(std::move(c)), map(*config), lines(std::move(l)) {}
    std::shared_ptr<const GatewayConfig> config;
    ModbusMap map;  // points into *config
    std::vector<std::shared_ptr<LineScheduler>> lines;
  };
  void Accept();
  void Serve(Connection* connection);
  bool Allowed(const sockaddr_storage& peer) const;
  // The answer to one request (reply or exception); `outcome` says which,
  // for the log.
  std::vector<uint8_t> Handle(const uint8_t* request, int length, std::string* outcome);
  // A read of map pieces (from the cache or on demand), told to the line
  // for its learned scans unless refused.
  int ReadWords(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces, bool bits,
                std::vector<uint16_t>* values);
  int ReadWordsNow(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces, bool bits,
                   std::vector<uint16_t>* values);
  int WriteWords(LineScheduler* line, const ModbusTarget& target, const std::vector<MapPiece>& pieces, bool bits,
                 const std::vector<uint16_t>& values);
  // Registers of tags placed on Modbus (tag_registers.h): reads from the
  // cache's engineering values, writes through LineScheduler::WriteTag.
  int ReadTagRegisters(const ModbusTarget& target, const TagSpan& span, std::vector<uint16_t>* values);
  int WriteTagRegisters(LineScheduler* line, const ModbusTarget& target, const TagSpan& span,
                        const std::vector<uint16_t>& values);
  int HandleTags(LineScheduler* line, const ModbusTarget& target, const ModbusRequest& request,
                 const std::vector<TagSpan>& spans, std::vector<uint16_t>* values);

  const ServerConfig config_;
  mutable std::mutex routing_mutex_;  // guards routing_
  std::shared_ptr<const Routing> routing_;
  TagCache* cache_;
  ServerCounters counters_;
  std::vector<Network> allow_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mutex_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace gw

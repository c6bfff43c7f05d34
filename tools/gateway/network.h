// Client networks (the [modbus] allow-list) and listen addresses: their
// text and the test of a peer, in one place for the configuration loader
// and the servers. Pure functions.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace gw {

struct Network {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  int prefix = 0;  // leading bits that must match
};

// "10.0.0.0/8", "::1/128", or an address alone (all its bits). nullopt
// for anything else, a prefix beyond the address's bits included.
std::optional<Network> ParseNetwork(const std::string& text);

// An IPv4 or IPv6 address, as a listen setting takes it.
bool IsIpAddress(const std::string& text);

// Whether a peer is inside one of the networks. An IPv4 client on an IPv6
// socket (::ffff:a.b.c.d) is taken as the IPv4 address it is.
bool PeerAllowed(const std::vector<Network>& allow, const sockaddr_storage& peer);

}  // namespace gw

#include "network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace gw {

namespace {

bool PrefixMatch(const unsigned char* a, const unsigned char* b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFF : (0xFF00 >> bits) & 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<Network> ParseNetwork(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  Network network;
  if (inet_pton(AF_INET, host.c_str(), network.bytes) == 1) {
    network.family = AF_INET;
    network.prefix = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), network.bytes) == 1) {
    network.family = AF_INET6;
    network.prefix = 128;
  } else {
    return std::nullopt;
  }
  if (slash == std::string::npos) return network;
  const std::string prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int bits = std::stoi(prefix);
  if (bits > network.prefix) return std::nullopt;
  network.prefix = bits;
  return network;
}

bool IsIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool PeerAllowed(const std::vector<Network>& allow, const sockaddr_storage& peer) {
  int family = peer.ss_family;
  const unsigned char* bytes;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  } else if (family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMapped, 12) == 0) {  // an IPv4 client on an IPv6 socket
      family = AF_INET;
      bytes += 12;
    }
  } else {
    return false;
  }
  return std::ranges::any_of(
      allow, [&](const Network& n) { return n.family == family && PrefixMatch(bytes, n.bytes, n.prefix); });
}

}  // namespace gw

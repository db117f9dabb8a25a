// Packet paths kept by value, the monotonic clock ngtcp2 runs on, and the synthetic
// addresses by which relayed peers are named.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdint>

#include "core/task.hpp"

namespace lumora::p2p::detail {

// Nanoseconds on the steady clock, ngtcp2's time base.
std::uint64_t now_ns();

// A socket address pair of a packet path, kept by value (IPv4 or IPv6 only, which is all
// the endpoint's sockets speak).
struct NetPath {
  ngtcp2_sockaddr_union local{};
  ngtcp2_sockaddr_union remote{};
  socklen_t local_len = 0;
  socklen_t remote_len = 0;

  static NetPath from(const ngtcp2_path& p);
  static NetPath of(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote);
  ngtcp2_path view() const;
  asio::ip::udp::endpoint remote_endpoint() const;
  bool operator==(const NetPath& o) const;
};

// Relayed peers are reached through addresses in 100::/64 (a prefix that is never
// routed): the remote address names the peer, the local one is shared by all of them.
bool is_relay_address(const sockaddr* sa);
asio::ip::udp::endpoint relay_local_endpoint();
asio::ip::udp::endpoint relay_remote_endpoint(std::uint64_t peer_index);
std::uint64_t relay_peer_index(const sockaddr* sa);

}  // namespace lumora::p2p::detail

/*
 * Converts between asio endpoints and the address pairs ngtcp2 works with, and gives relayed peers
 * made-up IPv6 addresses so that they fit the same path type as direct ones. A NetPath holds its
 * own copy of both addresses and can outlive what it was built from. A peer's index is written
 * into the low half of a relay address and read back by relay_peer_index, while is_relay_address
 * tells such addresses from real ones by their prefix.
 */
#include "p2p/net_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace lumora::p2p::detail {

// A steady clock, because ngtcp2 requires timestamps that never go backwards, which wall-clock
// time can do.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

namespace {
socklen_t store(const asio::ip::udp::endpoint& ep, ngtcp2_sockaddr_union& out) {
  auto n = std::min<std::size_t>(ep.size(), sizeof(out));
  std::memcpy(&out, ep.data(), n);
  return static_cast<socklen_t>(n);
}
}  // namespace

NetPath NetPath::from(const ngtcp2_path& p) {
  NetPath n;
  n.local_len = std::min<socklen_t>(p.local.addrlen, sizeof(ngtcp2_sockaddr_union));
  n.remote_len = std::min<socklen_t>(p.remote.addrlen, sizeof(ngtcp2_sockaddr_union));
  std::memcpy(&n.local, p.local.addr, n.local_len);
  std::memcpy(&n.remote, p.remote.addr, n.remote_len);
  return n;
}

NetPath NetPath::of(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) {
  NetPath n;
  n.local_len = store(local, n.local);
  n.remote_len = store(remote, n.remote);
  return n;
}

// The result points into this object, so it is valid only while the NetPath lives and stays in
// place. The const_cast is there because ngtcp2's address type holds non-const pointers.
ngtcp2_path NetPath::view() const {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<ngtcp2_sockaddr_union*>(&local));
  p.local.addrlen = local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<ngtcp2_sockaddr_union*>(&remote));
  p.remote.addrlen = remote_len;
  return p;
}

asio::ip::udp::endpoint NetPath::remote_endpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &remote, remote_len);
  ep.resize(remote_len);
  return ep;
}

// Equal lengths are established first, so each memcmp covers the same valid bytes on both sides
// and ignores unused space behind a shorter address.
bool NetPath::operator==(const NetPath& o) const {
  return local_len == o.local_len && remote_len == o.remote_len &&
         std::memcmp(&local, &o.local, local_len) == 0 &&
         std::memcmp(&remote, &o.remote, remote_len) == 0;
}

namespace {
// 100::/64, the discard-only prefix; the low 64 bits name the relayed peer.
asio::ip::address_v6 relay_address(std::uint64_t index) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  // Writes the index in big-endian order: 0x0102 puts 0x02 in b[15] and 0x01 in b[14].
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return asio::ip::address_v6(b);
}
}  // namespace

bool is_relay_address(const sockaddr* sa) {
  if (sa->sa_family != AF_INET6) return false;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  static const std::uint8_t prefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(s6->sin6_addr.s6_addr, prefix, 8) == 0;
}

// Index 0 stands for the local side. Both sides use port 1, so only the index tells relay
// endpoints apart.
asio::ip::udp::endpoint relay_local_endpoint() {
  return {relay_address(0), 1};
}

asio::ip::udp::endpoint relay_remote_endpoint(std::uint64_t peer_index) {
  return {relay_address(peer_index), 1};
}

// Does not check the family or prefix, so call it only for an address that is_relay_address
// accepts.
std::uint64_t relay_peer_index(const sockaddr* sa) {
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | s6->sin6_addr.s6_addr[i];
  return v;
}

}  // namespace lumora::p2p::detail

// Stream buffers, packet paths and relay addresses.
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/error.hpp"
#include "p2p/detail.hpp"

namespace lumora::p2p::detail {

// Nanoseconds on the steady clock, whose zero point is arbitrary: good for differences and
// deadlines, not for dates. ngtcp2's deadlines use this scale too, so they convert straight back
// to steady_clock time points.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(core::Error("operation cancelled"));
}

// Fills the last block before opening another, so only the last block can be part full and the
// offsets run on without gaps. 5000 bytes put into an empty buffer make a block of 4096, full, and
// one of 8192 at offset 4096 with 904 used.
void ChunkBuffer::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      // Blocks grow from 4 KiB so that small messages stay small.
      std::size_t last = blocks_.empty() ? 2048 : blocks_.back().capacity;
      // Capacities double from 4096 up to 65536 and stay there; the 2048 above is only the seed
      // that makes the first one 4096.
      std::size_t cap = std::min<std::size_t>(65536, std::max<std::size_t>(last * 2, 4096));
      Block b;
      b.data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      b.capacity = cap;
      b.offset = end_;
      blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    std::size_t n = std::min(data.size(), b.capacity - b.used);
    std::memcpy(b.data.get() + b.used, data.data(), n);
    b.used += n;
    end_ += n;
    data = data.subspan(n);
  }
}

// Nothing is copied: the vectors point into the blocks and hold until those are released. With
// blocks covering 0 to 4096 and 4096 to 5000, `from` 4100 skips the first block and gives 900
// bytes of the second, starting 4 bytes in.
std::size_t ChunkBuffer::iov(std::uint64_t from, ngtcp2_vec* vec, std::size_t max) const {
  std::size_t n = 0;
  for (const Block& b : blocks_) {
    if (n == max) break;
    std::uint64_t bend = b.offset + b.used;
    if (bend <= from) continue;
    std::size_t skip = from > b.offset ? static_cast<std::size_t>(from - b.offset) : 0;
    vec[n].base = b.data.get() + skip;
    vec[n].len = b.used - skip;
    ++n;
  }
  return n;
}

void ChunkBuffer::release_to(std::uint64_t offset) {
  // An offset past the end is cut to the end; one at or before begin_ changes nothing, so
  // releasing twice is harmless.
  offset = std::min(offset, end_);
  if (offset <= begin_) return;
  begin_ = offset;
  while (!blocks_.empty()) {
    const Block& b = blocks_.front();
    bool full = b.used == b.capacity;
    // Whole blocks are freed, and a block released in part stays. A part-full block is the last
    // one and ends at end_, so it goes just when the whole buffer is released.
    if (b.offset + b.used <= begin_ && (full || begin_ == end_)) {
      blocks_.pop_front();
    } else {
      break;
    }
  }
}

std::size_t ChunkBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  for (const Block& b : blocks_) {
    if (done == out.size()) break;
    std::uint64_t bend = b.offset + b.used;
    std::uint64_t from = begin_ + done;
    if (bend <= from) continue;
    // The front block may still hold bytes released earlier, so copying starts at begin_ and not
    // at the block's first byte. Reading 10 bytes from offset 4090 takes 6 from a block ending at
    // 4096 and 4 from the next.
    std::size_t skip = static_cast<std::size_t>(from - b.offset);
    std::size_t n = std::min(out.size() - done, b.used - skip);
    std::memcpy(out.data() + done, b.data.get() + skip, n);
    done += n;
  }
  release_to(begin_ + done);
  return done;
}

namespace {
socklen_t store(const asio::ip::udp::endpoint& ep, sockaddr_storage& out) {
  std::memcpy(&out, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}
}  // namespace

// Copies the addresses out of ngtcp2's structure, so the result does not depend on how long that
// structure lives.
NetPath NetPath::from(const ngtcp2_path& p) {
  NetPath n;
  n.local_len = std::min<socklen_t>(p.local.addrlen, sizeof(sockaddr_storage));
  n.remote_len = std::min<socklen_t>(p.remote.addrlen, sizeof(sockaddr_storage));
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

// The result points into this object, so the NetPath must outlive it and stay in place. The
// const_cast is there because ngtcp2's fields are not const.
ngtcp2_path NetPath::view() const {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&local));
  p.local.addrlen = local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&remote));
  p.remote.addrlen = remote_len;
  return p;
}

asio::ip::udp::endpoint NetPath::remote_endpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &remote, remote_len);
  ep.resize(remote_len);
  return ep;
}

// Compares just the bytes in use; what lies beyond the stored lengths is ignored.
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
  // Big-endian, lowest byte last: index 0x0102 puts 0x02 in byte 15 and 0x01 in byte 14.
  // relay_peer_index reads it back in the same order.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return asio::ip::address_v6(b);
}
}  // namespace

bool is_relay_address(const sockaddr* sa) {
  // The family is checked before the cast, since the bytes compared below exist only in an IPv6
  // address.
  if (sa->sa_family != AF_INET6) return false;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  static const std::uint8_t prefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(s6->sin6_addr.s6_addr, prefix, 8) == 0;
}

// Index 0 is our own side, so a peer given index 0 would share its address. The port is a constant
// and carries no information.
asio::ip::udp::endpoint relay_local_endpoint() {
  return {relay_address(0), 1};
}

asio::ip::udp::endpoint relay_remote_endpoint(std::uint64_t peer_index) {
  return {relay_address(peer_index), 1};
}

// Meaningful only for an address that is_relay_address accepts; the prefix is not checked again.
std::uint64_t relay_peer_index(const sockaddr* sa) {
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | s6->sin6_addr.s6_addr[i];
  return v;
}

}  // namespace lumora::p2p::detail

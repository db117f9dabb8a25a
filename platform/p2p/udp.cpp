/*
 * Moves UDP datagrams in bulk between a non-blocking socket and its caller. On receive, one system
 * call fills a fixed set of buffers, and messages the kernel merged are cut back into datagrams
 * before the callback sees them. On send, one buffer holding several datagrams goes to the kernel
 * with a segment size, until a device refuses this and the socket falls back to one call per
 * datagram for good. The buffers, counters and fallback flag belong to the socket and carry no
 * lock, so calls on one socket must not overlap.
 */
#include "p2p/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/error.hpp"

#ifndef UDP_SEGMENT
// The Linux option numbers, for system headers that lack them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace lumora::p2p::detail {

namespace {
constexpr std::size_t batch = 16;
constexpr std::size_t rx_size = 65536;
constexpr int socket_buffer = 4 << 20;
}  // namespace

// Receive memory kept for the socket's lifetime: 16 slots of 64 KiB, 1 MiB in all, so that
// draining allocates nothing. Slot i of each array belongs to message i of a batch.
struct UdpSocket::Rx {
  std::vector<std::uint8_t> bufs = std::vector<std::uint8_t>(batch * rx_size);
  mmsghdr msgs[batch]{};
  iovec iov[batch]{};
  sockaddr_storage from[batch]{};
  alignas(cmsghdr) char control[batch][CMSG_SPACE(sizeof(int))]{};
};

UdpSocket::UdpSocket(asio::any_io_executor ex, const asio::ip::udp::endpoint& bind)
    : sock_(ex), rx_(std::make_unique<Rx>()) {
  boost::system::error_code ec;
  sock_.open(bind.protocol(), ec);
  // Without v6_only, a wildcard IPv6 socket could also claim the IPv4 port and clash with a
  // separate IPv4 socket on it.
  if (!ec && bind.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock_.bind(bind, ec);
  if (ec) {
    throw core::Error("cannot bind UDP socket " + bind.address().to_string() + ":" +
                      std::to_string(bind.port()) + ": " + ec.message());
  }
  sock_.non_blocking(true, ec);
  int fd = sock_.native_handle();
  int size = socket_buffer;
  // Buffer sizes are best effort: the kernel may cap them, and the results are ignored.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  int on = 1;
  gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  // Read back after the bind, so a requested port 0 shows here as the port the kernel chose.
  local_ = sock_.local_endpoint(ec);
}

UdpSocket::~UdpSocket() {
  close();
}

void UdpSocket::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

// One call takes at most `rounds` * 16 messages, 128 with the default 8. True therefore means that
// the socket still works, not that its queue is empty. The spans given to `fn` point into the
// receive buffers, which the next round overwrites, so `fn` must copy what it wants to keep.
bool UdpSocket::drain(const OnDatagram& fn, int rounds) {
  if (!sock_.is_open()) return false;
  Rx& rx = *rx_;
  ++counters_.drains;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < batch; ++i) {
      rx.iov[i] = {rx.bufs.data() + i * rx_size, rx_size};
      msghdr& h = rx.msgs[i].msg_hdr;
      // Rebuilt every round, because the kernel overwrites the name and control lengths with what
      // it actually wrote.
      h = {};
      h.msg_name = &rx.from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &rx.iov[i];
      h.msg_iovlen = 1;
      h.msg_control = rx.control[i];
      h.msg_controllen = sizeof(rx.control[i]);
    }
    int n = recvmmsg(sock_.native_handle(), rx.msgs, batch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      // ICMP errors (a peer's port closed) surface here; they concern one path only.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return false;
    }
    counters_.messages_received += static_cast<std::uint64_t>(n);
    for (int i = 0; i < n; ++i) {
      const msghdr& h = rx.msgs[i].msg_hdr;
      std::size_t len = rx.msgs[i].msg_len;
      // Without a GRO control message the whole message is one datagram.
      std::size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int s;
          std::memcpy(&s, CMSG_DATA(c), sizeof(s));
          if (s > 0) seg = static_cast<std::size_t>(s);
        }
      }
      const std::uint8_t* p = rx.bufs.data() + static_cast<std::size_t>(i) * rx_size;
      // With len 3000 and seg 1200 this hands on 1200, 1200 and 600 bytes; only the last piece may
      // be shorter.
      for (std::size_t off = 0; off < len; off += seg) {
        ++counters_.datagrams_received;
        fn(reinterpret_cast<const sockaddr*>(&rx.from[i]), h.msg_namelen,
           std::span(p + off, std::min(seg, len - off)));
      }
    }
    // A batch that is not full means the queue was emptied, which saves a call that would only
    // return EAGAIN.
    if (static_cast<std::size_t>(n) < batch) return true;
  }
  return true;
}

int UdpSocket::send(const sockaddr* to, socklen_t len, std::span<const std::uint8_t> data,
                    std::size_t seg) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to);
  h.msg_namelen = len;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
  // Data that fits one segment goes out as a plain datagram, without the control message.
  if (gso_ && data.size() > seg) {
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto s = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof(s));
  }
  for (;;) {
    ssize_t n = sendmsg(sock_.native_handle(), &h, 0);
    if (n >= 0) {
      ++counters_.send_calls;
      // Rounds up: 3000 bytes in segments of 1200 count as 3 datagrams but one send call.
      counters_.datagrams_sent += seg == 0 ? 1 : (data.size() + seg - 1) / seg;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
    if (errno == EIO && h.msg_control != nullptr) {
      // The device refused segmentation: send each datagram on its own from now on.
      gso_ = false;
      // Each piece is at most `seg` long and gso_ is now off, so the nested calls attach no
      // control message and cannot come back to this branch.
      for (std::size_t off = 0; off < data.size(); off += seg) {
        int rv = send(to, len, data.subspan(off, std::min(seg, data.size() - off)), seg);
        if (rv != 0) return rv;
      }
      return 0;
    }
    return errno;
  }
}

}  // namespace lumora::p2p::detail

// A UDP socket with batched I/O: recvmmsg with GRO on receive, GSO on send.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/task.hpp"

namespace lumora::p2p::detail {

class UdpSocket {
 public:
  // Throws core::Error when the socket cannot be bound.
  UdpSocket(asio::any_io_executor ex, const asio::ip::udp::endpoint& bind);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  asio::ip::udp::socket& socket() { return sock_; }
  asio::ip::udp::endpoint local() const { return local_; }
  bool v6() const { return local_.address().is_v6(); }

  using OnDatagram =
      std::function<void(const sockaddr* from, socklen_t len, std::span<const std::uint8_t>)>;
  // Reads what is queued without blocking, at most `rounds` recvmmsg calls; coalesced
  // GRO messages are handed on one datagram at a time. Returns false on a socket error.
  bool drain(const OnDatagram& fn, int rounds = 8);
  // Sends `data` as segments of `seg` bytes to `to`. Returns 0, EAGAIN, or an errno.
  int send(const sockaddr* to, socklen_t len, std::span<const std::uint8_t> data, std::size_t seg);
  void close();

  // What the socket carried, for the endpoint's statistics.
  struct Counters {
    std::uint64_t datagrams_sent = 0;
    std::uint64_t send_calls = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t drains = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  Counters counters_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  bool gro_ = false;
  bool gso_ = true;
  struct Rx;
  std::unique_ptr<Rx> rx_;
};

}  // namespace lumora::p2p::detail

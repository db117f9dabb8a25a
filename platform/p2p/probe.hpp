// The small messages that find direct paths between relayed peers: a node's direct
// addresses (sent through the relay) and probes with their answers (sent over UDP).
// They begin with a zero byte, which no QUIC packet does (QUIC sets bit 0x40).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "p2p/key.hpp"

namespace lumora::p2p::probe {

inline constexpr std::size_t max_addresses = 16;

struct Addresses {
  std::vector<boost::asio::ip::udp::endpoint> direct;
};
// `from` asks `to` whether this path reaches it.
struct Ping {
  NodeId from;
  NodeId to;
  std::uint64_t nonce = 0;
};
// `from` answers a ping of `to` with its nonce.
struct Pong {
  NodeId from;
  NodeId to;
  std::uint64_t nonce = 0;
};

using Message = std::variant<Addresses, Ping, Pong>;

// True when `datagram` is one of these messages rather than a QUIC packet.
bool is_probe(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode(const Message& m);
// Nothing when the bytes are not a well-formed message (never throws).
std::optional<Message> decode(std::span<const std::uint8_t> datagram);

}  // namespace lumora::p2p::probe

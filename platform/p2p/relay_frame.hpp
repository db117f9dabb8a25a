// The frames of the relay protocol, one per WebSocket binary message: pure encoding and
// decoding with hard limits, shared by the relay server and the relay client.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/key.hpp"

namespace lumora::p2p::relay {

// The path, below the relay URL's own path, where the server takes the WebSocket upgrade.
inline constexpr std::string_view upgrade_path = "/relay";
// QUIC never sends more than this in one datagram; the relay refuses anything larger.
inline constexpr std::size_t max_datagram_size = 65536;
inline constexpr std::size_t challenge_size = 32;
inline constexpr std::size_t max_reason_size = 256;
// The largest message either side accepts: a type byte, a node id and a datagram.
inline constexpr std::size_t max_frame_size = 1 + NodeId::size + max_datagram_size;

enum class FrameType : std::uint8_t {
  challenge = 0x01,  // server to client, first: fresh random bytes to sign
  proof = 0x02,      // client to server: node id and signature over the challenge
  accepted = 0x03,   // server to client: the proof holds, datagrams may flow
  refused = 0x04,    // server to client: why the proof failed; the server then closes
  send = 0x05,       // client to server: destination and datagram
  recv = 0x06,       // server to client: source (set by the server) and datagram
  ping = 0x07,       // either way; answered by a pong with the same nonce
  pong = 0x08,
  peer_gone = 0x09,  // server to client: the destination of a send is not connected
};

struct Challenge {
  std::array<std::uint8_t, challenge_size> nonce{};
};
struct Proof {
  NodeId node;
  Signature signature{};
};
struct Accepted {};
struct Refused {
  std::string_view reason;
};
struct SendDatagram {
  NodeId to;
  std::span<const std::uint8_t> datagram;
};
struct RecvDatagram {
  NodeId from;
  std::span<const std::uint8_t> datagram;
};
struct Ping {
  std::uint64_t nonce = 0;
};
struct Pong {
  std::uint64_t nonce = 0;
};
struct PeerGone {
  NodeId node;
};

// Decoded frames point into the message they came from: they live no longer than it.
using Frame = std::variant<Challenge, Proof, Accepted, Refused, SendDatagram, RecvDatagram, Ping,
                           Pong, PeerGone>;

FrameType type_of(const Frame& frame);
std::string_view name(FrameType type);

// Throws core::Error (invalid_data) when a field exceeds its limit.
std::vector<std::uint8_t> encode(const Frame& frame);
// Throws core::Error (invalid_data) naming the frame type and what is wrong with it.
Frame decode(std::span<const std::uint8_t> message);

// The signed text binds the signature to this protocol, so that a signature over the same
// bytes made for another purpose proves nothing here.
std::vector<std::uint8_t> proof_message(const Challenge& challenge);
Proof make_proof(const SecretKey& key, const Challenge& challenge);
bool check_proof(const Proof& proof, const Challenge& challenge);

}  // namespace lumora::p2p::relay

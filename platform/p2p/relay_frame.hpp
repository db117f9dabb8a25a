// The frames of the relay protocol, one per WebSocket binary message: pure encoding and
// decoding with hard limits, shared by the relay server and the relay client.
#pragma once

#include <array>
#include <cstddef>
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
// A batch frame: the type, a 16-bit count, then for each datagram its node id, a 32-bit
// length and its bytes. Batches carry whatever a writer found queued, so that a burst of
// QUIC packets costs one message, one TLS write and a few syscalls instead of one each.
inline constexpr std::size_t batch_header_size = 1 + 2;
inline constexpr std::size_t batch_entry_overhead = NodeId::size + 4;
inline constexpr std::size_t max_batch_datagrams = 1024;
// The largest message either side accepts: a batch holding one datagram of the largest
// size (a send or recv frame of that datagram is a few bytes shorter). Batches are cut at
// this size, so a connection's read buffer never needs more.
inline constexpr std::size_t max_message_size =
    batch_header_size + batch_entry_overhead + max_datagram_size;

enum class FrameType : std::uint8_t {
  challenge = 0x01,  // server to client, first: fresh random bytes to sign
  proof = 0x02,      // client to server: node id and signature over the challenge
  accepted = 0x03,   // server to client: the proof holds, datagrams may flow
  refused = 0x04,    // server to client: why the proof failed; the server then closes
  send = 0x05,       // client to server: destination and datagram
  recv = 0x06,       // server to client: source (set by the server) and datagram
  ping = 0x07,       // either way; answered by a pong with the same nonce
  pong = 0x08,
  peer_gone = 0x09,   // server to client: the destination of a send is not connected
  send_batch = 0x0a,  // client to server: (destination, datagram) entries
  recv_batch = 0x0b,  // server to client: (source, datagram) entries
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

struct BatchEntry {
  NodeId node;  // the destination in a send batch, the source in a recv batch
  std::span<const std::uint8_t> datagram;
};

// The entries of a decoded batch, read in place from the message. decode() has checked
// every count and length, so walking them cannot fail.
class BatchEntries {
 public:
  class iterator {
   public:
    using value_type = BatchEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    BatchEntry operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return left_ == o.left_; }

   private:
    friend class BatchEntries;
    iterator(const std::uint8_t* at, std::size_t left) : at_(at), left_(left) {}
    const std::uint8_t* at_ = nullptr;
    std::size_t left_ = 0;
  };

  BatchEntries() = default;
  std::size_t size() const { return count_; }
  iterator begin() const { return {body_.data(), count_}; }
  iterator end() const { return {nullptr, 0}; }
  // The encoded entries, without the frame's type and count.
  std::span<const std::uint8_t> bytes() const { return body_; }

 private:
  friend class BatchBuilder;
  friend struct BatchDecoder;
  BatchEntries(std::span<const std::uint8_t> body, std::size_t count)
      : body_(body), count_(count) {}
  std::span<const std::uint8_t> body_;
  std::size_t count_ = 0;
};

struct SendBatch {
  BatchEntries entries;
};
struct RecvBatch {
  BatchEntries entries;
};

// Decoded frames point into the message they came from: they live no longer than it.
using Frame = std::variant<Challenge, Proof, Accepted, Refused, SendDatagram, RecvDatagram, Ping,
                           Pong, PeerGone, SendBatch, RecvBatch>;

FrameType type_of(const Frame& frame);
std::string_view name(FrameType type);

// Throws core::Error (invalid_data) when a field exceeds its limit.
std::vector<std::uint8_t> encode(const Frame& frame);
// Throws core::Error (invalid_data) naming the frame type and what is wrong with it.
Frame decode(std::span<const std::uint8_t> message);

// Builds one batch message in place, datagram by datagram, within the batch limits.
class BatchBuilder {
 public:
  // `type` is FrameType::send_batch or FrameType::recv_batch.
  explicit BatchBuilder(FrameType type);

  // What adding a datagram of `size` bytes would add to the message: its entry, and the
  // frame's header when the batch is still empty.
  std::size_t cost(std::size_t size) const {
    return batch_entry_overhead + size + (count_ == 0 ? batch_header_size : 0);
  }
  // False, and nothing added, when the batch has no room left for it. An empty datagram or
  // one above max_datagram_size throws core::Error (invalid_data).
  bool add(const NodeId& node, std::span<const std::uint8_t> datagram);
  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The message so far (0 while empty).
  std::size_t size() const { return count_ == 0 ? 0 : bytes_.size(); }
  // The finished message; the builder starts over empty. `reuse`, when given, becomes the
  // storage of the next batch, so that a writer can hand back what it has sent.
  std::vector<std::uint8_t> take(std::vector<std::uint8_t> reuse = {});
  // The entries added so far, as a decoded batch would show them.
  BatchEntries entries() const;

 private:
  FrameType type_;
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// The signed text binds the signature to this protocol, so that a signature over the same
// bytes made for another purpose proves nothing here.
std::vector<std::uint8_t> proof_message(const Challenge& challenge);
Proof make_proof(const SecretKey& key, const Challenge& challenge);
bool check_proof(const Proof& proof, const Challenge& challenge);

}  // namespace lumora::p2p::relay

// Node identity: Ed25519 key pairs, node ids and the addresses by which a node is reached.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::p2p {

// A node's id: its 32-byte Ed25519 public key.
class NodeId {
 public:
  static constexpr std::size_t size = 32;

  NodeId() = default;
  explicit NodeId(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}
  // Throws core::Error (invalid_data) unless `bytes` holds exactly 32 bytes.
  static NodeId from_bytes(std::span<const std::uint8_t> bytes);
  // Exactly 64 lower-case hexadecimal digits, the one text form of a node id; throws
  // core::Error (invalid_data) otherwise.
  static NodeId parse(std::string_view text);

  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string to_string() const;
  // The first 5 bytes as 10 lower-case hexadecimal digits, for logs and display.
  std::string short_id() const;

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;

 private:
  std::array<std::uint8_t, size> bytes_{};
};

using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 secret key, kept as its 32-byte seed.
class SecretKey {
 public:
  static constexpr std::size_t size = 32;

  // Derives the key pair from a 32-byte seed; throws core::Error (invalid_data) for
  // another length.
  explicit SecretKey(std::span<const std::uint8_t> seed);
  SecretKey(const SecretKey&);
  SecretKey& operator=(const SecretKey&);
  ~SecretKey();
  static SecretKey generate();

  // The 32-byte seed.
  const std::array<std::uint8_t, size>& bytes() const { return seed_; }
  NodeId public_key() const { return public_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  std::array<std::uint8_t, size> seed_{};
  std::array<std::uint8_t, 64> expanded_{};  // libsodium's signing form
  NodeId public_;
};

bool verify(const NodeId& signer, std::span<const std::uint8_t> message, const Signature& sig);

// The address of a relay server: an http or https URL.
struct RelayUrl {
  std::string scheme;  // "https" or "http"
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 443;
  std::string path;  // "/" when the URL has none
  std::string text;  // the canonical text form

  const std::string& to_string() const { return text; }
  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text == b.text; }
  friend auto operator<=>(const RelayUrl& a, const RelayUrl& b) { return a.text <=> b.text; }
};

// Parses "https://host[:port][/path]" (or http); the scheme and host are lower-cased, the
// port defaults to the scheme's (443, 80). Throws core::Error (invalid_data).
RelayUrl parse_relay_url(std::string_view text);

// Where a node can be reached: its id, the relays it listens on, and direct socket
// addresses when known.
struct Addr {
  NodeId node;
  std::vector<RelayUrl> relays;
  std::vector<boost::asio::ip::udp::endpoint> direct;
};

}  // namespace lumora::p2p

template <>
struct std::hash<lumora::p2p::NodeId> {
  std::size_t operator()(const lumora::p2p::NodeId& id) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= lumora::p2p::NodeId::size);
    std::memcpy(&h, id.bytes().data(), sizeof(h));
    return h;
  }
};

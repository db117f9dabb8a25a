/*
 * Creates and checks Ed25519 identities and turns relay URLs into one comparable form. A SecretKey
 * is built from a seed, from which libsodium derives the signing form and the public key that
 * serves as the NodeId; sign uses the former and verify needs only the latter. Malformed input is
 * rejected with an invalid_data error before a value is returned, so callers never see a
 * half-parsed id or URL. parse_relay_url splits the text from left to right and finally rebuilds
 * it from the checked parts.
 */
#include "p2p/key.hpp"

#include <fmt/format.h>

#include <sodium.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "core/error.hpp"
#include "core/text.hpp"

namespace lumora::p2p {
namespace {

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure. The static runs it once, even with several threads, and a failure is remembered: every
// later call throws again.
void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw core::Error("libsodium could not be initialised");
}

core::Error invalid(std::string message) {
  return core::Error(std::move(message), core::ErrorKind::invalid_data);
}

// Changes ASCII letters only and ignores the locale, so the same text gives the same result on
// every machine.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

// The length check must come before the copy, which writes into a fixed array of 32 bytes.
NodeId NodeId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) {
    throw invalid("invalid node id: expected 32 bytes, got " + std::to_string(bytes.size()));
  }
  std::array<std::uint8_t, size> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return NodeId(a);
}

NodeId NodeId::parse(std::string_view text) {
  if (text.size() != 2 * size) {
    throw invalid("invalid node id: expected 64 hexadecimal digits, got " +
                  std::to_string(text.size()) + " characters");
  }
  // One text per node: ids are compared and stored as text, so an upper-case form would
  // name a node that is never recognised.
  bool lower_hex = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!lower_hex) throw invalid("invalid node id: not lower-case hexadecimal");
  auto bytes = core::unhex(text);
  if (!bytes) throw invalid("invalid node id: not hexadecimal");
  return from_bytes(*bytes);
}

std::string NodeId::to_string() const {
  return core::hex(bytes_);
}

std::string NodeId::short_id() const {
  return core::hex(std::span(bytes_).first(5));
}

SecretKey::SecretKey(std::span<const std::uint8_t> seed) {
  if (seed.size() != size) {
    throw invalid("invalid secret key: expected 32 bytes, got " + std::to_string(seed.size()));
  }
  // Needed before the first libsodium call. sign can omit it, because a key exists only after a
  // constructor has been through here.
  init_sodium();
  std::copy(seed.begin(), seed.end(), seed_.begin());
  std::array<std::uint8_t, size> pk;
  crypto_sign_seed_keypair(pk.data(), expanded_.data(), seed_.data());
  public_ = NodeId(pk);
}

// Declaring the copies and the destructor leaves the class without move operations, so a move
// copies, and the source keeps its key bytes until it is destroyed and wiped.
SecretKey::SecretKey(const SecretKey&) = default;
SecretKey& SecretKey::operator=(const SecretKey&) = default;

// sodium_memzero is used because the compiler may drop an ordinary memset on an object about to
// die.
SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

SecretKey SecretKey::generate() {
  init_sodium();
  std::array<std::uint8_t, size> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key(seed);
  // The constructor copied the seed, so this local array would otherwise leave a second copy on
  // the stack.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

bool verify(const NodeId& signer, std::span<const std::uint8_t> message, const Signature& sig) {
  init_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                     signer.bytes().data()) == 0;
}

// Equality and ordering of RelayUrl use only the rebuilt text, so variants must converge there.
// Under https, host "Relay" with port ":443" and no path gives host "relay", no port and path "/",
// the same text as without the port.
RelayUrl parse_relay_url(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return invalid("invalid relay URL \"" + core::escape_control(text) + "\": " + std::string(why));
  };
  RelayUrl url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) throw fail("missing scheme");
  for (char c : text.substr(0, sep)) url.scheme.push_back(lower(c));
  if (url.scheme == "https") {
    url.port = 443;
  } else if (url.scheme == "http") {
    url.port = 80;
  } else {
    throw fail("scheme must be https or http");
  }
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) throw fail("query or fragment");
  auto path_at = rest.find('/');
  // With no slash, path_at is npos and the authority is all of the rest.
  std::string_view authority = rest.substr(0, path_at);
  url.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  // Spaces, control characters and non-ASCII bytes are refused. Letter case is kept, so paths that
  // differ only in case are different URLs.
  for (char c : url.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      throw fail("invalid character in path");
    }
  }
  if (authority.find('@') != std::string_view::npos) throw fail("user information not allowed");

  std::string_view port_text;
  bool ipv6 = false;
  // An IPv6 literal contains colons itself, so the brackets must be resolved before a colon can be
  // read as the start of a port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw fail("unclosed IPv6 literal");
    // With the closing bracket at index 4, the literal is the 3 characters at indexes 1 to 3. The
    // address parser serves only as a check; the host keeps the literal's own spelling,
    // lower-cased.
    std::string literal(authority.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(literal, ec);
    if (ec) throw fail("invalid IPv6 address");
    for (char c : literal) url.host.push_back(lower(c));
    ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw fail("invalid authority");
      port_text = after.substr(1);
      if (port_text.empty()) throw fail("empty port");
    }
  } else {
    // Splits at the first colon. In "a:1:2" the port text becomes "1:2", which fails the number
    // check below, so an IPv6 literal without brackets is refused as well.
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) throw fail("empty port");
    }
    for (char c : host) {
      char l = lower(c);
      if (!is_host_char(l)) throw fail("invalid character in host");
      url.host.push_back(l);
    }
  }
  if (url.host.empty()) throw fail("missing host");
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check catches trailing characters, as in "80x". Parsing into unsigned lets 65536 be
    // seen and refused before narrowing to 16 bits would turn it into 0.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      throw fail("invalid port");
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  bool default_port = url.port == (url.scheme == "https" ? 443 : 80);
  // fmt rather than string concatenation: g++ 12 -O3 reports a false -Wrestrict on the latter.
  url.text = fmt::format("{}://{}{}{}{}{}", url.scheme, ipv6 ? "[" : "", url.host, ipv6 ? "]" : "",
                         default_port ? "" : fmt::format(":{}", url.port), url.path);
  return url;
}

}  // namespace lumora::p2p

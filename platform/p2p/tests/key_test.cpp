/*
 * Checks node ids, secret keys and relay URLs through their public calls: text is parsed, written
 * out and parsed again, and keys sign messages that are then verified. The parsers are driven by
 * tables of cases, and bad text must raise core::Error of kind invalid_data. Keys are generated
 * afresh except where a seed is the subject, so the expectations there are relations between
 * values, not fixed results.
 */
#include "p2p/key.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/error.hpp"

namespace lumora::p2p {
namespace {

TEST(NodeId, TextFormRoundTripsAndShortIdIsFirstFiveBytes) {
  auto key = SecretKey::generate();
  NodeId id = key.public_key();
  std::string text = id.to_string();
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(NodeId::parse(text), id);
  // Two hex digits stand for one byte, so five bytes are the first ten characters.
  EXPECT_EQ(id.short_id(), text.substr(0, 10));
}

TEST(NodeId, ParseIsStrict) {
  std::string good(64, 'a');
  struct Case {
    const char* label;
    std::string text;
  };
  // Apart from the empty text and the two length cases, the strings are exactly 64 characters
  // long, so the length check cannot be what refuses them. The prefix case, for example, is 2 + 62
  // characters.
  const Case cases[] = {
      {"empty", ""},
      {"one digit short", good.substr(1)},
      {"one digit long", good + "a"},
      {"non-hex digit", std::string(63, 'a') + "g"},
      {"leading space", " " + good.substr(1)},
      {"prefix 0x", "0x" + good.substr(2)},
      // Node ids are compared as text: an upper-case form would name a node that can be
      // dialled but is never recognised as a member.
      {"upper-case digits", std::string(64, 'A')},
      {"one upper-case digit", std::string(63, 'a') + "F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      NodeId::parse(c.text);
      // Recorded without leaving the loop, so one accepted text does not hide the cases after it.
      // An exception of another type is not caught below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
    }
  }
}

TEST(SecretKey, SeedGivesSameKeyAndSignaturesVerify) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  SecretKey a(seed), b(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.bytes(), seed);
  std::string msg = "challenge";
  auto bytes = std::as_bytes(std::span(msg));
  // as_bytes() yields std::byte, while the signing calls are given uint8_t. The span only views
  // msg, which must stay unchanged while m is in use.
  std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size());
  auto sig = a.sign(m);
  EXPECT_TRUE(verify(a.public_key(), m, sig));
  // A single flipped bit must be enough to spoil the signature.
  sig[3] ^= 1;
  EXPECT_FALSE(verify(a.public_key(), m, sig));
  // Signs again because sig is now damaged. With a good signature, only the wrong public key can
  // make this fail.
  EXPECT_FALSE(verify(SecretKey::generate().public_key(), m, a.sign(m)));
  // One byte short of a seed: the constructor must throw and not pad it.
  EXPECT_THROW(SecretKey(std::span(seed).first(31)), core::Error);
}

TEST(NodeId, HashAndOrder) {
  std::unordered_set<NodeId> set;
  auto a = SecretKey::generate().public_key();
  auto b = SecretKey::generate().public_key();
  set.insert(a);
  // The repeated insert needs equal ids to hash and compare alike: three inserts leave two
  // entries.
  set.insert(a);
  set.insert(b);
  EXPECT_EQ(set.size(), 2u);
  // Two different ids must be ordered one way or the other, or an ordered container would take
  // them for the same key.
  EXPECT_TRUE(a < b || b < a);
}

TEST(RelayUrl, Parses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* canonical;
  };
  // A missing port becomes the scheme's default, 443 or 80, and a default port is left out of the
  // canonical text even when it was written. The host is lower-cased and an empty path becomes a
  // slash. An IPv6 host loses its brackets when parsed and gets them back when written, as the
  // port would otherwise run into the address.
  const Case cases[] = {
      {"https://relay.example.org", "https", "relay.example.org", 443, "/",
       "https://relay.example.org/"},
      {"HTTPS://Relay.Example.ORG/", "https", "relay.example.org", 443, "/",
       "https://relay.example.org/"},
      {"https://relay.example.org:8443/relay", "https", "relay.example.org", 8443, "/relay",
       "https://relay.example.org:8443/relay"},
      {"https://relay.example.org:443/", "https", "relay.example.org", 443, "/",
       "https://relay.example.org/"},
      {"http://127.0.0.1:3340", "http", "127.0.0.1", 3340, "/", "http://127.0.0.1:3340/"},
      {"http://localhost", "http", "localhost", 80, "/", "http://localhost/"},
      {"https://[::1]:4443/", "https", "::1", 4443, "/", "https://[::1]:4443/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_relay_url(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.to_string(), c.canonical);
    // The canonical text must parse to an equal URL, so that storing or sending it loses nothing.
    EXPECT_EQ(parse_relay_url(url.to_string()), url);
  }
}

TEST(RelayUrl, RefusesInvalid) {
  const char* cases[] = {
      "",                                 // nothing
      "relay.example.org",                // no scheme
      "ftp://relay.example.org",          // other scheme
      "https://",                         // no host
      "https://:443",                     // no host, only port
      "https://relay.example.org:",       // empty port
      "https://relay.example.org:0",      // port zero
      "https://relay.example.org:65536",  // port out of range
      "https://relay.example.org:44x",    // port not a number
      "https://user@relay.example.org",   // user information
      "https://relay example.org",        // space in host
      "https://relay.example.org/a b",    // space in path
      "https://relay.example.org/?q=1",   // query
      "https://[::1",                     // unclosed literal
      "https://[zz::1]/",                 // bad IPv6 literal
      "https://[::1]x/",                  // junk after literal
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      parse_relay_url(text);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // The kind is checked too: the caller must be able to tell bad input from other failures.
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
    }
  }
}

}  // namespace
}  // namespace lumora::p2p

/*
 * Checks that probe messages survive encode followed by decode, and that decode answers malformed
 * bytes with an empty optional. The malformed cases mix hand-written byte strings with valid
 * encodings that are cut or lengthened by one byte, so encode has to work before the second test
 * means anything.
 */
#include "p2p/probe.hpp"

#include <gtest/gtest.h>

namespace lumora::p2p::probe {
namespace {

TEST(Probe, RoundTrips) {
  auto a = SecretKey::generate().public_key();
  auto b = SecretKey::generate().public_key();
  Addresses addrs{{{boost::asio::ip::make_address("10.0.0.1"), 4000},
                   {boost::asio::ip::make_address("2001:db8::1"), 5000}}};
  auto m = decode(encode(addrs));
  // The assertion must stop the test here: the next line dereferences the optional and std::get
  // throws on another alternative.
  ASSERT_TRUE(m && std::holds_alternative<Addresses>(*m));
  EXPECT_EQ(std::get<Addresses>(*m).direct, addrs.direct);
  auto p = decode(encode(Ping{a, b, 42}));
  ASSERT_TRUE(p && std::holds_alternative<Ping>(*p));
  EXPECT_EQ(std::get<Ping>(*p).from, a);
  EXPECT_EQ(std::get<Ping>(*p).to, b);
  EXPECT_EQ(std::get<Ping>(*p).nonce, 42u);
  auto q = decode(encode(Pong{b, a, 7}));
  ASSERT_TRUE(q && std::holds_alternative<Pong>(*q));
  EXPECT_EQ(std::get<Pong>(*q).nonce, 7u);
}

TEST(Probe, RefusesMalformed) {
  auto ping =
      encode(Ping{SecretKey::generate().public_key(), SecretKey::generate().public_key(), 1});
  auto addrs = encode(Addresses{{{boost::asio::ip::make_address("10.0.0.1"), 4000}}});
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"a QUIC short header", {0x40, 1, 2, 3, 4, 5}},
      {"magic only", {0x00, 'l', 'z', 'p'}},
      {"unknown type", {0x00, 'l', 'z', 'p', 9}},
      {"ping cut short", {ping.begin(), ping.end() - 1}},
      {"ping with trailing byte",
       [&] {
         auto v = ping;
         v.push_back(0);
         return v;
       }()},
      {"addresses cut short", {addrs.begin(), addrs.end() - 1}},
      {"too many addresses", {0x00, 'l', 'z', 'p', 1, 17}},
      {"unknown family", {0x00, 'l', 'z', 'p', 1, 1, 5, 1, 2, 3, 4, 0, 1}},
      {"port zero", {0x00, 'l', 'z', 'p', 1, 1, 4, 1, 2, 3, 4, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(decode(c.bytes).has_value());
  }
  // Every prefix of a valid message is refused, none crashes.
  for (std::size_t n = 0; n < addrs.size(); ++n) {
    // n stops one short of the full size, because the whole message is valid.
    EXPECT_FALSE(decode(std::span(addrs).first(n)).has_value()) << n;
  }
}

}  // namespace
}  // namespace lumora::p2p::probe

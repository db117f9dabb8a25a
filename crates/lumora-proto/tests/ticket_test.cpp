/*
 * Pins the byte layout of a ticket, its base58 text, the links built from it and its printed form.
 * The tests start from sample(), whose bytes and text are fixed as constants, and go both ways:
 * ticket to bytes and text, then text back to an equal ticket or to an error. Changing sample() or
 * the layout means that both constants have to be computed anew.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ticket.hpp"

using namespace lumora;
using namespace lumora::proto;

namespace {

Ticket sample() {
  Ticket t;
  // Counting bytes in node and invite make a swapped or shifted field visible in the hex dump.
  for (std::size_t i = 0; i < 32; ++i) t.node[i] = static_cast<std::uint8_t>(i);
  t.relays = {"https://relay.example.org./", "ré"};
  for (std::size_t i = 0; i < 8; ++i) t.invite[i] = static_cast<std::uint8_t>(0xa0 + i);
  t.secret.fill(0x11);
  return t;
}

// Computed by an independent base58 implementation from the layout: node, relay count,
// each relay's length and bytes, invite, secret.
constexpr const char* sample_bytes =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f021b68747470733a2f2f72656c"
    "61792e6578616d706c652e6f72672e2f0372c3a9a0a1a2a3a4a5a6a7111111111111111111111111111111111111"
    "1111111111111111111111111111";
constexpr const char* sample_text =
    "1FsEYVPXEXfQJi1NgrqW3m6stiQHXhz41mnXJP8pMxcm63zvnBf9p4FYEPzWTMAzGzMedBmJKsQFjZDzvrtXv6fcKCsQ"
    "XkAKXzJmDRiXYtUuvYgZoeMakjffEkMEYFimnnCGYdHFV46nyN";

}  // namespace

TEST(Ticket, EncodingLayout) {
  EXPECT_EQ(core::hex(to_bytes(sample())), sample_bytes);

  Ticket bare = sample();
  bare.relays.clear();
  core::Bytes b = to_bytes(bare);
  // 32 for the node, 1 for the relay count, 8 for the invite and 32 for the secret.
  ASSERT_EQ(b.size(), 73u);
  EXPECT_EQ(b[32], 0x00);  // the empty relay list, between node and invite
  EXPECT_EQ(b[33], 0xa0);
  EXPECT_EQ(Ticket::from_bytes(b), bare);
}

TEST(Ticket, Links) {
  struct Case {
    const char* label;
    std::string base;
    std::string prefix;
  };
  // Trailing slashes are all removed before "/#" is added, which is why an empty base and one made
  // only of slashes give the same link.
  const Case cases[] = {
      {"no trailing slash", "https://app.example", "https://app.example/#"},
      {"one trailing slash", "https://app.example/", "https://app.example/#"},
      {"every trailing slash goes", "https://app.example//", "https://app.example/#"},
      {"path kept", "https://app.example/guest///", "https://app.example/guest/#"},
      {"empty base", "", "/#"},
      {"only slashes", "///", "/#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sample().link(c.base), c.prefix + sample_text);
  }
}

TEST(Ticket, LeadingZeroBytesOfTheNodeBecomeOnes) {
  Ticket t = sample();
  t.relays.clear();
  t.node.fill(7);
  // Base58 writes each leading zero byte as one '1', hence the 111 after "b/#". The zero set at
  // index 31 lies inside the number and must not add another.
  t.node[0] = t.node[1] = t.node[2] = 0;
  t.node[31] = 0;
  EXPECT_EQ(
      t.link("b"),
      "b/#111JurBrGRN6p4XMqeYZMrSfE8W6aMq41oLL3cB38tgGeJsNWtDGbkCnJzKWat5sRM4Wf8JUcBRGqrQQRXyw"
      "c4m1KiZFC7tZSp");
}

TEST(Ticket, TextBackToTicket) {
  EXPECT_EQ(Ticket::from_text(sample_text), sample());
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  core::Bytes full = to_bytes(sample());
  const Case cases[] = {
      {"not base58", "0OIl", "invalid ticket: invalid base58 text"},
      {"empty", "", "invalid ticket: input ends inside a value at offset 0"},
      {"cut inside a relay", core::base58(std::span(full).first(60)),
       "invalid ticket: text of 27 bytes exceeds the 26 bytes left at offset 33"},
      {"cut inside the secret", core::base58(std::span(full).first(full.size() - 1)),
       "invalid ticket: input ends inside a value"},
      {"far too long", std::string(20000, '2'),
       "invalid ticket: ticket text of 20000 characters is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      Ticket::from_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // Compares only the start of the chain, so a case may leave out the offset that follows, as
      // the one cut inside the secret does.
      EXPECT_EQ(e.chain().rfind(c.error, 0), 0u) << e.chain();
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
    }
  }
}

TEST(Ticket, TextFormNeverShowsTheSecret) {
  Ticket t = sample();
  t.secret.fill(0xee);
  std::string text = to_text(t);
  EXPECT_EQ(text,
            "Ticket { node: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f, "
            "relays: [\"https://relay.example.org./\", \"ré\"], invite: " +
                core::base58(t.invite) + ", .. }");
  // The secret is looked for in each form a byte array might take: hex, decimal (0xee is 238) and
  // base58, the form used for the invite.
  EXPECT_EQ(text.find("eeee"), std::string::npos);
  EXPECT_EQ(text.find("238"), std::string::npos);
  EXPECT_EQ(text.find(core::base58(t.secret)), std::string::npos);
  EXPECT_EQ(fmt::format("{}", t), text);
}

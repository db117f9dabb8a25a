#include "p2p/relay_frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace lumora::p2p::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

NodeId node_of(std::uint8_t fill) {
  std::array<std::uint8_t, NodeId::size> b;
  b.fill(fill);
  return NodeId(b);
}

Bytes frame_bytes(std::uint8_t type, std::size_t body, std::uint8_t fill = 0xab) {
  Bytes b(1 + body, fill);
  b[0] = type;
  return b;
}

std::string decode_error(const Bytes& message) {
  try {
    decode(message);
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
    return e.what();
  }
  return "";
}

TEST(RelayFrame, EveryTypeRoundTrips) {
  Bytes payload(1200, 0x5a);
  Bytes full(max_datagram_size, 0x11);
  Challenge challenge;
  challenge.nonce.fill(7);
  Signature sig;
  sig.fill(9);
  struct Case {
    std::string label;
    Frame frame;
  };
  std::vector<Case> cases = {
      {"challenge", challenge},
      {"proof", Proof{node_of(1), sig}},
      {"accepted", Accepted{}},
      {"refused with reason", Refused{"invalid proof"}},
      {"refused without reason", Refused{""}},
      {"send", SendDatagram{node_of(2), payload}},
      {"send of the largest datagram", SendDatagram{node_of(2), full}},
      {"send of an empty datagram", SendDatagram{node_of(2), {}}},
      {"recv", RecvDatagram{node_of(3), payload}},
      {"ping", Ping{0x0102030405060708}},
      {"pong", Pong{UINT64_MAX}},
      {"peer gone", PeerGone{node_of(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = encode(c.frame);
    ASSERT_LE(bytes.size(), max_frame_size);
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(type_of(c.frame)));
    auto back = decode(bytes);
    ASSERT_EQ(back.index(), c.frame.index());
    // Encoding the decoded frame again must give the same bytes: no field is lost.
    EXPECT_EQ(encode(back), bytes);
  }
}

TEST(RelayFrame, DecodedDatagramKeepsSourceAndPayload) {
  Bytes payload = {1, 2, 3, 4, 5};
  auto bytes = encode(RecvDatagram{node_of(0x42), payload});
  auto frame = decode(bytes);
  auto& recv = std::get<RecvDatagram>(frame);
  EXPECT_EQ(recv.from, node_of(0x42));
  EXPECT_EQ(Bytes(recv.datagram.begin(), recv.datagram.end()), payload);
}

TEST(RelayFrame, MalformedMessagesAreRefusedWithTheirReason) {
  struct Case {
    std::string label;
    Bytes message;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty message", {}, "empty relay frame"},
      {"unknown type", {0x0a, 1, 2}, "unknown relay frame type 0x0a"},
      {"type zero", {0x00}, "unknown relay frame type 0x00"},
      {"challenge cut short", frame_bytes(0x01, 31), "truncated relay frame challenge: 32 bytes, 33 needed"},
      {"challenge with trailing bytes", frame_bytes(0x01, 33),
       "relay frame challenge too long: 34 bytes, 33 expected"},
      {"proof without signature", frame_bytes(0x02, 32),
       "truncated relay frame proof: 33 bytes, 97 needed"},
      {"proof with trailing bytes", frame_bytes(0x02, 97),
       "relay frame proof too long: 98 bytes, 97 expected"},
      {"accepted with a body", frame_bytes(0x03, 1),
       "relay frame accepted too long: 2 bytes, 1 expected"},
      {"send without a full node id", frame_bytes(0x05, 31),
       "truncated relay frame send: 32 bytes, 33 needed"},
      {"recv without a node id", frame_bytes(0x06, 0),
       "truncated relay frame recv: 1 bytes, 33 needed"},
      {"ping cut short", frame_bytes(0x07, 7), "truncated relay frame ping: 8 bytes, 9 needed"},
      {"pong too long", frame_bytes(0x08, 9), "relay frame pong too long: 10 bytes, 9 expected"},
      {"peer gone cut short", frame_bytes(0x09, 5),
       "truncated relay frame peer-gone: 6 bytes, 33 needed"},
      {"message above the frame limit", frame_bytes(0x05, max_frame_size),
       "relay frame too large: 65570 bytes, at most 65569"},
      {"refusal reason above its limit", frame_bytes(0x04, max_reason_size + 1, 'a'),
       "relay refusal reason too long: 257 bytes, at most 256"},
      {"refusal reason not UTF-8", {0x04, 0xff, 0xfe}, "relay refusal reason is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_error(c.message), c.error);
  }
}

TEST(RelayFrame, EncodeRefusesOversizedFields) {
  Bytes big(max_datagram_size + 1, 0);
  std::string long_reason(max_reason_size + 1, 'x');
  struct Case {
    std::string label;
    Frame frame;
    std::string error;
  };
  std::vector<Case> cases = {
      {"send", SendDatagram{node_of(1), big}, "relay datagram too large: 65537 bytes, at most 65536"},
      {"recv", RecvDatagram{node_of(1), big}, "relay datagram too large: 65537 bytes, at most 65536"},
      {"refused", Refused{long_reason}, "relay refusal reason too long: 257 bytes, at most 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      encode(c.frame);
      ADD_FAILURE() << "encoded";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(RelayFrame, ProofHoldsOnlyForItsKeyAndChallenge) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  Challenge challenge;
  challenge.nonce.fill(1);
  Challenge fresh;
  fresh.nonce.fill(2);
  auto proof = make_proof(key, challenge);
  EXPECT_TRUE(check_proof(proof, challenge));

  // Guards against a proof being replayed on another connection.
  EXPECT_FALSE(check_proof(proof, fresh));
  // Guards against a client naming another node with its own signature.
  EXPECT_FALSE(check_proof(Proof{other.public_key(), proof.signature}, challenge));
  // A signature over the bare challenge (without the protocol's context) proves nothing.
  EXPECT_FALSE(check_proof(Proof{key.public_key(), key.sign(challenge.nonce)}, challenge));
}

}  // namespace
}  // namespace lumora::p2p::relay

/*
 * Checks the relay wire format from both ends: what encode writes, what decode reads back, and the
 * exact error text when either refuses its input. Valid messages pass through encode or
 * BatchBuilder and then decode, while malformed ones are put together byte by byte, so that one
 * rule can be broken at a time. Expected sizes mostly come from the shared constants, but the
 * error texts spell the limits out as numbers, so a changed limit means changing those texts too.
 * The last test covers the proof that a key makes over a challenge.
 */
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

// `body` counts the bytes after the type byte, so the message is one longer: frame_bytes(0x01, 31)
// has 32 bytes, one short of a challenge. The type is written last because the constructor fills
// every position.
Bytes frame_bytes(std::uint8_t type, std::size_t body, std::uint8_t fill = 0xab) {
  Bytes b(1 + body, fill);
  b[0] = type;
  return b;
}

// A batch message written by hand: count, then (node, length, bytes) entries as given.
struct RawEntry {
  std::uint8_t node;
  // Written as given, even when it disagrees with `bytes`; the truncated and trailing-byte cases
  // are made that way.
  std::uint32_t length;
  std::size_t bytes;  // how many datagram bytes follow, whatever the length says
};
// Integers go out most significant byte first: a count of 1025 (0x0401) becomes 04 01, and a
// length of 65537 becomes 00 01 00 01. Nothing is checked, so `count` need not match the number of
// entries.
Bytes batch_bytes(std::uint8_t type, std::uint16_t count, const std::vector<RawEntry>& entries) {
  Bytes b = {type, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  for (const auto& e : entries) {
    b.insert(b.end(), NodeId::size, e.node);
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back(static_cast<std::uint8_t>(e.length >> shift));
    b.insert(b.end(), e.bytes, 0x5a);
  }
  return b;
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

Bytes build_batch(FrameType type, const std::vector<std::pair<NodeId, Bytes>>& datagrams) {
  BatchBuilder b(type);
  for (const auto& [node, d] : datagrams) EXPECT_TRUE(b.add(node, d));
  return b.take();
}

// Only core::Error is caught, so an exception of another type escapes to the test. The error kind
// is checked here for every malformed message; callers compare the text.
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
  // Batches only come from decoding or building: decode built ones into the table.
  std::vector<Bytes> batches = {
      build_batch(FrameType::send_batch, {{node_of(5), payload}, {node_of(6), Bytes{1}}}),
      build_batch(FrameType::recv_batch, {{node_of(7), full}}),
  };
  // The encoded batches stay in `batches` through the loop, so the test does not depend on decode
  // copying datagrams out of the message.
  cases.push_back({"send batch", decode(batches[0])});
  cases.push_back({"recv batch of the largest datagram", decode(batches[1])});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = encode(c.frame);
    ASSERT_LE(bytes.size(), max_message_size);
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(type_of(c.frame)));
    auto back = decode(bytes);
    ASSERT_EQ(back.index(), c.frame.index());
    // Encoding the decoded frame again must give the same bytes: no field is lost.
    EXPECT_EQ(encode(back), bytes);
  }
}

// Comparing re-encoded bytes would not notice an encoder and a decoder that swap the same fields,
// so the fields themselves are read here.
TEST(RelayFrame, DecodedDatagramKeepsSourceAndPayload) {
  Bytes payload = {1, 2, 3, 4, 5};
  auto bytes = encode(RecvDatagram{node_of(0x42), payload});
  auto frame = decode(bytes);
  auto& recv = std::get<RecvDatagram>(frame);
  EXPECT_EQ(recv.from, node_of(0x42));
  EXPECT_EQ(Bytes(recv.datagram.begin(), recv.datagram.end()), payload);
}

// The expected texts also pin the order of the decoder's checks. A count of 1025 with a single
// entry must be refused for the count, not as truncated, and a claimed length of 4294967295 with
// 10 bytes behind it must be refused as too large, not as missing bytes.
TEST(RelayFrame, MalformedMessagesAreRefusedWithTheirReason) {
  struct Case {
    std::string label;
    Bytes message;
    std::string error;
  };
  // Sizes are chosen to reach one particular check. The oversized send has 1 + 32 + 65537 = 65570
  // bytes, within the message limit of 65575, so only the datagram limit can refuse it. The batch
  // cut to 3 + 34 = 37 bytes keeps the node id and two of the four length bytes. A length of 2
  // followed by 5 bytes leaves 3 over.
  std::vector<Case> cases = {
      {"empty message", {}, "empty relay frame"},
      {"unknown type", {0x0c, 1, 2}, "unknown relay frame type 0x0c"},
      {"type zero", {0x00}, "unknown relay frame type 0x00"},
      {"challenge cut short", frame_bytes(0x01, 31),
       "truncated relay frame challenge: 32 bytes, 33 needed"},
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
      {"message above the message limit", frame_bytes(0x0a, max_message_size),
       "relay frame too large: 65576 bytes, at most 65575"},
      {"send of a datagram above its limit",
       frame_bytes(0x05, NodeId::size + max_datagram_size + 1),
       "relay datagram too large: 65537 bytes, at most 65536"},
      {"batch without a count", frame_bytes(0x0a, 1),
       "truncated relay frame send-batch: 2 bytes, 3 needed"},
      {"batch of no datagrams", batch_bytes(0x0b, 0, {}),
       "relay frame recv-batch without datagrams"},
      {"batch counting more than the limit",
       batch_bytes(0x0a, max_batch_datagrams + 1, {{1, 1, 1}}),
       "relay frame send-batch of 1025 datagrams, at most 1024"},
      {"batch with fewer entries than its count", batch_bytes(0x0a, 2, {{1, 3, 3}}),
       "relay frame send-batch truncated in datagram 2 of 2"},
      {"length prefix cut short", cut(batch_bytes(0x0a, 1, {{1, 3, 3}}), batch_header_size + 34),
       "relay frame send-batch truncated in datagram 1 of 1"},
      {"datagram shorter than its length", batch_bytes(0x0b, 1, {{1, 10, 9}}),
       "relay frame recv-batch truncated in datagram 1 of 1"},
      {"empty datagram in a batch", batch_bytes(0x0a, 2, {{1, 4, 4}, {2, 0, 0}}),
       "relay frame send-batch with empty datagram 2 of 2"},
      {"datagram length above the limit", batch_bytes(0x0a, 1, {{1, max_datagram_size + 1, 10}}),
       "relay datagram too large: 65537 bytes, at most 65536"},
      {"length prefix of 4 GiB", batch_bytes(0x0b, 1, {{1, UINT32_MAX, 10}}),
       "relay datagram too large: 4294967295 bytes, at most 65536"},
      {"bytes after the last entry", batch_bytes(0x0a, 1, {{1, 2, 5}}),
       "relay frame send-batch too long: 3 bytes after its 1 datagrams"},
      {"refusal reason above its limit", frame_bytes(0x04, max_reason_size + 1, 'a'),
       "relay refusal reason too long: 257 bytes, at most 256"},
      {"refusal reason not UTF-8", {0x04, 0xff, 0xfe}, "relay refusal reason is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_error(c.message), c.error);
  }
}

// Each field is one byte above its limit, 65537 and 257, so a check that is off by one shows.
TEST(RelayFrame, EncodeRefusesOversizedFields) {
  Bytes big(max_datagram_size + 1, 0);
  std::string long_reason(max_reason_size + 1, 'x');
  struct Case {
    std::string label;
    Frame frame;
    std::string error;
  };
  std::vector<Case> cases = {
      {"send", SendDatagram{node_of(1), big},
       "relay datagram too large: 65537 bytes, at most 65536"},
      {"recv", RecvDatagram{node_of(1), big},
       "relay datagram too large: 65537 bytes, at most 65536"},
      {"refused", Refused{long_reason}, "relay refusal reason too long: 257 bytes, at most 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      encode(c.frame);
      // Reached only when encode accepts the field; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "encoded";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Node 1 has both the first and the third datagram, so grouping entries by node would change the
// order and fail. The differing lengths show that each entry is found from the length of the one
// before.
TEST(RelayFrame, BatchEntriesComeBackInOrderWithTheirNodes) {
  std::vector<std::pair<NodeId, Bytes>> sent = {
      {node_of(1), Bytes(1200, 1)}, {node_of(2), Bytes{2}}, {node_of(1), Bytes(77, 3)}};
  auto message = build_batch(FrameType::recv_batch, sent);
  auto frame = decode(message);
  const auto& entries = std::get<RecvBatch>(frame).entries;
  ASSERT_EQ(entries.size(), sent.size());
  std::size_t i = 0;
  for (const auto& e : entries) {
    ASSERT_LT(i, sent.size());
    EXPECT_EQ(e.node, sent[i].first);
    EXPECT_EQ(Bytes(e.datagram.begin(), e.datagram.end()), sent[i].second);
    ++i;
  }
  EXPECT_EQ(i, sent.size());
}

// At 1200 bytes the message size is the limit: (65575 - 3) / (36 + 1200) gives 53. At 10 bytes it
// is the count, as 1024 entries take only 3 + 1024 * 46 = 47107 bytes. One datagram of 65536 bytes
// fills the message exactly: 3 + 36 + 65536 = 65575.
TEST(RelayFrame, BatchBuilderStopsAtTheBatchLimits) {
  struct Case {
    std::string label;
    std::size_t datagram;
    std::size_t fits;  // how many datagrams of that size one batch takes
  };
  std::vector<Case> cases = {
      {"count limit", 10, max_batch_datagrams},
      {"size limit", 1200, (max_message_size - batch_header_size) / (batch_entry_overhead + 1200)},
      {"largest datagram", max_datagram_size, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BatchBuilder b(FrameType::send_batch);
    Bytes d(c.datagram, 0x44);
    std::size_t expected_size = batch_header_size;
    for (std::size_t i = 0; i < c.fits; ++i) {
      // The first datagram also pays for the batch header: at 10 bytes it costs 3 + 36 + 10 = 49,
      // and each later one 46.
      EXPECT_EQ(b.cost(d.size()),
                batch_entry_overhead + d.size() + (i == 0 ? batch_header_size : 0));
      ASSERT_TRUE(b.add(node_of(1), d)) << i;
      expected_size += batch_entry_overhead + d.size();
    }
    // A full batch answers false and stays as it was, unlike a datagram that no batch may hold,
    // which throws.
    EXPECT_FALSE(b.add(node_of(1), d));
    EXPECT_EQ(b.count(), c.fits);
    EXPECT_EQ(b.size(), expected_size);
    auto bytes = b.take();
    EXPECT_EQ(bytes.size(), expected_size);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(std::get<SendBatch>(decode(bytes)).entries.size(), c.fits);
    // The builder starts over on storage handed back to it.
    ASSERT_TRUE(b.add(node_of(2), Bytes{9}));
    // `bytes` is given away here, so the checks that read it come first. The result has 3 + 36 + 1
    // = 40 bytes, with nothing left of the earlier batch.
    EXPECT_EQ(b.take(std::move(bytes)).size(), batch_header_size + batch_entry_overhead + 1);
  }
}

// One builder serves both cases, so the emptiness check after each throw shows that a refused
// datagram leaves no partial entry behind.
TEST(RelayFrame, BatchBuilderRefusesWhatNoBatchMayHold) {
  BatchBuilder b(FrameType::recv_batch);
  struct Case {
    std::string label;
    Bytes datagram;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty datagram", {}, "empty datagram in a relay batch"},
      {"datagram above the limit", Bytes(max_datagram_size + 1),
       "relay datagram too large: 65537 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      b.add(node_of(1), c.datagram);
      ADD_FAILURE() << "added";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_TRUE(b.empty());
  }
  EXPECT_THROW(BatchBuilder(FrameType::send), core::Error);
}

// The valid proof is checked first, since the refusals would mean nothing if check_proof always
// said no. Each refusal then changes one part and keeps the rest valid: the challenge, the node
// id, or the bytes that were signed.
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

/*
 * Checks how an Outbox turns queued datagrams and ready-made frames into messages for the wire.
 * Neighbouring datagrams share a batch until the message limit, another kind of frame or a pop
 * ends it, and messages leave in the order they were queued. The tests look at both sides: what
 * the bounds let in, counted per datagram and in encoded bytes, and what pop then hands out.
 */
#include "p2p/relay_outbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumora::p2p::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

NodeId node_of(std::uint8_t fill) {
  std::array<std::uint8_t, NodeId::size> b;
  b.fill(fill);
  return NodeId(b);
}

// What one popped message holds: a frame type and, for a batch, its datagrams' first bytes.
struct Seen {
  FrameType type;
  std::vector<std::uint8_t> marks;
  bool operator==(const Seen&) const = default;
};

// For send_batch outboxes only: a recv_batch message would land in the else branch and fail its
// datagram count. Taking the first byte is in range because decode refuses a batch with an empty
// datagram.
std::vector<Seen> drain(Outbox& box) {
  std::vector<Seen> out;
  while (auto m = box.pop()) {
    auto frame = decode(m->bytes);
    Seen s{type_of(frame), {}};
    if (auto* b = std::get_if<SendBatch>(&frame)) {
      EXPECT_EQ(m->datagrams, b->entries.size());
      for (const auto& e : b->entries) s.marks.push_back(e.datagram[0]);
    } else {
      EXPECT_EQ(m->datagrams, 0u);
    }
    out.push_back(std::move(s));
  }
  EXPECT_EQ(box.frames(), 0u);
  EXPECT_EQ(box.bytes(), 0u);
  return out;
}

TEST(RelayOutbox, DatagramsCoalesceAndOtherFramesKeepTheirPlace) {
  Outbox box(FrameType::send_batch, 100, 1 << 20);
  ASSERT_TRUE(box.push_datagram(node_of(1), Bytes{1}));
  ASSERT_TRUE(box.push_datagram(node_of(2), Bytes{2}));
  ASSERT_TRUE(box.push_frame(encode(Ping{7})));
  ASSERT_TRUE(box.push_datagram(node_of(1), Bytes{3}));
  // Three datagrams and a ping count as four frames, yet leave as three messages.
  EXPECT_EQ(box.frames(), 4u);
  std::vector<Seen> expected = {
      {FrameType::send_batch, {1, 2}}, {FrameType::ping, {}}, {FrameType::send_batch, {3}}};
  EXPECT_EQ(drain(box), expected);
}

TEST(RelayOutbox, DatagramsQueuedWhileAWriteIsUnderWayGoInTheNextBatch) {
  Outbox box(FrameType::recv_batch, 100, 1 << 20);
  ASSERT_TRUE(box.push_datagram(node_of(1), Bytes{1}));
  auto first = box.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->datagrams, 1u);
  ASSERT_TRUE(box.push_datagram(node_of(1), Bytes{2}));
  ASSERT_TRUE(box.push_datagram(node_of(1), Bytes{3}));
  // The first message's buffer goes back as storage, so `first->bytes` must not be read past this
  // point.
  auto second = box.pop(std::move(first->bytes));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->datagrams, 2u);
  EXPECT_FALSE(box.pop());
}

TEST(RelayOutbox, BoundsCountEveryDatagram) {
  struct Case {
    std::string label;
    std::size_t frames, bytes, datagram;
    std::size_t fits;
  };
  // One entry takes 36 + 1200 = 1236 bytes. Ten with their header need 3 + 12360 = 12363 bytes,
  // and at 12362 only nine fit; 54 need two headers, 6 + 66744 = 66750.
  constexpr std::size_t entry = batch_entry_overhead + 1200;
  std::vector<Case> cases = {
      {"frame bound", 16, 1 << 30, 10, 16},
      // The first datagram of a batch pays for its header too.
      {"byte bound", 1 << 20, batch_header_size + 10 * entry, 1200, 10},
      {"byte bound one short", 1 << 20, batch_header_size + 10 * entry - 1, 1200, 9},
      // 53 datagrams of 1200 bytes fill a batch; the 54th starts another with its header.
      {"byte bound across batches", 1 << 20, 2 * batch_header_size + 54 * entry, 1200, 54},
      {"byte bound across batches one short", 1 << 20, 2 * batch_header_size + 54 * entry - 1, 1200,
       53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outbox box(FrameType::send_batch, c.frames, c.bytes);
    Bytes d(c.datagram, 0x11);
    std::size_t queued = 0;
    for (int i = 0; i < 10'000; ++i) queued += box.push_datagram(node_of(1), d) ? 1 : 0;
    EXPECT_EQ(queued, c.fits);
    EXPECT_EQ(box.frames(), c.fits);
    EXPECT_LE(box.bytes(), c.bytes);
    // A frame needs room just the same.
    if (c.frames == c.fits) {
      EXPECT_FALSE(box.push_frame(encode(Ping{1})));
    }
    std::size_t datagrams = 0;
    // Read before popping, which lowers it. The popped messages must add up to it, so the outbox
    // has to count headers and entry overhead, not just payload.
    std::size_t bytes = box.bytes();
    std::size_t popped_bytes = 0;
    while (auto m = box.pop()) {
      datagrams += m->datagrams;
      popped_bytes += m->bytes.size();
      EXPECT_LE(m->bytes.size(), max_message_size);
    }
    EXPECT_EQ(datagrams, c.fits);
    EXPECT_EQ(popped_bytes, bytes);
    // Room again once drained.
    EXPECT_TRUE(box.push_datagram(node_of(1), d));
  }
}

// The outbox's own bounds are out of reach here, so only the message limit cuts: at 53 datagrams
// to a message, 500 need at least ten.
TEST(RelayOutbox, BatchesAreCutAtTheMessageLimit) {
  Outbox box(FrameType::send_batch, 100'000, 1 << 30);
  Bytes d(1200, 0x22);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(box.push_datagram(node_of(3), d));
  std::size_t total = 0;
  while (auto m = box.pop()) {
    EXPECT_LE(m->bytes.size(), max_message_size);
    EXPECT_EQ(std::get<SendBatch>(decode(m->bytes)).entries.size(), m->datagrams);
    total += m->datagrams;
  }
  EXPECT_EQ(total, 500u);
}

TEST(RelayOutbox, ClearDropsEverything) {
  Outbox box(FrameType::recv_batch, 10, 1 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(box.push_datagram(node_of(1), Bytes{1}));
  // Shows that the outbox is full, so that the push after clear proves the counts were reset too.
  EXPECT_FALSE(box.push_datagram(node_of(1), Bytes{1}));
  box.clear();
  EXPECT_TRUE(box.empty());
  EXPECT_FALSE(box.pop());
  EXPECT_TRUE(box.push_datagram(node_of(1), Bytes{1}));
}

}  // namespace
}  // namespace lumora::p2p::relay

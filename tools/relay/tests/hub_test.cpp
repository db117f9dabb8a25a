// The relay's protocol decisions, without sockets.
#include "relay/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lumora::relay {
namespace {
namespace frame = p2p::relay;
using Bytes = std::vector<std::uint8_t>;

// A nonce of one repeated byte, so that a test can name a challenge that differs from the one a
// peer was given.
frame::Challenge challenge_of(std::uint8_t fill) {
  frame::Challenge c;
  c.nonce.fill(fill);
  return c;
}

struct Received {
  p2p::NodeId from;
  Bytes datagram;
};

// The datagrams among `messages`, in order, whether they came alone or in batches.
std::vector<Received> datagrams_in(const std::vector<Bytes>& messages) {
  std::vector<Received> out;
  for (const auto& m : messages) {
    auto f = frame::decode(m);
    // Frames of other types are skipped, so tests that expect a Pong or a PeerGone decode the
    // message themselves.
    if (auto* batch = std::get_if<frame::RecvBatch>(&f)) {
      for (const auto& e : batch->entries) {
        out.push_back({e.node, Bytes(e.datagram.begin(), e.datagram.end())});
      }
    } else if (auto* recv = std::get_if<frame::RecvDatagram>(&f)) {
      out.push_back({recv->from, Bytes(recv->datagram.begin(), recv->datagram.end())});
    }
  }
  return out;
}

Bytes batch_of(const std::vector<std::pair<p2p::NodeId, Bytes>>& datagrams) {
  frame::BatchBuilder b(frame::FrameType::send_batch);
  // An entry the builder refuses fails the test here; otherwise the batch would silently hold
  // fewer datagrams than the test counts on.
  for (const auto& [to, d] : datagrams) EXPECT_TRUE(b.add(to, d));
  return b.take();
}

// Plays both ends of a connection without a socket: send() does what the session's reader does
// with a message, drain() what its writer does with the queue. The hub keeps the connection after
// a Peer is destroyed, until someone closes its id.
struct Peer {
  Hub& hub;
  p2p::SecretKey key = p2p::SecretKey::generate();
  frame::Challenge challenge = challenge_of(static_cast<std::uint8_t>(std::rand()));
  // Shared with the callback, which the hub may hold for longer than this Peer lives.
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  Hub::ClientId id = 0;

  explicit Peer(Hub& h) : hub(h) {
    id = hub.open(challenge, [w = wakes] { ++*w; });
  }
  // True while the hub keeps the connection, false once it has ended it, just as
  // Session::read_loop takes it.
  bool send(const frame::Frame& f) { return hub.receive(id, frame::encode(f)); }
  // Signs with the key held at the time of the call, so a test may replace the key between
  // construction and proof.
  bool prove() { return send(frame::make_proof(key, challenge)); }
  bool send_to(const Peer& to, const Bytes& datagram) {
    return send(frame::SendDatagram{to.key.public_key(), datagram});
  }
  // Everything queued for this connection, and the close reason when it ends with one.
  std::vector<Bytes> drain(std::string* close_reason = nullptr) {
    std::vector<Bytes> out;
    for (;;) {
      auto next = hub.next(id);
      if (auto* b = std::get_if<Bytes>(&next)) {
        out.push_back(std::move(*b));
        continue;
      }
      // Stays untouched when the queue merely runs empty, so a caller that expects a reason and
      // passes an empty string sees the difference.
      if (auto* c = std::get_if<Hub::Close>(&next); c && close_reason) *close_reason = c->reason;
      return out;
    }
  }
  // Proves its id and discards the challenge and acceptance.
  void join() {
    // A failed ASSERT here leaves only join(), not the calling test, which goes on with an
    // unproven peer.
    ASSERT_TRUE(prove());
    auto frames = drain();
    // The challenge queued by open() comes first, then the acceptance. The count holds only if
    // nothing was drained before join().
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<frame::Accepted>(frame::decode(frames[1])));
  }
};

TEST(RelayHub, ChallengeComesFirstAndProofIsAccepted) {
  Hub hub;
  Peer a(hub);
  // open() has already queued the challenge and signalled it, before the client sent anything.
  EXPECT_GE(*a.wakes, 1);
  ASSERT_TRUE(a.prove());
  auto frames = a.drain();
  ASSERT_EQ(frames.size(), 2u);
  auto first = frame::decode(frames[0]);
  ASSERT_TRUE(std::holds_alternative<frame::Challenge>(first));
  EXPECT_EQ(std::get<frame::Challenge>(first).nonce, a.challenge.nonce);
  EXPECT_TRUE(std::holds_alternative<frame::Accepted>(frame::decode(frames[1])));
  EXPECT_EQ(hub.node_of(a.id), a.key.public_key());
  EXPECT_EQ(hub.stats().authenticated, 1u);
}

TEST(RelayHub, DatagramReachesOnlyItsDestinationWithTheProvenSource) {
  Hub hub;
  Peer a(hub), b(hub), c(hub);
  a.join();
  b.join();
  c.join();
  Bytes payload = {1, 2, 3};
  // All three queues are empty after join(), so whatever turns up below was caused by this one
  // datagram.
  ASSERT_TRUE(a.send_to(b, payload));
  auto got = datagrams_in(b.drain());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, a.key.public_key());
  EXPECT_EQ(got[0].datagram, payload);
  // Guards against a relay that broadcasts, or echoes to the sender.
  EXPECT_TRUE(c.drain().empty());
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(hub.stats().forwarded, 1u);
}

TEST(RelayHub, BatchIsSplitByDestinationWithTheProvenSource) {
  Hub hub;
  Peer a(hub), b(hub), c(hub), gone(hub);
  a.join();
  b.join();
  c.join();
  gone.join();
  auto gone_id = gone.key.public_key();
  // It has proven its id before, yet once closed it counts as missing like a node that never
  // connected.
  hub.close(gone.id);
  auto to_b = b.key.public_key(), to_c = c.key.public_key();
  // Five datagrams: two for b, one for c and two for the closed node. That gives the 3 forwarded
  // and 2 without a peer checked at the end.
  ASSERT_TRUE(a.send(frame::decode(batch_of({{to_b, Bytes{1}},
                                             {gone_id, Bytes{9}},
                                             {to_c, Bytes{2}},
                                             {to_b, Bytes(1200, 3)},
                                             {gone_id, Bytes{9}}}))));
  auto at_b = b.drain();
  // Everything queued for b went out in one message.
  ASSERT_EQ(at_b.size(), 1u);
  auto got_b = datagrams_in(at_b);
  ASSERT_EQ(got_b.size(), 2u);
  EXPECT_EQ(got_b[0].datagram, Bytes{1});
  // Lengths of 1 and 1200 bytes in one message show that the boundaries between datagrams survive
  // the regrouping.
  EXPECT_EQ(got_b[1].datagram, Bytes(1200, 3));
  auto got_c = datagrams_in(c.drain());
  ASSERT_EQ(got_c.size(), 1u);
  EXPECT_EQ(got_c[0].datagram, Bytes{2});
  for (const auto& d : {got_b[0], got_b[1], got_c[0]}) EXPECT_EQ(d.from, a.key.public_key());
  // One report per missing destination, however many datagrams went to it.
  auto at_a = a.drain();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(std::get<frame::PeerGone>(frame::decode(at_a[0])).node, gone_id);
  EXPECT_EQ(hub.stats().forwarded, 3u);
  EXPECT_EQ(hub.stats().no_peer, 2u);
}

TEST(RelayHub, DatagramsQueuedForOneReceiverShareOneMessage) {
  Hub hub;
  Peer a(hub), b(hub), c(hub);
  a.join();
  b.join();
  c.join();
  for (std::uint8_t i = 0; i < 10; ++i) {
    // Odd numbers come from a and even ones from c, so the order and the source of each datagram
    // are checked across interleaved senders.
    ASSERT_TRUE((i % 2 ? a : c).send_to(b, Bytes{i}));
  }
  auto messages = b.drain();
  ASSERT_EQ(messages.size(), 1u);
  auto got = datagrams_in(messages);
  ASSERT_EQ(got.size(), 10u);
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].datagram, Bytes{i});
    EXPECT_EQ(got[i].from, (i % 2 ? a : c).key.public_key());
  }
  // Empty datagrams carry nothing and are not forwarded.
  ASSERT_TRUE(a.send_to(b, {}));
  EXPECT_TRUE(b.drain().empty());
}

TEST(RelayHub, ConnectionsWithoutAValidProofAreRefused) {
  auto other = p2p::SecretKey::generate();
  struct Case {
    std::string label;
    std::function<frame::Frame(Peer&)> first;
    std::string reason;
  };
  // The first three cases send something other than a proof; the others send a well-formed proof
  // whose signature does not match the claimed id and this connection's challenge.
  std::vector<Case> cases = {
      {"datagram before any proof",
       [&](Peer&) {
         return frame::SendDatagram{other.public_key(), {}};
       },
       "not authenticated"},
      {"ping before any proof", [](Peer&) { return frame::Ping{1}; }, "not authenticated"},
      {"batch before any proof",
       [&](Peer&) {
         // Static, so the bytes outlive the lambda in case the decoded frame it returns still
         // points into them.
         static const Bytes batch = batch_of({{other.public_key(), Bytes{1}}});
         return frame::decode(batch);
       },
       "not authenticated"},
      {"bad signature",
       [](Peer& p) {
         auto proof = frame::make_proof(p.key, p.challenge);
         // One flipped bit keeps the signature's length right, so the refusal comes from
         // verification and not from decoding.
         proof.signature[0] ^= 1;
         return proof;
       },
       "invalid proof"},
      {"signed with another key than the one claimed",
       [&](Peer& p) {
         return frame::Proof{p.key.public_key(), frame::make_proof(other, p.challenge).signature};
       },
       "invalid proof"},
      {"another node's id claimed with its own signature",
       [&](Peer& p) {
         return frame::Proof{other.public_key(), frame::make_proof(p.key, p.challenge).signature};
       },
       "invalid proof"},
      {"proof replayed from an earlier challenge",
       [](Peer& p) { return frame::make_proof(p.key, challenge_of(0xee)); }, "invalid proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Hub hub;
    Peer sender(hub), victim(hub);
    victim.join();
    Peer p(hub);
    p.drain();  // the challenge
    EXPECT_FALSE(p.send(c.first(p)));
    std::string reason;
    auto frames = p.drain(&reason);
    // A peer refused before authentication gets a Refused frame and then a close with the same
    // reason; a bad frame after authentication brings only the close.
    ASSERT_EQ(frames.size(), 1u);
    auto refused = frame::decode(frames[0]);
    ASSERT_TRUE(std::holds_alternative<frame::Refused>(refused));
    EXPECT_EQ(std::get<frame::Refused>(refused).reason, c.reason);
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(hub.node_of(p.id));
    // Nothing it sends afterwards is forwarded.
    EXPECT_FALSE(p.send_to(victim, {9}));
    EXPECT_TRUE(victim.drain().empty());
    // The datagram sent after the refusal is turned away too, but does not count as a second
    // refusal.
    EXPECT_EQ(hub.stats().refused, 1u);
  }
}

TEST(RelayHub, FailedClaimLeavesTheOwnerConnected) {
  Hub hub;
  Peer owner(hub), friend_(hub);
  owner.join();
  friend_.join();
  Peer thief(hub);
  // Naming an id must not displace its owner. Only a valid proof does that, as the next test
  // shows.
  EXPECT_FALSE(thief.send(frame::Proof{owner.key.public_key(),
                                       frame::make_proof(thief.key, thief.challenge).signature}));
  ASSERT_TRUE(friend_.send_to(owner, {7}));
  auto got = datagrams_in(owner.drain());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, friend_.key.public_key());
  EXPECT_EQ(hub.stats().refused, 1u);
}

TEST(RelayHub, NewerConnectionOfTheSameNodeReplacesTheOlder) {
  Hub hub;
  Peer a(hub), sender(hub);
  a.join();
  sender.join();
  Peer again(hub);
  // Replaced before join(), so the second connection proves the same id with a valid signature
  // over its own challenge.
  again.key = a.key;
  again.join();
  std::string reason;
  a.drain(&reason);
  EXPECT_EQ(reason, "replaced by a newer connection");
  // The older connection loses its right to send at once, even though its id has not been closed
  // yet.
  EXPECT_FALSE(a.send_to(sender, {1}));
  ASSERT_TRUE(sender.send_to(again, {5}));
  EXPECT_EQ(datagrams_in(again.drain()).size(), 1u);
  EXPECT_TRUE(a.drain().empty());
  // The old connection ending later must not unregister the new one.
  hub.close(a.id);
  ASSERT_TRUE(sender.send_to(again, {6}));
  EXPECT_EQ(datagrams_in(again.drain()).size(), 1u);
  // The sender and the newer connection; the replaced one no longer counts.
  EXPECT_EQ(hub.stats().authenticated, 2u);
}

TEST(RelayHub, UnknownDestinationIsReportedToTheSender) {
  Hub hub;
  Peer a(hub), b(hub);
  a.join();
  b.join();
  hub.close(b.id);
  // Still true: a missing destination is no protocol error, so the sender stays connected and is
  // told with a PeerGone.
  ASSERT_TRUE(a.send_to(b, {1}));
  auto got = a.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<frame::PeerGone>(frame::decode(got[0])).node, b.key.public_key());
  EXPECT_EQ(hub.stats().no_peer, 1u);
}

TEST(RelayHub, QueueOfASlowReceiverStaysBounded) {
  struct Case {
    std::string label;
    Limits limits;
    std::size_t datagram;
    std::size_t per_message;  // datagrams in each message the flood sends
  };
  // Limits are given as frames, then bytes, and each case puts one of them out of reach. Ten
  // thousand datagrams of 10 bytes make 100,000 bytes, far below 1 << 30, so only the 16 frames
  // bind. With 1200 bytes each, 64 KiB holds at most 54 (64,800 bytes), far below 1 << 20 frames.
  std::vector<Case> cases = {
      {"frame count bound", {16, 1 << 30}, 10, 1},
      {"byte bound", {1 << 20, 64 * 1024}, 1200, 1},
      // A batch is no way around the bounds: each of its datagrams counts.
      {"frame count bound, batches", {16, 1 << 30}, 10, 50},
      {"byte bound, batches", {1 << 20, 64 * 1024}, 1200, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Hub hub(c.limits);
    Peer flood(hub), slow(hub);
    flood.join();
    slow.join();
    Bytes payload(c.datagram, 0x33);
    const std::vector<std::pair<p2p::NodeId, Bytes>> entries(c.per_message,
                                                             {slow.key.public_key(), payload});
    const auto batch = batch_of(entries);
    // Both step sizes divide 10,000, as 10,000 single sends or 200 batches of 50, so the drop
    // count below can be exact.
    for (std::size_t sent = 0; sent < 10'000; sent += c.per_message) {
      if (c.per_message == 1) {
        // Overflow costs datagrams, not the connection: the sender still gets true when the
        // receiver's queue is full.
        ASSERT_TRUE(flood.send_to(slow, payload));
      } else {
        ASSERT_TRUE(hub.receive(flood.id, batch));
      }
      // Checked after each message, since a bound that was exceeded and then restored would not
      // show at the end.
      ASSERT_LE(hub.queued_bytes(slow.id), c.limits.queue_bytes);
    }
    auto got = datagrams_in(slow.drain());
    EXPECT_LE(got.size(), c.limits.queue_frames);
    EXPECT_GT(got.size(), 0u);
    // Each datagram is either delivered or counted as dropped, also when only part of a batch
    // fits.
    EXPECT_EQ(hub.stats().dropped, 10'000 - got.size());
    EXPECT_EQ(hub.stats().queued_bytes, 0u);
    // Room again once drained.
    ASSERT_TRUE(flood.send_to(slow, payload));
    EXPECT_EQ(datagrams_in(slow.drain()).size(), 1u);
  }
}

TEST(RelayHub, BadFrameClosesOnlyItsSender) {
  // A batch of one entry for node 0x01..., with a zero length.
  Bytes empty_entry = {0x0a, 0, 1};
  // Three header bytes (the type and a count of 1), then the node id, then zeros where the length
  // is read.
  empty_entry.insert(empty_entry.end(), p2p::NodeId::size, 1);
  empty_entry.insert(empty_entry.end(), 4, 0);
  Bytes over_count = batch_of({{p2p::NodeId(std::array<std::uint8_t, 32>{}), Bytes{1}}});
  // The count takes two bytes, high byte first: 4 * 256 + 1 = 1025.
  over_count[1] = 0x04;
  over_count[2] = 0x01;  // 1025 datagrams announced
  // Well formed, but of the type the relay sends to clients, so it has to fail on direction and
  // not on decoding.
  frame::BatchBuilder rb(frame::FrameType::recv_batch);
  rb.add(p2p::NodeId(std::array<std::uint8_t, 32>{}), Bytes{1});
  Bytes recv_batch = rb.take();
  struct Case {
    std::string label;
    Bytes message;
    std::string reason;
  };
  // Messages that cannot be decoded give "malformed frame"; valid frames that an authenticated
  // client may not send give "unexpected frame".
  std::vector<Case> cases = {
      {"unknown type", {0x7f}, "malformed frame"},
      {"truncated send", {0x05, 1, 2}, "malformed frame"},
      {"empty message", {}, "malformed frame"},
      {"batch with a truncated length prefix", {0x0a, 0, 1, 7, 7, 7}, "malformed frame"},
      {"batch with an empty datagram", empty_entry, "malformed frame"},
      {"batch counting more than its limit", over_count, "malformed frame"},
      {"batch of no datagrams", {0x0a, 0, 0}, "malformed frame"},
      {"recv batch from a client", recv_batch, "unexpected frame"},
      {"second proof", {}, "unexpected frame"},
      {"server frame from a client", frame::encode(frame::Accepted{}), "unexpected frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Hub hub;
    Peer bad(hub), a(hub), b(hub);
    bad.join();
    a.join();
    b.join();
    ASSERT_TRUE(a.send_to(bad, {1}));  // queued for it, then thrown away with the connection
    // This proof needs the peer's own key and challenge, which exist only inside the loop, so the
    // table leaves its message empty.
    auto message = c.label == "second proof"
                       ? frame::encode(frame::make_proof(bad.key, bad.challenge))
                       : c.message;
    EXPECT_FALSE(hub.receive(bad.id, message));
    std::string reason;
    // Neither the datagram already queued nor a Refused frame comes out; the close reason is all
    // that is left.
    EXPECT_TRUE(bad.drain(&reason).empty());
    EXPECT_EQ(reason, c.reason);
    // The connection that had just sent to the bad peer keeps working, and so does its path to b.
    ASSERT_TRUE(a.send_to(b, {2}));
    EXPECT_EQ(datagrams_in(b.drain()).size(), 1u);
  }
}

TEST(RelayHub, PingIsAnsweredWithItsNonce) {
  Hub hub;
  Peer a(hub);
  a.join();
  // The answer goes into the sender's own queue, so the same peer drains it.
  ASSERT_TRUE(a.send(frame::Ping{0xfeed}));
  auto got = a.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<frame::Pong>(frame::decode(got[0])).nonce, 0xfeedu);
}

}  // namespace
}  // namespace lumora::relay

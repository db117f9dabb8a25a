// The relay's protocol decisions, without sockets.
#include "hub.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lumora::relay {
namespace {
namespace frame = p2p::relay;
using Bytes = std::vector<std::uint8_t>;

frame::Challenge challenge_of(std::uint8_t fill) {
  frame::Challenge c;
  c.nonce.fill(fill);
  return c;
}

struct Peer {
  Hub& hub;
  p2p::SecretKey key = p2p::SecretKey::generate();
  frame::Challenge challenge = challenge_of(static_cast<std::uint8_t>(std::rand()));
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  Hub::ClientId id = 0;

  explicit Peer(Hub& h) : hub(h) {
    id = hub.open(challenge, [w = wakes] { ++*w; });
  }
  bool send(const frame::Frame& f) { return hub.receive(id, frame::encode(f)); }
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
      if (auto* c = std::get_if<Hub::Close>(&next); c && close_reason) *close_reason = c->reason;
      return out;
    }
  }
  // Proves its id and discards the challenge and acceptance.
  void join() {
    ASSERT_TRUE(prove());
    auto frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<frame::Accepted>(frame::decode(frames[1])));
  }
};

TEST(RelayHub, ChallengeComesFirstAndProofIsAccepted) {
  Hub hub;
  Peer a(hub);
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
  ASSERT_TRUE(a.send_to(b, payload));
  auto got = b.drain();
  ASSERT_EQ(got.size(), 1u);
  auto recv = std::get<frame::RecvDatagram>(frame::decode(got[0]));
  EXPECT_EQ(recv.from, a.key.public_key());
  EXPECT_EQ(Bytes(recv.datagram.begin(), recv.datagram.end()), payload);
  // Guards against a relay that broadcasts, or echoes to the sender.
  EXPECT_TRUE(c.drain().empty());
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(hub.stats().forwarded, 1u);
}

TEST(RelayHub, ConnectionsWithoutAValidProofAreRefused) {
  auto other = p2p::SecretKey::generate();
  struct Case {
    std::string label;
    std::function<frame::Frame(Peer&)> first;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"datagram before any proof",
       [&](Peer&) { return frame::SendDatagram{other.public_key(), {}}; }, "not authenticated"},
      {"ping before any proof", [](Peer&) { return frame::Ping{1}; }, "not authenticated"},
      {"bad signature",
       [](Peer& p) {
         auto proof = frame::make_proof(p.key, p.challenge);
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
    ASSERT_EQ(frames.size(), 1u);
    auto refused = frame::decode(frames[0]);
    ASSERT_TRUE(std::holds_alternative<frame::Refused>(refused));
    EXPECT_EQ(std::get<frame::Refused>(refused).reason, c.reason);
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(hub.node_of(p.id));
    // Nothing it sends afterwards is forwarded.
    EXPECT_FALSE(p.send_to(victim, {9}));
    EXPECT_TRUE(victim.drain().empty());
    EXPECT_EQ(hub.stats().refused, 1u);
  }
}

TEST(RelayHub, FailedClaimLeavesTheOwnerConnected) {
  Hub hub;
  Peer owner(hub), friend_(hub);
  owner.join();
  friend_.join();
  Peer thief(hub);
  EXPECT_FALSE(thief.send(
      frame::Proof{owner.key.public_key(), frame::make_proof(thief.key, thief.challenge).signature}));
  ASSERT_TRUE(friend_.send_to(owner, {7}));
  auto got = owner.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<frame::RecvDatagram>(frame::decode(got[0])).from, friend_.key.public_key());
  EXPECT_EQ(hub.stats().refused, 1u);
}

TEST(RelayHub, NewerConnectionOfTheSameNodeReplacesTheOlder) {
  Hub hub;
  Peer a(hub), sender(hub);
  a.join();
  sender.join();
  Peer again(hub);
  again.key = a.key;
  again.join();
  std::string reason;
  a.drain(&reason);
  EXPECT_EQ(reason, "replaced by a newer connection");
  EXPECT_FALSE(a.send_to(sender, {1}));
  ASSERT_TRUE(sender.send_to(again, {5}));
  EXPECT_EQ(again.drain().size(), 1u);
  EXPECT_TRUE(a.drain().empty());
  // The old connection ending later must not unregister the new one.
  hub.close(a.id);
  ASSERT_TRUE(sender.send_to(again, {6}));
  EXPECT_EQ(again.drain().size(), 1u);
  EXPECT_EQ(hub.stats().authenticated, 2u);
}

TEST(RelayHub, UnknownDestinationIsReportedToTheSender) {
  Hub hub;
  Peer a(hub), b(hub);
  a.join();
  b.join();
  hub.close(b.id);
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
  };
  std::vector<Case> cases = {
      {"frame count bound", {16, 1 << 30}, 10},
      {"byte bound", {1 << 20, 64 * 1024}, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Hub hub(c.limits);
    Peer flood(hub), slow(hub);
    flood.join();
    slow.join();
    Bytes payload(c.datagram, 0x33);
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(flood.send_to(slow, payload));
    EXPECT_LE(hub.queued_bytes(slow.id), c.limits.queue_bytes);
    auto frames = slow.drain();
    EXPECT_LE(frames.size(), c.limits.queue_frames);
    EXPECT_GT(frames.size(), 0u);
    EXPECT_EQ(hub.stats().dropped, 10'000 - frames.size());
    // Room again once drained.
    ASSERT_TRUE(flood.send_to(slow, payload));
    EXPECT_EQ(slow.drain().size(), 1u);
  }
}

TEST(RelayHub, BadFrameClosesOnlyItsSender) {
  struct Case {
    std::string label;
    Bytes message;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"unknown type", {0x7f}, "malformed frame"},
      {"truncated send", {0x05, 1, 2}, "malformed frame"},
      {"empty message", {}, "malformed frame"},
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
    auto message = c.label == "second proof" ? frame::encode(frame::make_proof(bad.key, bad.challenge))
                                             : c.message;
    EXPECT_FALSE(hub.receive(bad.id, message));
    std::string reason;
    EXPECT_TRUE(bad.drain(&reason).empty());
    EXPECT_EQ(reason, c.reason);
    ASSERT_TRUE(a.send_to(b, {2}));
    EXPECT_EQ(b.drain().size(), 1u);
  }
}

TEST(RelayHub, PingIsAnsweredWithItsNonce) {
  Hub hub;
  Peer a(hub);
  a.join();
  ASSERT_TRUE(a.send(frame::Ping{0xfeed}));
  auto got = a.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<frame::Pong>(frame::decode(got[0])).nonce, 0xfeedu);
}

}  // namespace
}  // namespace lumora::relay

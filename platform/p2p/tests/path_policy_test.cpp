// The direct-path policy in simulated time: who may make us probe, which answers count,
// and how a lossy path is found, kept, given up and found again.
#include "p2p/path_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace lumora::p2p::detail {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::udp::endpoint;
using Time = PathPolicy::Time;

// A fresh random key each time, so two calls give two different nodes.
NodeId node() {
  return SecretKey::generate().public_key();
}

std::vector<Endpoint> addresses(int n, unsigned short port = 4000) {
  std::vector<Endpoint> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(make_address("10.0.0." + std::to_string(i + 1)), port);
  }
  return out;
}

// Picks the actions of one type out of the mixed list, keeping their order.
template <class A>
std::vector<A> only(const PathActions& actions) {
  std::vector<A> out;
  for (const auto& a : actions) {
    if (const auto* x = std::get_if<A>(&a)) out.push_back(*x);
  }
  return out;
}

// Nonces 1, 2, 3...: tests can name them.
PathPolicy counting_policy(PathLimits limits = {}) {
  // The counter is shared, not captured by value, so it outlives this function and copies of the
  // callable keep counting on the same number.
  auto next = std::make_shared<std::uint64_t>(0);
  return PathPolicy(limits, [next] { return ++*next; });
}

TEST(PathPolicy, AddressesFromANodeWeDoNotTalkToMakeNoTraffic) {
  auto policy = counting_policy();
  auto stranger = node();
  Time now = 10s;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(policy.on_addresses(stranger, addresses(16), now).empty());
    now += 100ms;
  }
  // Nothing may have been put aside for later either: a tick seconds after the last list still
  // yields no action.
  EXPECT_TRUE(policy.tick(now + 5s).empty());
  EXPECT_EQ(policy.peers(), 0u) << "a stranger must leave nothing behind";
  EXPECT_FALSE(policy.answer_ping(stranger, now));
}

TEST(PathPolicy, APeersAddressesAreBoundedInCountAndRate) {
  PathLimits limits;
  auto policy = counting_policy(limits);
  auto peer = node();
  policy.add_session(peer);
  Time now = 10s;
  std::size_t probes = 0;
  // Ten lists within one probe interval, each naming sixteen addresses.
  for (int i = 0; i < 10; ++i) {
    // 160 addresses are named in all, yet the probes over all ten lists together must stay at the
    // limit for one.
    probes += only<ProbeAction>(policy.on_addresses(peer, addresses(16), now)).size();
    now += 50ms;
  }
  EXPECT_EQ(probes, limits.max_addresses);
  EXPECT_EQ(policy.addresses(peer).size(), limits.max_addresses);
  // The next round comes with the next interval, not before.
  EXPECT_TRUE(only<ProbeAction>(policy.tick(now)).empty());
  // The interval runs from the first round at 10 s, not from the last list received.
  EXPECT_EQ(only<ProbeAction>(policy.tick(10s + limits.probe_interval)).size(),
            limits.max_addresses);
}

// What one minute of a session costs in probes, by who the peer is and whether its
// addresses answer.
TEST(PathPolicy, ProbesGoOnlyToAdmittedPeersAndStopWhereNobodyAnswers) {
  PathLimits limits;
  struct Case {
    std::string label;
    bool admitted;
    bool answers;
    std::size_t most_per_address;  // probes to each address over the minute
    std::size_t least_per_address;
    bool addresses_kept;
  };
  std::vector<Case> cases = {
      {"a connection no handler admitted must make us probe nothing", false, false, 0, 0, true},
      {"addresses that never answer must be dropped after a few tries", true, false,
       limits.max_unanswered, limits.max_unanswered, false},
      {"an address that answers keeps its probes, once per interval", true, true, 61, 55, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto policy = counting_policy(limits);
    auto peer = node();
    policy.add_session(peer, c.admitted);
    Time now = 10s;
    std::map<Endpoint, std::size_t> probes;
    auto count = [&](const PathActions& actions) {
      for (const auto& p : only<ProbeAction>(actions)) {
        ++probes[p.to];
        if (c.answers) policy.on_pong(peer, p.nonce, p.to, now + 5ms);
      }
    };
    count(policy.on_relayed_session(peer, now));
    count(policy.on_addresses(peer, addresses(8), now));
    for (Time end = now + 60s; now < end;) {
      now += 250ms;
      count(policy.tick(now));
      // The peer sends its list again and again: it must not restart the tries.
      if (now % 5s == 0s) count(policy.on_addresses(peer, addresses(8), now));
    }
    for (const auto& a : addresses(8)) {
      EXPECT_LE(probes[a], c.most_per_address) << a;
      EXPECT_GE(probes[a], c.least_per_address) << a;
    }
    EXPECT_EQ(policy.addresses(peer).size(), c.addresses_kept ? 8u : 0u);
  }
}

TEST(PathPolicy, AdmissionStartsWhatARelayedSessionWaitedFor) {
  auto policy = counting_policy();
  auto peer = node();
  policy.add_session(peer, false);
  EXPECT_TRUE(policy.on_relayed_session(peer, 10s).empty())
      << "a peer not let in must not learn our addresses";
  EXPECT_TRUE(policy.on_addresses(peer, addresses(2), 10s).empty());
  auto actions = policy.admit_session(peer, 11s);
  EXPECT_EQ(only<AdvertiseAction>(actions).size(), 1u);
  EXPECT_EQ(only<ProbeAction>(actions).size(), 2u);
  policy.remove_session(peer, true);
  EXPECT_FALSE(policy.talking(peer));
}

TEST(PathPolicy, OnlyAnAnswerToAPingInFlightCounts) {
  PathLimits limits;
  // Also given a session below, so its answer is refused because the ping was not sent to it, not
  // because it is a stranger.
  auto other = node();
  struct Case {
    std::string label;
    bool from_other_node;
    std::uint64_t nonce;
    Time delay;
    bool answered_before;  // the same pong already came once
    bool counts;
  };
  std::vector<Case> cases = {
      {"the matching answer counts", false, 1, 100ms, false, true},
      {"a made-up nonce must not keep a path alive", false, 999, 100ms, false, false},
      {"a replayed answer must not count twice", false, 1, 100ms, true, false},
      {"an answer after the probe expired must not count", false, 1, limits.probe_lifetime + 1s,
       false, false},
      {"another node's answer with our nonce must not count", true, 1, 100ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new policy for each case starts the nonces at 1 again, which the table relies on.
    auto policy = counting_policy(limits);
    auto peer = node();
    policy.add_session(peer);
    policy.add_session(other);
    Endpoint at(make_address("10.0.0.1"), 4000);
    policy.learn(peer, std::vector<Endpoint>{at});
    // Learning the address alone is not what the test takes probes from: the relayed session
    // starts the one probe, with nonce 1.
    auto probes = only<ProbeAction>(policy.on_relayed_session(peer, 10s));
    ASSERT_EQ(probes.size(), 1u);
    ASSERT_EQ(probes[0].nonce, 1u);
    Time when = 10s + c.delay;
    // Uses up the nonce at 50 ms, so the same pong at 100 ms finds no ping waiting.
    if (c.answered_before) policy.on_pong(peer, 1, at, 10s + 50ms);
    auto moves =
        only<MigrateAction>(policy.on_pong(c.from_other_node ? other : peer, c.nonce, at, when));
    EXPECT_EQ(moves.size(), c.counts ? 1u : 0u);
    if (c.counts) {
      EXPECT_EQ(moves[0].node, peer);
      EXPECT_EQ(moves[0].to, at);
    }
  }
}

TEST(PathPolicy, AnEndedSessionForgetsThePeerAndItsProbes) {
  auto policy = counting_policy();
  auto peer = node();
  policy.add_session(peer);
  // Sessions are counted: two were added, so the first removal leaves the peer known and the
  // second forgets it.
  policy.add_session(peer);  // a dial and an accepted connection
  policy.learn(peer, addresses(2));
  policy.on_relayed_session(peer, 10s);
  EXPECT_EQ(policy.probes_in_flight(peer), 2u);
  policy.remove_session(peer);
  EXPECT_TRUE(policy.talking(peer));
  policy.remove_session(peer);
  EXPECT_FALSE(policy.talking(peer));
  // Nonce 1 was in flight and 10 ms is well in time, so the answer is void only because the peer
  // is gone.
  EXPECT_TRUE(policy.on_pong(peer, 1, addresses(1)[0], 10s + 10ms).empty());
  EXPECT_EQ(policy.peers(), 0u);
}

TEST(PathPolicy, PingsAnsweredPerPeerAreBounded) {
  PathLimits limits;
  auto policy = counting_policy(limits);
  auto peer = node();
  policy.add_session(peer);
  std::size_t answered = 0;
  // The hundred pings span 99 ms, within one interval, so the allowance is not renewed on the way.
  for (int i = 0; i < 100; ++i) answered += policy.answer_ping(peer, 10s + i * 1ms) ? 1 : 0;
  EXPECT_EQ(answered, limits.pings_per_interval);
  // One interval after the first ping, the peer may be answered again.
  EXPECT_TRUE(policy.answer_ping(peer, 10s + limits.probe_interval));
}

// Two nodes on a lossy direct path, ticking every 250 ms: the dialler moves to the path,
// goes back to the relay when the path goes dark, and moves again when it comes back.
TEST(PathPolicy, LossyPathIsFoundGivenUpAndFoundAgain) {
  PathLimits limits;
  auto dialler = counting_policy(limits);
  auto listener = counting_policy(limits);
  auto a = node(), b = node();
  Endpoint b_at(make_address("192.168.1.3"), 6000);
  dialler.add_session(b);
  listener.add_session(a);
  // The fixed seed repeats the same losses from run to run, so a failure can be reproduced.
  std::mt19937 rng(7);
  double loss = 0.2;
  // The draw lies in [0, 1): a loss of 1.0 lets nothing through and a loss of 0.0 lets everything
  // through.
  auto delivered = [&] { return std::uniform_real_distribution<>(0, 1)(rng) >= loss; };

  std::optional<Endpoint> direct;  // where the dialler's connection is, unset: the relay
  int moves = 0;
  auto run = [&](const PathActions& actions, Time now) {
    for (const auto& m : only<MigrateAction>(actions)) {
      // An order naming the place already in use is not counted, so moves tells how often the
      // connection really changed its path.
      if (m.to != direct) ++moves;
      direct = m.to;
    }
    for (const auto& p : only<ProbeAction>(actions)) {
      ASSERT_EQ(p.to, b_at);
      // The ping, the listener's consent and the pong must all succeed, in that order. A lost ping
      // never reaches the listener and so uses none of its allowance. At 20% loss, 0.8 × 0.8 = 64%
      // of the round trips get through, if the listener answers.
      if (!delivered() || !listener.answer_ping(a, now) || !delivered()) continue;
      // The pong's own actions must be applied as well: this is where an answered probe moves the
      // connection.
      for (const auto& m : only<MigrateAction>(dialler.on_pong(b, p.nonce, b_at, now + 5ms))) {
        if (m.to != direct) ++moves;
        direct = m.to;
      }
    }
  };
  Time now = 100s;
  run(dialler.on_relayed_session(b, now), now);
  // The listener tells its address through the relay.
  run(dialler.on_addresses(b, std::vector<Endpoint>{b_at}, now), now);
  // Moves the shared clock on in 250 ms ticks, so 5 s makes 20 of them. The time carries over
  // between calls. The listener's clock moves too, but its actions are dropped, as only the
  // dialler's moves are followed.
  auto advance = [&](Time d) {
    for (Time end = now + d; now < end;) {
      now += 250ms;
      run(dialler.tick(now), now);
      listener.tick(now);
    }
  };
  advance(5s);
  EXPECT_EQ(direct, b_at) << "a path losing one packet in five is still found";
  // How many moves finding the path took is left open, so the next check counts from here.
  int moves_on_path = moves;
  loss = 1.0;
  // The extra second leaves ticks after the limit has passed, in which the policy can act on it.
  advance(limits.direct_dead + 1s);
  EXPECT_FALSE(direct) << "a dead path is given up for the relay";
  // Exactly one move: the connection goes to the relay and stays there while the path is dark.
  EXPECT_EQ(moves, moves_on_path + 1);
  loss = 0.0;
  // Eight ticks must be enough, so the policy has to go on probing while it is on the relay.
  advance(2s);
  EXPECT_EQ(direct, b_at) << "a path that answers again is taken again";
}

}  // namespace
}  // namespace lumora::p2p::detail

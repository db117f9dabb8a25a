/*
 * Turns sessions, address lists, pongs and the passing of time into lists of probe, advertise and
 * migrate actions; it sends nothing itself. All state hangs off one map entry per peer, which
 * add_session alone creates, so the other calls change nothing for a node without a session.
 * Addresses flow from learn or on_addresses into probe, which records a nonce for each ping.
 * on_pong matches that nonce and moves the peer to the direct path, and tick moves it back once
 * answers stop.
 */
#include "p2p/path_policy.hpp"

#include <sodium.h>

#include <algorithm>

namespace lumora::p2p::detail {

PathPolicy::PathPolicy(PathLimits limits, Nonces nonces)
    : limits_(limits), nonces_(std::move(nonces)) {
  if (!nonces_) {
    nonces_ = [] {
      std::uint64_t n;
      randombytes_buf(&n, sizeof(n));
      return n;
    };
  }
}

void PathPolicy::add_session(const NodeId& node) {
  ++peers_[node].sessions;
}

void PathPolicy::remove_session(const NodeId& node) {
  auto it = peers_.find(node);
  if (it == peers_.end()) return;
  // An entry is created with its first session, so the count cannot wrap below zero here. Erasing
  // it also drops the nonces in flight: a pong that comes later finds no peer.
  if (--it->second.sessions == 0) peers_.erase(it);
}

bool PathPolicy::talking(const NodeId& node) const {
  return peers_.contains(node);
}

void PathPolicy::set_addresses(Peer& p, std::span<const boost::asio::ip::udp::endpoint> direct) {
  p.direct.clear();
  for (const auto& d : direct) {
    // The limit counts addresses kept, not read: unusable and repeated ones take up no place.
    if (p.direct.size() == limits_.max_addresses) break;
    if (d.port() == 0 || d.address().is_unspecified() || d.address().is_multicast()) continue;
    if (std::find(p.direct.begin(), p.direct.end(), d) == p.direct.end()) p.direct.push_back(d);
  }
}

void PathPolicy::learn(const NodeId& node, std::span<const boost::asio::ip::udp::endpoint> direct) {
  auto it = peers_.find(node);
  // An empty list leaves the known addresses alone here, whereas in on_addresses it clears them.
  if (it == peers_.end() || direct.empty()) return;
  set_addresses(it->second, direct);
}

void PathPolicy::expire(Peer& p, Time now) {
  std::erase_if(p.in_flight,
                [&](const InFlight& f) { return now - f.sent > limits_.probe_lifetime; });
}

void PathPolicy::probe(const NodeId& node, Peer& p, Time now, PathActions& out) {
  if (p.direct.empty()) return;
  // This also bounds in_flight. With the default limits, rounds sent at 0, 1, 2 and 3 s can
  // overlap, since an age of exactly 3 s has not expired: 4 rounds of 8 addresses, 32 nonces.
  if (p.last_probe && now - *p.last_probe < limits_.probe_interval) return;
  p.last_probe = now;
  expire(p, now);
  for (const auto& d : p.direct) {
    std::uint64_t nonce = nonces_();
    p.in_flight.push_back({nonce, now});
    out.push_back(ProbeAction{node, d, nonce});
  }
}

PathActions PathPolicy::on_relayed_session(const NodeId& node, Time now) {
  PathActions out;
  auto it = peers_.find(node);
  if (it == peers_.end()) return out;
  Peer& p = it->second;
  p.relayed = true;
  p.last_advertised = now;
  out.push_back(AdvertiseAction{node});
  probe(node, p, now, out);
  return out;
}

PathActions PathPolicy::on_addresses(const NodeId& from,
                                     std::span<const boost::asio::ip::udp::endpoint> direct,
                                     Time now) {
  PathActions out;
  auto it = peers_.find(from);
  if (it == peers_.end()) return out;
  Peer& p = it->second;
  set_addresses(p, direct);
  probe(from, p, now, out);
  return out;
}

bool PathPolicy::answer_ping(const NodeId& from, Time now) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return false;
  Peer& p = it->second;
  if (now - p.ping_window >= limits_.probe_interval) {
    p.ping_window = now;
    p.pings_in_window = 0;
  }
  // The count before the increment decides: with the default of 16, counts 0 to 15 are answered
  // and the 17th ping is refused until a new window opens.
  return p.pings_in_window++ < limits_.pings_per_interval;
}

PathActions PathPolicy::on_pong(const NodeId& from, std::uint64_t nonce,
                                const boost::asio::ip::udp::endpoint& at, Time now) {
  PathActions out;
  auto it = peers_.find(from);
  if (it == peers_.end()) return out;
  Peer& p = it->second;
  expire(p, now);
  auto f = std::find_if(p.in_flight.begin(), p.in_flight.end(),
                        [&](const InFlight& i) { return i.nonce == nonce; });
  if (f == p.in_flight.end()) return out;
  // Each probe is answered once; a copy of the answer proves nothing more.
  p.in_flight.erase(f);
  // Set together with last_answer, which is why tick may read last_answer whenever this is set.
  p.answered = at;
  p.last_answer = now;
  out.push_back(MigrateAction{from, at});
  return out;
}

PathActions PathPolicy::tick(Time now) {
  PathActions out;
  for (auto& [node, p] : peers_) {
    expire(p, now);
    if (p.relayed && p.last_advertised && now - *p.last_advertised > limits_.readvertise) {
      p.last_advertised = now;
      out.push_back(AdvertiseAction{node});
    }
    probe(node, p, now, out);
    // A direct path that stopped answering: back to the relay, without waiting for the
    // validation that would fail on the dead path.
    if (p.answered && now - *p.last_answer > limits_.direct_dead) {
      // Clearing this yields one move back per loss. Probing goes on, so a later pong moves the
      // peer to a direct path again.
      p.answered.reset();
      out.push_back(MigrateAction{node, std::nullopt});
    }
  }
  return out;
}

std::vector<boost::asio::ip::udp::endpoint> PathPolicy::addresses(const NodeId& node) const {
  auto it = peers_.find(node);
  return it == peers_.end() ? std::vector<boost::asio::ip::udp::endpoint>{} : it->second.direct;
}

std::size_t PathPolicy::probes_in_flight(const NodeId& node) const {
  auto it = peers_.find(node);
  return it == peers_.end() ? 0 : it->second.in_flight.size();
}

}  // namespace lumora::p2p::detail

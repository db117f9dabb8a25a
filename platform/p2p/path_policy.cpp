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

void PathPolicy::add_session(const NodeId& node, bool admitted) {
  auto& p = peers_[node];
  ++p.sessions;
  if (admitted) ++p.admitted;
}

void PathPolicy::remove_session(const NodeId& node, bool admitted) {
  auto it = peers_.find(node);
  if (it == peers_.end()) return;
  if (admitted && it->second.admitted > 0) --it->second.admitted;
  if (--it->second.sessions == 0) peers_.erase(it);
}

PathActions PathPolicy::admit_session(const NodeId& node, Time now) {
  PathActions out;
  auto it = peers_.find(node);
  if (it == peers_.end()) return out;
  Peer& p = it->second;
  if (p.admitted++ > 0) return out;
  // What a relayed session does at once is done now that the peer is let in.
  if (p.relayed) {
    p.last_advertised = now;
    out.push_back(AdvertiseAction{node});
  }
  probe(node, p, now, out);
  return out;
}

bool PathPolicy::talking(const NodeId& node) const {
  return peers_.contains(node);
}

// An address already known keeps its record, so a list sent again does not restart the
// tries of an address that never answered.
void PathPolicy::set_addresses(Peer& p, std::span<const boost::asio::ip::udp::endpoint> direct,
                               std::optional<Time> now) {
  if (now) {
    std::erase_if(p.dropped, [&](const auto& d) { return *now - d.second > limits_.dropped_for; });
  }
  std::vector<Target> next;
  for (const auto& d : direct) {
    if (next.size() == limits_.max_addresses) break;
    if (d.port() == 0 || d.address().is_unspecified() || d.address().is_multicast()) continue;
    auto gone = [&](const auto& x) { return x.first == d; };
    if (std::any_of(p.dropped.begin(), p.dropped.end(), gone)) continue;
    auto known = [&](const Target& t) { return t.at == d; };
    if (std::any_of(next.begin(), next.end(), known)) continue;
    auto old = std::find_if(p.direct.begin(), p.direct.end(), known);
    if (old != p.direct.end()) {
      next.push_back(*old);
    } else {
      Target t;
      t.at = d;
      next.push_back(t);
    }
  }
  p.direct = std::move(next);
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
  if (p.admitted == 0 || p.direct.empty()) return;
  if (p.last_probe && now - *p.last_probe < limits_.probe_interval) return;
  p.last_probe = now;
  expire(p, now);
  // Addresses that never answered, or stopped answering long ago, are nobody's path.
  std::erase_if(p.direct, [&](const Target& t) {
    bool drop = t.last_answer ? now - *t.last_answer > limits_.answered_silence
                              : t.unanswered >= limits_.max_unanswered;
    if (drop) {
      if (p.dropped.size() == 2 * limits_.max_addresses) p.dropped.erase(p.dropped.begin());
      p.dropped.emplace_back(t.at, now);
    }
    return drop;
  });
  for (auto& t : p.direct) {
    if (t.next > now) continue;
    std::uint64_t nonce = nonces_();
    p.in_flight.push_back({nonce, now, t.at});
    out.push_back(ProbeAction{node, t.at, nonce});
    ++t.unanswered;
    auto wait = limits_.probe_interval;
    // One that answered is probed at the same pace while the path is in use.
    if (!t.last_answer && t.unanswered >= 2) wait *= std::int64_t{1} << (t.unanswered - 1);
    // A little early, so that the round ticking at the interval finds it due.
    t.next = now + wait - limits_.probe_interval / 10;
  }
}

PathActions PathPolicy::on_relayed_session(const NodeId& node, Time now) {
  PathActions out;
  auto it = peers_.find(node);
  if (it == peers_.end()) return out;
  Peer& p = it->second;
  p.relayed = true;
  // A peer not let in yet learns nothing of our addresses.
  if (p.admitted == 0) return out;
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
  // One list per interval: sending lists faster must not make us probe faster.
  if (p.last_list && now - *p.last_list < limits_.probe_interval) return out;
  p.last_list = now;
  set_addresses(p, direct, now);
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
  auto probed = f->to;
  p.in_flight.erase(f);
  for (auto& t : p.direct) {
    if (t.at != probed) continue;
    t.unanswered = 0;
    t.last_answer = now;
    t.next = now + limits_.probe_interval - limits_.probe_interval / 10;
  }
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
  std::vector<boost::asio::ip::udp::endpoint> out;
  auto it = peers_.find(node);
  if (it == peers_.end()) return out;
  for (const auto& t : it->second.direct) out.push_back(t.at);
  return out;
}

std::size_t PathPolicy::probes_in_flight(const NodeId& node) const {
  auto it = peers_.find(node);
  return it == peers_.end() ? 0 : it->second.in_flight.size();
}

}  // namespace lumora::p2p::detail

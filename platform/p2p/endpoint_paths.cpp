// The endpoint's relays and direct paths: relayed datagrams in and out, the addresses and
// probes that find direct paths, and the migrations PathPolicy decides.
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/log.hpp"
#include "p2p/constants.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/probe.hpp"
#include "p2p/udp.hpp"

namespace lumora::p2p::detail {
namespace {

auto& log() {
  static auto l = core::log::get("lumora_p2p");
  return l;
}

}  // namespace

void EndpointCore::start_relays() {
  if (options.relays.empty()) return;
  // A home relay that cannot be started is only logged: the endpoint still works over direct
  // addresses, with home_relay left null.
  try {
    relay_client_for(options.relays.front());
    // The map was empty before this call, so its first entry is the home relay. This holds only
    // while start_relays() runs before any other client is created.
    home_relay = relay_clients_.begin()->second;
  } catch (const std::exception& e) {
    log()->warn("relais {} inutilisable : {}", options.relays.front().to_string(), e.what());
  }
}

// Keeps one client per URL. The returned pointer is not owning: relay_clients_ holds the client
// until close_all() clears it. Failures to start one are thrown to the caller.
RelayClient* EndpointCore::relay_client_for(const RelayUrl& url) {
  auto it = relay_clients_.find(url.to_string());
  if (it != relay_clients_.end()) return it->second.get();
  auto client = RelayClient::start(strand, url, key, options.relay_trust);
  // A relay message carries a burst of packets: they are dispatched as they come and the
  // connections they touched flushed once, when the burst is in, as for a socket drain.
  auto flush_touched = [](EndpointCore& self) {
    // The list is taken away before flushing, so a connection touched meanwhile lands in a new
    // list instead of changing the one being walked.
    auto touched = std::move(self.touched_);
    self.touched_.clear();
    // A burst often holds several packets for one connection. Sorting puts equal pointers together
    // for unique(), so {B, A, B} leaves A and B, each flushed once.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->flush();
  };
  // The core owns the client and the client owns this callback, so a strong reference to the core
  // would be a cycle.
  client->on_receive([w = weak_from_this(), url, flush_touched](const NodeId& from,
                                                                std::span<const std::uint8_t> d) {
    auto self = w.lock();
    if (!self) return;
    // The client's strand runs inside ours, so this is normally on the strand already.
    if (self->strand.running_in_this_thread()) {
      self->on_relay_datagram(url, from, d);
      return;
    }
    // The posted work runs after this callback has returned, when the span may no longer be valid,
    // so it takes a copy. It also flushes for itself, because the end-of-burst callback does
    // nothing off the strand.
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    asio::post(self->strand, [self, url, from, copy = std::move(copy), flush_touched] {
      self->on_relay_datagram(url, from, copy);
      flush_touched(*self);
    });
  });
  client->on_burst_end([w = weak_from_this(), flush_touched] {
    auto self = w.lock();
    if (self && self->strand.running_in_this_thread()) flush_touched(*self);
  });
  // Taken before the move below empties `client`.
  auto* raw = client.get();
  relay_clients_.emplace(url.to_string(), std::move(client));
  return raw;
}

std::uint64_t EndpointCore::relay_index(const NodeId& node) {
  auto it = relay_index_.find(node);
  if (it != relay_index_.end()) {
    relay_peers_[it->second].last_used_ns = now_ns();
    return it->second;
  }
  if (relay_peers_.size() >= limits::max_relay_peers) return 0;
  // Indices are never reused: a late packet for a forgotten peer cannot reach another.
  std::uint64_t index = next_relay_index_++;
  relay_peers_.emplace(index, RelayPeer{node, std::nullopt, now_ns()});
  relay_index_.emplace(node, index);
  want_maintenance();
  return index;
}

// The pointer survives later insertions, as unordered_map does not move its elements, but not the
// removal of the peer.
RelayPeer* EndpointCore::relay_peer(std::uint64_t index) {
  auto it = relay_peers_.find(index);
  return it == relay_peers_.end() ? nullptr : &it->second;
}

void EndpointCore::relay_send(const NetPath& path, const std::uint8_t* data, std::size_t len,
                              std::size_t seg) {
  auto* peer = relay_peer(relay_peer_index(reinterpret_cast<const sockaddr*>(&path.remote)));
  // Packets for a forgotten peer, an unknown relay or a closed client are dropped silently, like
  // lost datagrams; QUIC recovers from the loss.
  if (peer == nullptr || !peer->relay) return;
  peer->last_used_ns = now_ns();
  auto it = relay_clients_.find(peer->relay->to_string());
  if (it == relay_clients_.end()) return;
  // With 3000 bytes and a segment size of 1452, the peer is sent two full segments and one of 96
  // bytes.
  it->second->send_segments(peer->node, std::span(data, len), seg);
}

void EndpointCore::on_relay_datagram(const RelayUrl& via, const NodeId& from,
                                     std::span<const std::uint8_t> d) {
  if (closed || d.empty()) return;
  if (probe::is_probe(d)) {
    auto m = probe::decode(d);
    // Address lists are the only probe message taken from a relay. Pings and pongs are dropped,
    // since they test a UDP path.
    auto* a = m ? std::get_if<probe::Addresses>(&*m) : nullptr;
    if (a == nullptr) return;
    // Only a peer we talk to may tell us where to send probes.
    if (!paths_.talking(from)) {
      ++stats_.strangers_ignored;
      return;
    }
    apply(paths_.on_addresses(from, a->direct, std::chrono::nanoseconds(now_ns())));
    return;
  }
  auto index = relay_index(from);
  RelayPeer* peer = relay_peer(index);
  if (peer == nullptr) return;
  // Replies follow the relay the latest datagram came through, even if the peer was dialled
  // through another.
  peer->relay = via;
  auto path = NetPath::of(relay_local_endpoint(), relay_remote_endpoint(index));
  // The caller flushes what this touched.
  dispatch(path, d, touched_);
}

std::vector<asio::ip::udp::endpoint> EndpointCore::direct_addresses() const {
  std::vector<asio::ip::udp::endpoint> out;
  // A socket bound to one address is reached there only; a wildcard one on every interface.
  bool v4_any = v4 && v4->local().address().is_unspecified();
  bool v6_any = v6 && v6->local().address().is_unspecified();
  if (v4 && !v4_any) out.push_back(v4->local());
  if (v6 && !v6_any) out.push_back(v6->local());
  if (!v4_any && !v6_any) return out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET && v4_any) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4 a(ntohl(s->sin_addr.s_addr));
      out.emplace_back(a, v4->local().port());
    } else if (i->ifa_addr->sa_family == AF_INET6 && v6_any) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), s->sin6_addr.s6_addr, b.size());
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // needs a scope the peer cannot know
      out.emplace_back(a, v6->local().port());
    }
    if (out.size() == probe::max_addresses) break;
  }
  freeifaddrs(list);
  return out;
}

void EndpointCore::apply(const PathActions& actions) {
  for (const auto& action : actions) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ProbeAction>) {
            // Returns from the visitor only: this probe is skipped and the loop goes on to the
            // next action.
            if (options.disable_direct_paths) return;
            // The nonce comes back in the pong, which lets the policy match the answer to this
            // probe.
            auto msg = probe::encode(probe::Ping{id, a.node, a.nonce});
            UdpSocket* s = a.to.address().is_v6() ? v6.get() : v4.get();
            if (s != nullptr) {
              s->send(reinterpret_cast<const sockaddr*>(a.to.data()),
                      static_cast<socklen_t>(a.to.size()), msg, msg.size());
            }
          } else if constexpr (std::is_same_v<A, AdvertiseAction>) {
            send_addresses(a.node);
          } else {
            migrate(a.node, a.to);
          }
        },
        action);
  }
}

void EndpointCore::send_addresses(const NodeId& node) {
  if (options.hide_direct_addresses) return;
  auto it = relay_index_.find(node);
  if (it == relay_index_.end()) return;
  // The index was just found and both tables are kept in step, so operator[] does not create an
  // entry here.
  const RelayPeer& peer = relay_peers_[it->second];
  if (!peer.relay) return;
  auto client = relay_clients_.find(peer.relay->to_string());
  if (client == relay_clients_.end()) return;
  client->second->send(node, probe::encode(probe::Addresses{direct_addresses()}));
}

// Only the dialling side moves a QUIC connection; the validation on the new path proves
// that the peer there is the one we are talking to.
void EndpointCore::migrate(const NodeId& node, const std::optional<asio::ip::udp::endpoint>& to) {
  if (options.disable_direct_paths) return;
  auto conns = conns_;
  for (auto& c : conns) {
    // Connections still in their handshake or already closing are left on the path they have.
    if (c->is_server() || c->remote != node || c->state() != Conn::State::open) continue;
    auto cur = c->current_path();
    bool relayed = is_relay_address(reinterpret_cast<const sockaddr*>(&cur.remote));
    // Two moves exist: relay to direct when `to` is set, and direct to relay when it is empty. A
    // connection already direct stays put even if `to` names another address.
    if (to && relayed) {
      if ((to->address().is_v6() ? v6 : v4) != nullptr) c->migrate_to(direct_path(*to), true);
    } else if (!to && !relayed) {
      auto index = relay_index_.find(node);
      if (index == relay_index_.end()) continue;
      auto relay_path = NetPath::of(relay_local_endpoint(), relay_remote_endpoint(index->second));
      c->migrate_to(relay_path, false);
    }
  }
}

void EndpointCore::on_probe(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> d) {
  auto m = probe::decode(d);
  if (!m || options.disable_direct_paths) return;
  auto now = std::chrono::nanoseconds(now_ns());
  if (auto* ping = std::get_if<probe::Ping>(&*m)) {
    // A round trip: node A sends Ping{A, B, n}; B sees its own id in `to` and answers Pong{B, A,
    // n}; A checks `to` again and gives the policy B, n and the address the pong came from.
    if (ping->to != id) return;
    // An answer goes where the ping claims to come from: only peers we talk to get one,
    // and only a few a second.
    if (!paths_.answer_ping(ping->from, now)) {
      ++stats_.strangers_ignored;
      return;
    }
    auto answer = probe::encode(probe::Pong{id, ping->from, ping->nonce});
    UdpSocket* s = from.address().is_v6() ? v6.get() : v4.get();
    if (s != nullptr) {
      s->send(reinterpret_cast<const sockaddr*>(from.data()), static_cast<socklen_t>(from.size()),
              answer, answer.size());
    }
    return;
  }
  auto* pong = std::get_if<probe::Pong>(&*m);
  if (pong == nullptr || pong->to != id) return;
  apply(paths_.on_pong(pong->from, pong->nonce, from, now));
}

// A relayed peer that neither has a connection nor sent anything for a while is forgotten.
void EndpointCore::forget_idle_relay_peers(std::uint64_t now) {
  std::set<std::uint64_t> in_use;
  for (const auto& c : conns_) {
    // A connection on a direct path also keeps its peer's index, because migrate() needs it to
    // fall back to the relay.
    auto it = relay_index_.find(c->remote);
    if (it != relay_index_.end()) in_use.insert(it->second);
    auto cur = c->current_path();
    const auto* sa = reinterpret_cast<const sockaddr*>(&cur.remote);
    if (is_relay_address(sa)) in_use.insert(relay_peer_index(sa));
  }
  const auto idle =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(limits::relay_peer_idle).count());
  for (auto it = relay_peers_.begin(); it != relay_peers_.end();) {
    if (!in_use.contains(it->first) && now - it->second.last_used_ns > idle) {
      // Erased first, since the node used as the key lives in the entry removed on the next line.
      relay_index_.erase(it->second.node);
      it = relay_peers_.erase(it);
    } else {
      ++it;
    }
  }
}

void EndpointCore::path_maintenance() {
  auto now = now_ns();
  apply(paths_.tick(std::chrono::nanoseconds(now)));
  forget_idle_relay_peers(now);
  maybe_trim();
}

// Upkeep runs only while there is something to keep, so that an endpoint nobody talks to
// does not wake four times a second. Peers in the path policy exist only with a connection,
// and the memory trim is due only after connections left, which the tick that sees the last
// one gone still does.
bool EndpointCore::maintenance_due() const {
  return !conns_.empty() || paths_.peers() > 0 || !relay_peers_.empty();
}

void EndpointCore::want_maintenance() {
  if (maintenance_armed_ || closed) return;
  maintenance_armed_ = true;
  maintenance_loop();
}

void EndpointCore::maintenance_loop() {
  maintenance_.expires_after(std::chrono::milliseconds(250));
  maintenance_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self) return;
    if (ec || self->closed) {
      self->maintenance_armed_ = false;
      return;
    }
    self->path_maintenance();
    if (self->maintenance_due()) {
      self->maintenance_loop();
    } else {
      self->maintenance_armed_ = false;
    }
  });
}

}  // namespace lumora::p2p::detail

// The endpoint core: sockets, connection-id routing, relays and direct-path discovery;
// and the Builder and Endpoint handles over it.
#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <algorithm>

#include "core/log.hpp"
#include "p2p/detail.hpp"
#include "p2p/probe.hpp"
#include "p2p/quic_tls.hpp"
#include "p2p/udp.hpp"

namespace lumora::p2p {

namespace {
constexpr std::size_t cid_len = 16;
constexpr std::size_t max_connections = 4096;
// Direct-path discovery: how often a relayed peer is probed, and when a direct path that
// stopped answering is given up for the relay again.
constexpr std::uint64_t probe_interval_ns = 1'000'000'000;
constexpr std::uint64_t direct_dead_ns = 3'500'000'000;
constexpr std::uint64_t readvertise_ns = 30'000'000'000;

auto& log() {
  static auto l = core::log::get("lumora_p2p");
  return l;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  return a.to_v6().is_loopback() ||
         (a.to_v6().is_v4_mapped() &&
          asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
}
}  // namespace

std::vector<RelayUrl> default_relays() {
  return {parse_relay_url("https://relay.lumora.io")};
}

}  // namespace lumora::p2p

namespace lumora::p2p::detail {

EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointOptions o)
    : options(std::move(o)),
      key(options.secret_key ? *options.secret_key : SecretKey::generate()),
      id(key.public_key()),
      strand(asio::make_strand(ex)),
      tls(std::make_unique<TlsCredentials>(key)),
      alpns(options.alpns),
      maintenance_(strand) {
  randombytes_buf(reset_secret.data(), reset_secret.size());
  // Index 0 is the shared local relay address; peers start at 1.
  relay_peers_.emplace_back();
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
  std::string errors;
  try {
    v4 = std::make_unique<UdpSocket>(strand, options.bind_v4);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  try {
    v6 = std::make_unique<UdpSocket>(strand, options.bind_v6);
  } catch (const std::exception& e) {
    // A host without IPv6 still has an endpoint.
    if (!v4) errors += std::string(errors.empty() ? "" : "; ") + e.what();
  }
  if (!v4 && !v6) throw core::Error("cannot bind endpoint: " + errors);
  // Nothing else runs on the strand yet, so the home relay can be started from here.
  start_relays();
  auto self = shared_from_this();
  asio::dispatch(strand, [self] {
    if (self->v4) self->receive_loop(*self->v4);
    if (self->v6) self->receive_loop(*self->v6);
    self->maintenance_loop();
  });
}

void EndpointCore::receive_loop(UdpSocket& s) {
  s.socket().async_wait(asio::ip::udp::socket::wait_read,
                        [self = shared_from_this(), &s](boost::system::error_code ec) {
                          if (ec || self->closed) return;
                          self->drain(s);
                          self->receive_loop(s);
                        });
}

void EndpointCore::drain(UdpSocket& s) {
  s.drain([&](const sockaddr* from, socklen_t len, std::span<const std::uint8_t> d) {
    handle_datagram(s, from, len, d, touched_);
  });
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) c->flush();
}

void EndpointCore::handle_datagram(UdpSocket& s, const sockaddr* from, socklen_t from_len,
                                   std::span<const std::uint8_t> d,
                                   std::vector<std::shared_ptr<Conn>>& touched) {
  if (d.empty() || is_relay_address(from)) return;
  asio::ip::udp::endpoint remote;
  if (from_len > remote.capacity()) return;
  std::memcpy(remote.data(), from, from_len);
  remote.resize(from_len);
  if (probe::is_probe(d)) {
    on_probe(remote, d);
    return;
  }
  dispatch(NetPath::of(s.local(), remote), d, touched);
}

void EndpointCore::dispatch(const NetPath& path, std::span<const std::uint8_t> pkt,
                            std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), cid_len) != 0) return;
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    auto c = it->second;
    c->on_packet(path, pkt);
    touched.push_back(c);
    return;
  }
  if (closed || conns_.size() >= max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  auto c = std::make_shared<Conn>(shared_from_this(), true);
  try {
    c->init_server(hd, path, payload_for(path.remote_endpoint()));
  } catch (const std::exception& e) {
    log()->warn("connexion entrante refusée : {}", e.what());
    return;
  }
  conns_.insert(c);
  c->on_packet(path, pkt);
  touched.push_back(c);
}

bool EndpointCore::send(const NetPath& path, const std::uint8_t* data, std::size_t len,
                        std::size_t seg) {
  const auto* to = reinterpret_cast<const sockaddr*>(&path.remote);
  if (is_relay_address(to)) {
    relay_send(path, data, len, seg);
    return true;
  }
  UdpSocket* s = to->sa_family == AF_INET6 ? v6.get() : v4.get();
  if (s == nullptr || tx_blocked_) return !tx_blocked_;
  int rv = s->send(to, path.remote_len, std::span(data, len), seg);
  if (rv == EAGAIN) {
    pending_.assign(data, data + len);
    pending_path_ = path;
    pending_seg_ = seg;
    tx_blocked_ = true;
    s->socket().async_wait(asio::ip::udp::socket::wait_write,
                           [self = shared_from_this()](boost::system::error_code ec) {
                             if (!ec) self->on_writable();
                           });
    return false;
  }
  // Other errors (no route, a refused port) lose the datagram, as the network may.
  return true;
}

void EndpointCore::on_writable() {
  tx_blocked_ = false;
  if (!pending_.empty()) {
    auto data = std::move(pending_);
    pending_.clear();
    if (!send(pending_path_, data.data(), data.size(), pending_seg_)) return;
  }
  auto waiters = std::move(tx_waiters_);
  tx_waiters_.clear();
  for (auto& w : waiters) {
    if (auto c = w.lock()) c->flush();
  }
}

void EndpointCore::wait_writable(const std::shared_ptr<Conn>& c) {
  for (auto& w : tx_waiters_) {
    if (w.lock() == c) return;
  }
  tx_waiters_.push_back(c);
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& c) {
  auto key = cid_key(cid.data, cid.datalen);
  by_cid_[key] = c;
  c->cids.push_back(key);
}

void EndpointCore::remove_cid(const std::string& key) {
  by_cid_.erase(key);
}

void EndpointCore::forget(const std::shared_ptr<Conn>& c) {
  for (const auto& key : c->cids) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
  }
  c->cids.clear();
  conns_.erase(c);
}

gnutls_session_t EndpointCore::new_session(Conn& c, const std::string* client_alpn) {
  std::vector<std::string> list;
  {
    std::lock_guard lock(alpn_mu);
    list = alpns;
  }
  return make_session(*tls, c.is_server(), &c.conn_ref, client_alpn, list);
}

void EndpointCore::on_handshake_done(const std::shared_ptr<Conn>& c) {
  auto handle = std::make_shared<Connection>(c);
  c->user = handle;
  auto np = c->current_path();
  if (is_relay_address(reinterpret_cast<const sockaddr*>(&np.remote))) {
    if (auto* peer = relay_peer(relay_peer_index(reinterpret_cast<const sockaddr*>(&np.remote)))) {
      send_addresses(*peer);
      probe_peer(*peer);
    }
  }
  if (!c->is_server()) {
    c->complete_connect(handle);
    return;
  }
  if (closed) return;
  if (!acceptors_.empty()) {
    acceptors_.complete_front(nullptr, handle);
  } else {
    incoming_.push_back(handle);
  }
}

void EndpointCore::start_accept(Waiters<std::shared_ptr<Connection>>::Op op) {
  if (!incoming_.empty()) {
    auto c = incoming_.front();
    incoming_.pop_front();
    Waiters<std::shared_ptr<Connection>>::finish(std::move(op), nullptr, c);
  } else if (closed) {
    Waiters<std::shared_ptr<Connection>>::finish(std::move(op), nullptr, nullptr);
  } else {
    acceptors_.push(std::move(op), [w = weak_from_this()](CancelKey* key) {
      if (auto e = w.lock()) e->acceptors_.cancel(key);
    });
  }
}

void EndpointCore::start_closed(Waiters<>::Op op) {
  if (closed && conns_.empty()) {
    Waiters<>::finish(std::move(op), nullptr);
  } else {
    closed_waiters_.push(std::move(op), [w = weak_from_this()](CancelKey* key) {
      if (auto e = w.lock()) e->closed_waiters_.cancel(key);
    });
  }
}

NetPath EndpointCore::direct_path(const asio::ip::udp::endpoint& remote) const {
  const UdpSocket* s = remote.address().is_v6() ? v6.get() : v4.get();
  return NetPath::of(s->local(), remote);
}

std::size_t EndpointCore::payload_for(const asio::ip::udp::endpoint& remote) const {
  return is_loopback(remote.address()) ? options.loopback_udp_payload : options.max_udp_payload;
}

void EndpointCore::start_connect(Addr addr, std::string alpn,
                                 Waiters<std::shared_ptr<Connection>>::Op op) {
  auto fail = [&](std::string message) {
    Waiters<std::shared_ptr<Connection>>::finish(
        std::move(op), std::make_exception_ptr(core::Error(std::move(message))), nullptr);
  };
  if (closed) return fail("endpoint closed");
  std::optional<asio::ip::udp::endpoint> direct;
  for (const auto& d : addr.direct) {
    if ((d.address().is_v6() ? v6 : v4) != nullptr) {
      direct = d;
      break;
    }
  }
  NetPath path;
  std::size_t payload = options.max_udp_payload;
  if (!addr.relays.empty()) {
    // The relay always works; direct addresses are tried once the connection is up.
    auto index = relay_index(addr.node);
    RelayPeer& peer = *relay_peer(index);
    peer.relay = addr.relays.front();
    for (const auto& d : addr.direct) {
      if (std::find(peer.direct.begin(), peer.direct.end(), d) == peer.direct.end()) {
        peer.direct.push_back(d);
      }
    }
    try {
      relay_client_for(*peer.relay);
    } catch (const std::exception& e) {
      return fail(std::string("cannot use relay ") + peer.relay->to_string() + ": " + e.what());
    }
    path = NetPath::of(relay_local_endpoint(), relay_remote_endpoint(index));
  } else if (direct) {
    path = direct_path(*direct);
    payload = payload_for(*direct);
  } else {
    return fail("no address for node " + addr.node.short_id());
  }
  auto c = std::make_shared<Conn>(shared_from_this(), false);
  try {
    c->init_client(addr.node, alpn, path, payload);
  } catch (const std::exception& e) {
    forget(c);
    return fail(e.what());
  }
  conns_.insert(c);
  c->start_connect(std::move(op));
}

void EndpointCore::close_all() {
  closed = true;
  auto conns = conns_;
  for (auto& c : conns) {
    c->close_local(
        CloseReason{CloseReason::Origin::local, CloseReason::Kind::endpoint, 0, "endpoint closed"},
        true);
    c->destroy(std::nullopt);
  }
  auto incoming = std::move(incoming_);
  incoming_.clear();
  while (!acceptors_.empty()) acceptors_.complete_front(nullptr, nullptr);
  for (auto& [url, client] : relay_clients_) client->close();
  relay_clients_.clear();
  maintenance_.cancel();
  if (v4) v4->close();
  if (v6) v6->close();
  while (!closed_waiters_.empty()) closed_waiters_.complete_front(nullptr);
}

// ---- relays and direct paths -----------------------------------------------------------

void EndpointCore::start_relays() {
  if (options.relays.empty()) return;
  try {
    relay_client_for(options.relays.front());
    home_relay = relay_clients_.begin()->second;
  } catch (const std::exception& e) {
    log()->warn("relais {} inutilisable : {}", options.relays.front().to_string(), e.what());
  }
}

RelayClient* EndpointCore::relay_client_for(const RelayUrl& url) {
  auto it = relay_clients_.find(url.to_string());
  if (it != relay_clients_.end()) return it->second.get();
  auto client = RelayClient::start(strand, url, key, options.relay_trust);
  // A relay message carries a burst of packets: they are dispatched as they come and the
  // connections they touched flushed once, when the burst is in, as for a socket drain.
  auto flush_touched = [](EndpointCore& self) {
    auto touched = std::move(self.touched_);
    self.touched_.clear();
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->flush();
  };
  client->on_receive([w = weak_from_this(), url, flush_touched](const NodeId& from,
                                                                std::span<const std::uint8_t> d) {
    auto self = w.lock();
    if (!self) return;
    // The client's strand runs inside ours, so this is normally on the strand already.
    if (self->strand.running_in_this_thread()) {
      self->on_relay_datagram(url, from, d);
      return;
    }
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
  auto* raw = client.get();
  relay_clients_.emplace(url.to_string(), std::move(client));
  return raw;
}

std::uint64_t EndpointCore::relay_index(const NodeId& node) {
  auto it = relay_index_.find(node);
  if (it != relay_index_.end()) return it->second;
  std::uint64_t index = relay_peers_.size();
  relay_peers_.push_back(RelayPeer{node, std::nullopt, {}, std::nullopt, 0, 0, 0});
  relay_index_.emplace(node, index);
  return index;
}

RelayPeer* EndpointCore::relay_peer(std::uint64_t index) {
  if (index == 0 || index >= relay_peers_.size()) return nullptr;
  return &relay_peers_[index];
}

void EndpointCore::relay_send(const NetPath& path, const std::uint8_t* data, std::size_t len,
                              std::size_t seg) {
  auto* peer = relay_peer(relay_peer_index(reinterpret_cast<const sockaddr*>(&path.remote)));
  if (peer == nullptr || !peer->relay) return;
  auto it = relay_clients_.find(peer->relay->to_string());
  if (it == relay_clients_.end()) return;
  it->second->send_segments(peer->node, std::span(data, len), seg);
}

void EndpointCore::on_relay_datagram(const RelayUrl& via, const NodeId& from,
                                     std::span<const std::uint8_t> d) {
  if (closed || d.empty()) return;
  auto index = relay_index(from);
  RelayPeer& peer = *relay_peer(index);
  peer.relay = via;
  if (probe::is_probe(d)) {
    auto m = probe::decode(d);
    if (!m) return;
    if (auto* a = std::get_if<probe::Addresses>(&*m)) {
      peer.direct = a->direct;
      probe_peer(peer);
    }
    return;
  }
  auto path = NetPath::of(relay_local_endpoint(), relay_remote_endpoint(index));
  // The caller flushes what this touched.
  dispatch(path, d, touched_);
}

std::vector<asio::ip::udp::endpoint> EndpointCore::direct_addresses() const {
  std::vector<asio::ip::udp::endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET && v4) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4 a(ntohl(s->sin_addr.s_addr));
      out.emplace_back(a, v4->local().port());
    } else if (i->ifa_addr->sa_family == AF_INET6 && v6) {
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

void EndpointCore::send_addresses(RelayPeer& peer) {
  if (options.hide_direct_addresses || !peer.relay) return;
  peer.last_sent_addrs_ns = now_ns();
  auto msg = probe::encode(probe::Addresses{direct_addresses()});
  auto it = relay_clients_.find(peer.relay->to_string());
  if (it != relay_clients_.end()) it->second->send(peer.node, msg);
}

void EndpointCore::probe_peer(RelayPeer& peer) {
  if (options.disable_direct_paths || peer.direct.empty()) return;
  peer.last_probe_ns = now_ns();
  std::uint64_t nonce;
  randombytes_buf(&nonce, sizeof(nonce));
  auto msg = probe::encode(probe::Ping{id, peer.node, nonce});
  for (const auto& d : peer.direct) {
    UdpSocket* s = d.address().is_v6() ? v6.get() : v4.get();
    if (s != nullptr) {
      s->send(reinterpret_cast<const sockaddr*>(d.data()), static_cast<socklen_t>(d.size()), msg,
              msg.size());
    }
  }
}

void EndpointCore::on_probe(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> d) {
  auto m = probe::decode(d);
  if (!m) return;
  if (auto* ping = std::get_if<probe::Ping>(&*m)) {
    if (ping->to != id || options.disable_direct_paths) return;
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
  auto it = relay_index_.find(pong->from);
  if (it == relay_index_.end()) return;
  RelayPeer& peer = relay_peers_[it->second];
  peer.answered = from;
  peer.last_answer_ns = now_ns();
  // Only the dialling side may move a QUIC connection; the validation on the new path
  // proves that the peer there is the one we are talking to.
  auto conns = conns_;
  for (auto& c : conns) {
    if (c->is_server() || c->remote != peer.node || c->state() != Conn::State::open) continue;
    auto cur = c->current_path();
    if (is_relay_address(reinterpret_cast<const sockaddr*>(&cur.remote))) {
      c->migrate_to(direct_path(from), true);
    }
  }
}

void EndpointCore::path_maintenance() {
  auto now = now_ns();
  for (std::size_t i = 1; i < relay_peers_.size(); ++i) {
    RelayPeer& peer = relay_peers_[i];
    bool has_conn = false;
    std::vector<std::shared_ptr<Conn>> direct_conns;
    for (const auto& c : conns_) {
      if (c->remote != peer.node || c->state() != Conn::State::open) continue;
      has_conn = true;
      auto cur = c->current_path();
      if (!c->is_server() && !is_relay_address(reinterpret_cast<const sockaddr*>(&cur.remote))) {
        direct_conns.push_back(c);
      }
    }
    if (!has_conn || !peer.relay) continue;
    if (now - peer.last_sent_addrs_ns > readvertise_ns) send_addresses(peer);
    if (now - peer.last_probe_ns >= probe_interval_ns) probe_peer(peer);
    // A direct path that stopped answering: back to the relay, without waiting for the
    // validation that would fail on the dead path.
    if (!direct_conns.empty() && now - peer.last_answer_ns > direct_dead_ns) {
      auto relay_path = NetPath::of(relay_local_endpoint(), relay_remote_endpoint(i));
      for (auto& c : direct_conns) c->migrate_to(relay_path, false);
    }
  }
}

void EndpointCore::maintenance_loop() {
  maintenance_.expires_after(std::chrono::milliseconds(250));
  maintenance_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->closed) return;
    self->path_maintenance();
    self->maintenance_loop();
  });
}

}  // namespace lumora::p2p::detail

namespace lumora::p2p {

// ---- Builder ---------------------------------------------------------------------------

Builder Builder::default_preset() {
  Builder b;
  b.options_.relays = default_relays();
  b.options_.address_lookup = true;
  return b;
}

Builder Builder::minimal() {
  return Builder();
}

Builder& Builder::secret_key(SecretKey key) {
  options_.secret_key = std::move(key);
  return *this;
}

Builder& Builder::relays(std::vector<RelayUrl> urls) {
  options_.relays.clear();
  for (auto& u : urls) {
    if (std::find(options_.relays.begin(), options_.relays.end(), u) == options_.relays.end()) {
      options_.relays.push_back(std::move(u));
    }
  }
  return *this;
}

Builder& Builder::trust(TlsTrust t) {
  options_.relay_trust = std::move(t);
  return *this;
}

Builder& Builder::alpns(std::vector<std::string> a) {
  options_.alpns = std::move(a);
  return *this;
}

Builder& Builder::bind_v4(asio::ip::udp::endpoint ep) {
  options_.bind_v4 = ep;
  return *this;
}

Builder& Builder::bind_v6(asio::ip::udp::endpoint ep) {
  options_.bind_v6 = ep;
  return *this;
}

Builder& Builder::hide_direct_addresses(bool hide) {
  options_.hide_direct_addresses = hide;
  return *this;
}

Builder& Builder::disable_direct_paths(bool disable) {
  options_.disable_direct_paths = disable;
  return *this;
}

Builder& Builder::idle_timeout(std::chrono::milliseconds d) {
  options_.idle_timeout = d;
  return *this;
}

Builder& Builder::keep_alive(std::chrono::milliseconds d) {
  options_.keep_alive = d;
  return *this;
}

Builder& Builder::max_concurrent_bidi_streams(std::uint64_t n) {
  options_.max_concurrent_bidi_streams = n;
  return *this;
}

Builder& Builder::lookup_service(std::string address) {
  options_.lookup_service = std::move(address);
  return *this;
}

Builder& Builder::address_lookup(std::shared_ptr<AddressLookup> lookup) {
  options_.lookup = std::move(lookup);
  options_.address_lookup = lookup != nullptr || options_.address_lookup;
  return *this;
}

core::Task<std::shared_ptr<Endpoint>> Builder::bind(asio::any_io_executor ex) const {
  auto core = std::make_shared<detail::EndpointCore>(ex, options_);
  core->start();
  co_return std::make_shared<Endpoint>(core);
}

// ---- Endpoint --------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  close();
}

NodeId Endpoint::node_id() const {
  return core_->id;
}
const SecretKey& Endpoint::secret_key() const {
  return core_->key;
}
const EndpointOptions& Endpoint::options() const {
  return core_->options;
}

Addr Endpoint::addr() const {
  Addr a;
  a.node = core_->id;
  if (!core_->options.relays.empty()) a.relays.push_back(core_->options.relays.front());
  if (!core_->options.hide_direct_addresses) a.direct = core_->direct_addresses();
  return a;
}

std::vector<asio::ip::udp::endpoint> Endpoint::local_endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  if (core_->v4) out.push_back(core_->v4->local());
  if (core_->v6) out.push_back(core_->v6->local());
  return out;
}

core::Task<std::shared_ptr<Connection>> Endpoint::connect(Addr addr, std::string alpn) {
  auto core = core_;
  auto start = [core, addr = std::move(addr), alpn = std::move(alpn)](
                   detail::Waiters<std::shared_ptr<Connection>>::Op op) mutable {
    core->start_connect(std::move(addr), std::move(alpn), std::move(op));
  };
  auto c = co_await detail::run_on<std::shared_ptr<Connection>>(core->strand, std::move(start));
  co_return c;
}

core::Task<std::shared_ptr<Connection>> Endpoint::accept() {
  auto core = core_;
  auto start = [core](detail::Waiters<std::shared_ptr<Connection>>::Op op) {
    core->start_accept(std::move(op));
  };
  auto c = co_await detail::run_on<std::shared_ptr<Connection>>(core->strand, start);
  co_return c;
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
  std::lock_guard lock(core_->alpn_mu);
  core_->alpns = std::move(alpns);
}

void Endpoint::close() {
  if (core_->closed.exchange(true)) return;
  auto core = core_;
  asio::dispatch(core->strand, [core] { core->close_all(); });
}

bool Endpoint::is_closed() const {
  return core_->closed;
}

core::Task<void> Endpoint::home_relay_connected() {
  if (!core_->home_relay) throw core::Error("no home relay");
  auto relay = core_->home_relay;
  co_await relay->connected();
}

core::Task<void> Endpoint::closed() {
  auto core = core_;
  auto start = [core](detail::Waiters<>::Op op) { core->start_closed(std::move(op)); };
  co_await detail::run_on_void(core->strand, start);
}

}  // namespace lumora::p2p

// The endpoint's sockets: batched receive, connection-id routing, admission of new
// connections, and sends with back-pressure.
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <malloc.h>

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

// The length is passed explicitly because a connection id is arbitrary bytes and may contain
// zeros, which would cut a C string short.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// Each wait serves one readiness event and then arms the next, so an error or a closed endpoint
// ends the loop simply by not waiting again. The captured shared pointer keeps the endpoint alive
// while a wait is outstanding.
void EndpointCore::receive_loop(UdpSocket& s) {
  s.socket().async_wait(asio::ip::udp::socket::wait_read,
                        [self = shared_from_this(), &s](boost::system::error_code ec) {
                          if (ec || self->closed) return;
                          self->drain(s);
                          self->receive_loop(s);
                        });
}

// Takes in every datagram of the pass before flushing, so a connection that received several
// answers them in one write pass. For arrivals A, B, A the list is sorted to A, A, B and cut to A,
// B, giving two flushes. Sorting is needed because unique only removes neighbours.
void EndpointCore::drain(UdpSocket& s) {
  s.drain([&](const sockaddr* from, socklen_t len, std::span<const std::uint8_t> d) {
    handle_datagram(s, from, len, d, touched_);
  });
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  // The loop runs over a local list, so anything that touches touched_ during a flush cannot
  // invalidate the iteration.
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) c->flush();
}

void EndpointCore::handle_datagram(UdpSocket& s, const sockaddr* from, socklen_t from_len,
                                   std::span<const std::uint8_t> d,
                                   std::vector<std::shared_ptr<Conn>>& touched) {
  // Relay addresses are internal names for relayed peers. A UDP datagram claiming one as its
  // source would be taken for relay traffic, and replies to it would go to relay_send.
  if (d.empty() || is_relay_address(from)) return;
  asio::ip::udp::endpoint remote;
  if (from_len > remote.capacity()) return;
  std::memcpy(remote.data(), from, from_len);
  remote.resize(from_len);
  // Probes share the socket with QUIC, so they are picked out before any QUIC parsing.
  if (probe::is_probe(d)) {
    on_probe(remote, d);
    return;
  }
  dispatch(NetPath::of(s.local(), remote), d, touched);
}

void EndpointCore::dispatch(const NetPath& path, std::span<const std::uint8_t> pkt,
                            std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc;
  // Short-header packets do not carry the length of their connection id, so it is supplied here;
  // ids this endpoint issues must have exactly limits::cid_len bytes to be found again.
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), limits::cid_len) != 0) return;
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    // The copied pointer keeps the connection alive even if handling the packet leads to
    // remove_cid or forget erasing this map entry.
    auto c = it->second;
    c->on_packet(path, pkt);
    touched.push_back(c);
    return;
  }
  accept_initial(path, pkt, touched);
}

namespace {

// Where a connection comes from, for the limits per source: the address without its port
// (one host has as many ports as it likes), an IPv6 address by its /64 (one host is often
// given a whole one). A relayed peer is known by the index of its node id.
std::string source_key(const NetPath& path) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&path.remote);
  if (!is_relay_address(sa)) {
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      return std::string("4") + std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      const auto* b = in6->sin6_addr.s6_addr;
      static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, mapped, sizeof(mapped)) == 0) {
        return std::string("4") + std::string(reinterpret_cast<const char*>(b + 12), 4);
      }
      return std::string("6") + std::string(reinterpret_cast<const char*>(b), 8);
    }
  }
  return std::string(reinterpret_cast<const char*>(&path.remote), path.remote_len);
}

std::size_t count_of(const std::unordered_map<std::string, std::size_t>& m,
                     const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void uncount(std::unordered_map<std::string, std::size_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

// Connections not yet admitted, all sources together: as many as their budget of
// received data covers, each reserving its connection window from it when its first
// Initial is taken, and never the slots kept for admitted ones.
std::size_t max_unadmitted(const EndpointOptions& o) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(o.unadmitted_budget / limits::unadmitted_connection_window,
                              limits::max_connections - limits::admitted_reserve));
}

ngtcp2_tstamp now_ts() {
  return now_ns();
}

}  // namespace

// A new connection costs a TLS session, ngtcp2 state and a handshake time-out's worth of
// life, so a source may only have a few at once, and once many are half-open a client
// must first prove that it receives at its address (a Retry token) before it gets one.
// Until a protocol handler admits it, it also holds a share of the budget of connections
// not yet admitted, whose sum leaves room in the table for admitted peers.
void EndpointCore::accept_initial(const NetPath& path, std::span<const std::uint8_t> pkt,
                                  std::vector<std::shared_ptr<Conn>>& touched) {
  if (closed) return;
  ngtcp2_pkt_hd hd;
  int rv = ngtcp2_accept(&hd, pkt.data(), pkt.size());
  if (rv != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  auto source = source_key(path);
  if (conns_.size() >= limits::max_connections ||
      count_of(half_open_, source) >= limits::half_open_per_source ||
      count_of(unadmitted_, source) >= limits::unadmitted_per_source ||
      (unadmitted_total_ >= max_unadmitted(options) && !make_room(source))) {
    ++stats_.initials_dropped;
    return;
  }
  ngtcp2_cid original{};
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    auto timeout = static_cast<ngtcp2_duration>(
        std::chrono::nanoseconds(limits::retry_token_lifetime).count());
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len,
                                         token_secret.data(), token_secret.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(&path.remote),
                                         path.remote_len, &hd.dcid, timeout, now_ts()) != 0) {
      // Forged, expired or from another address: nothing to answer.
      ++stats_.initials_dropped;
      return;
    }
    validated = true;
  }
  if (!validated && half_open_total_ >= limits::half_open_before_retry) {
    send_retry(path, hd);
    return;
  }
  auto c = std::make_shared<Conn>(*this, true);
  try {
    c->init_server(hd, path, payload_for(path.remote_endpoint()), validated ? &original : nullptr);
  } catch (const std::exception& e) {
    log()->warn("connexion entrante refusée : {}", e.what());
    forget(c);
    return;
  }
  conns_.insert(c);
  trim_mark_ = std::max(trim_mark_, conns_.size());
  want_maintenance();
  ++half_open_[source];
  ++half_open_total_;
  ++unadmitted_[source];
  ++unadmitted_total_;
  c->unadmitted_source = source;
  c->half_open_source = std::move(source);
  c->on_packet(path, pkt);
  touched.push_back(c);
}

// The budget of connections not yet admitted is spent: a source with fewer of them than the
// one holding most takes the oldest of that one's place, so that many addresses acting
// together cannot keep out one that is not with them.
bool EndpointCore::make_room(const std::string& source) {
  const std::string* largest = nullptr;
  std::size_t most = 0;
  for (const auto& [key, n] : unadmitted_) {
    if (n > most) {
      most = n;
      largest = &key;
    }
  }
  if (largest == nullptr || most <= count_of(unadmitted_, source) + 1) return false;
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns_) {
    if (c->unadmitted_source != *largest) continue;
    if (!oldest || c->stable_id < oldest->stable_id) oldest = c;
  }
  if (!oldest) return false;
  unadmitted_done(*oldest);
  ++stats_.unadmitted_evicted;
  oldest->close_local(
      CloseReason{CloseReason::Origin::local, CloseReason::Kind::transport,
                  NGTCP2_CONNECTION_REFUSED, "too many connections waiting for admission"},
      false);
  return true;
}

// Stores nothing about the client: the new id, the client's original destination id and its
// address are bound into the token, which accept_initial checks when it comes back.
void EndpointCore::send_retry(const NetPath& path, const ngtcp2_pkt_hd& hd) {
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  ngtcp2_cid scid = random_cid(limits::cid_len);
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&path.remote), path.remote_len, &scid, &hd.dcid,
      now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> packet;
  // The client's source id becomes the destination of the reply, and the new random id its source.
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid,
                                     &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  ++stats_.retries_sent;
  send(path, packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointCore::half_open_done(Conn& c) {
  if (!c.half_open_source) return;
  uncount(half_open_, *c.half_open_source);
  --half_open_total_;
  c.half_open_source.reset();
}

void EndpointCore::unadmitted_done(Conn& c) {
  if (!c.unadmitted_source) return;
  uncount(unadmitted_, *c.unadmitted_source);
  --unadmitted_total_;
  c.unadmitted_source.reset();
}

// Buffers of departed connections go back to the allocator in small blocks, which it
// keeps; after a crowd has left, the pages it held go back to the system.
void EndpointCore::maybe_trim() {
  constexpr std::size_t departed = 64;
  if (trim_mark_ < conns_.size() + departed) return;
  trim_mark_ = conns_.size();
  ::malloc_trim(0);
}

// False tells the caller to stop sending. After EAGAIN the data has been copied and on_writable
// sends it; if sending was already blocked, nothing was copied. Relayed data bypasses the block,
// while the IPv4 and IPv6 sockets share it.
bool EndpointCore::send(const NetPath& path, const std::uint8_t* data, std::size_t len,
                        std::size_t seg) {
  const auto* to = reinterpret_cast<const sockaddr*>(&path.remote);
  if (is_relay_address(to)) {
    relay_send(path, data, len, seg);
    return true;
  }
  UdpSocket* s = to->sa_family == AF_INET6 ? v6.get() : v4.get();
  // Without a socket for this address family the datagram counts as lost and the result is true,
  // unless sending is blocked.
  if (s == nullptr || tx_blocked_) return !tx_blocked_;
  int rv = s->send(to, path.remote_len, std::span(data, len), seg);
  if (rv == EAGAIN) {
    // There is room for one held batch only; tx_blocked_ keeps a later send from overwriting it.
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

// The flag is cleared first, or send would return at once. The held batch goes out before any
// waiter writes; if it blocks again, send has stored it anew and armed another wait, so the
// waiters stay queued.
void EndpointCore::on_writable() {
  tx_blocked_ = false;
  if (!pending_.empty()) {
    auto data = std::move(pending_);
    pending_.clear();
    if (!send(pending_path_, data.data(), data.size(), pending_seg_)) return;
  }
  // Moved out so that a connection blocked again during its flush can queue itself through
  // wait_writable without disturbing this loop.
  auto waiters = std::move(tx_waiters_);
  tx_waiters_.clear();
  for (auto& w : waiters) {
    if (auto c = w.lock()) c->flush();
  }
}

// Queues a connection at most once, and weakly, so waiting does not keep it alive.
void EndpointCore::wait_writable(const std::shared_ptr<Conn>& c) {
  for (auto& w : tx_waiters_) {
    if (w.lock() == c) return;
  }
  tx_waiters_.push_back(c);
}

// Recorded on both sides: the map routes packets in dispatch, and the connection's own list lets
// forget find its entries.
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
  half_open_done(*c);
  unadmitted_done(*c);
  auto session = sessions_.find(c.get());
  if (session != sessions_.end()) {
    paths_.remove_session(session->second.node, session->second.admitted);
    sessions_.erase(session);
  }
  conns_.erase(c);
}

}  // namespace lumora::p2p::detail

// The endpoint core's life: start, dial, accept, handshakes done and close.
#include "p2p/endpoint_core.hpp"

#include <sodium.h>

#include <algorithm>

#include "p2p/constants.hpp"
#include "p2p/quic_tls.hpp"
#include "p2p/udp.hpp"

namespace lumora::p2p::detail {
namespace {

// An IPv4 loopback address mapped into IPv6 fails the plain IPv6 loopback test, so it is unpacked
// and tested again as IPv4.
bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  return a.to_v6().is_loopback() ||
         (a.to_v6().is_v4_mapped() &&
          asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
}

}  // namespace

// Members initialise in the order the class declares them: `key` reads `options` because `o` is
// already moved from, `id` and `tls` need `key`, and `maintenance_` needs `strand`. Reordering the
// declarations would read members not yet built.
EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointOptions o)
    : options(std::move(o)),
      key(options.secret_key ? *options.secret_key : SecretKey::generate()),
      id(key.public_key()),
      strand(asio::make_strand(ex)),
      tls(std::make_unique<TlsCredentials>(key)),
      alpns(options.alpns),
      maintenance_(strand) {
  randombytes_buf(reset_secret.data(), reset_secret.size());
  randombytes_buf(token_secret.data(), token_secret.size());
}

// Each Conn was built with a reference to this core but is held by shared_ptr, so one may outlive
// it.
EndpointCore::~EndpointCore() {
  for (const auto& c : conns_) c->detach();
}

// The core must already be owned by a shared_ptr, since the relay callbacks and the receive loops
// take references to it. One bound socket is enough: an IPv4 failure is kept in `errors` and
// reported only if IPv6 fails too, as "first; second".
void EndpointCore::start() {
  std::string errors;
  try {
    v4 = std::make_unique<UdpSocket>(strand, options.bind_v4);
  } catch (const std::exception& e) {
    errors = core::chain(e);
  }
  try {
    v6 = std::make_unique<UdpSocket>(strand, options.bind_v6);
  } catch (const std::exception& e) {
    // A host without IPv6 still has an endpoint.
    if (!v4) errors += std::string(errors.empty() ? "" : "; ") + core::chain(e);
  }
  if (!v4 && !v6) throw core::Error("cannot bind endpoint: " + errors);
  // Nothing else runs on the strand yet, so the home relay can be started from here.
  start_relays();
  auto self = shared_from_this();
  asio::dispatch(strand, [self] {
    if (self->v4) self->receive_loop(*self->v4);
    if (self->v6) self->receive_loop(*self->v6);
  });
}

gnutls_session_t EndpointCore::new_session(Conn& c, const std::string* client_alpn) {
  std::vector<std::string> list;
  {
    // The list is copied so that the lock is not held while the session is built. A later change
    // of protocols affects only sessions made after it.
    std::lock_guard lock(alpn_mu);
    list = alpns;
  }
  return make_session(*tls, c.is_server(), &c.conn_ref, client_alpn, list);
}

void EndpointCore::add_session(const std::shared_ptr<Conn>& c, const NodeId& node, bool admitted) {
  // A dialled connection comes here twice, at the dial and when its handshake is done. Only the
  // first emplace succeeds, so the path policy counts it once.
  if (sessions_.emplace(c.get(), Session{node, admitted}).second) {
    paths_.add_session(node, admitted);
  }
}

void EndpointCore::on_handshake_done(const std::shared_ptr<Conn>& c) {
  half_open_done(*c);
  auto handle = std::make_shared<Connection>(c);
  c->user = handle;
  add_session(c, c->remote, c->admitted());
  auto np = c->current_path();
  if (is_relay_address(reinterpret_cast<const sockaddr*>(&np.remote))) {
    apply(paths_.on_relayed_session(c->remote, std::chrono::nanoseconds(now_ns())));
  }
  if (!c->is_server()) {
    c->complete_connect(handle);
    return;
  }
  // close_all has already emptied the queue; a handle added now would be given to a later accept
  // instead of nullptr.
  if (closed) return;
  // Acceptors and queued connections never wait at the same time: a connection is queued only when
  // nobody waits, and start_accept waits only when nothing is queued.
  if (!acceptors_.empty()) {
    acceptors_.complete_front(nullptr, handle);
  } else {
    incoming_.push_back(handle);
  }
}

void EndpointCore::on_admitted(const std::shared_ptr<Conn>& c) {
  unadmitted_done(*c);
  auto session = sessions_.find(c.get());
  // With no session yet there is nothing to update, as on_handshake_done reads the admitted state
  // itself. The flag keeps a second call from counting the admission twice.
  if (session == sessions_.end() || session->second.admitted) return;
  session->second.admitted = true;
  apply(paths_.admit_session(session->second.node, std::chrono::nanoseconds(now_ns())));
}

void EndpointCore::start_accept(core::WaiterQueue<std::shared_ptr<Connection>>::Op op) {
  if (!incoming_.empty()) {
    auto c = incoming_.front();
    incoming_.pop_front();
    core::WaiterQueue<std::shared_ptr<Connection>>::finish(std::move(op), nullptr, c);
  } else if (closed) {
    core::WaiterQueue<std::shared_ptr<Connection>>::finish(std::move(op), nullptr, nullptr);
  } else {
    // The cancel handler is stored in a queue the core owns, so a strong reference here would keep
    // the core alive through itself.
    acceptors_.push(std::move(op), [w = weak_from_this()](core::CancelKey* key) {
      if (auto e = w.lock()) e->acceptors_.cancel(key);
    });
  }
}

void EndpointCore::start_closed(core::WaiterQueue<>::Op op) {
  // `closed` is set before the connections are torn down, so the flag alone does not mean that
  // they are gone.
  if (closed && conns_.empty()) {
    core::WaiterQueue<>::finish(std::move(op), nullptr);
  } else {
    closed_waiters_.push(std::move(op), [w = weak_from_this()](core::CancelKey* key) {
      if (auto e = w.lock()) e->closed_waiters_.cancel(key);
    });
  }
}

// The socket of the remote's address family must exist, as it is used without a check;
// start_connect and migrate test for it first.
NetPath EndpointCore::direct_path(const asio::ip::udp::endpoint& remote) const {
  const UdpSocket* s = remote.address().is_v6() ? v6.get() : v4.get();
  return NetPath::of(s->local(), remote);
}

std::size_t EndpointCore::payload_for(const asio::ip::udp::endpoint& remote) const {
  return is_loopback(remote.address()) ? options.loopback_udp_payload : options.max_udp_payload;
}

// `op` is finished once: by a failure, which moves it out and must be followed by a return, or by
// the connection that takes it at the end.
void EndpointCore::start_connect(Addr addr, std::string alpn,
                                 core::WaiterQueue<std::shared_ptr<Connection>>::Op op) {
  auto fail_with = [&](std::exception_ptr e) {
    core::WaiterQueue<std::shared_ptr<Connection>>::finish(std::move(op), std::move(e), nullptr);
  };
  auto fail = [&](std::string message) {
    fail_with(std::make_exception_ptr(core::Error(std::move(message))));
  };
  if (closed) return fail(std::string(close_reason::endpoint_closed));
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
    RelayPeer* peer = relay_peer(index);
    // relay_index gives 0 when the table is full, and real indices start at 1, so the lookup then
    // finds nothing.
    if (peer == nullptr) return fail("too many peers reached through relays");
    peer->relay = addr.relays.front();
    try {
      relay_client_for(*peer->relay);
    } catch (const std::exception& e) {
      return fail_with(std::make_exception_ptr(
          core::context("cannot use relay " + peer->relay->to_string(), e)));
    }
    path = NetPath::of(relay_local_endpoint(), relay_remote_endpoint(index));
  } else if (direct) {
    path = direct_path(*direct);
    // With the default options a loopback peer gets 16384 bytes and any other direct peer 1452.
    payload = payload_for(*direct);
  } else {
    return fail("no address for node " + addr.node.short_id());
  }
  auto c = std::make_shared<Conn>(*this, false);
  try {
    c->init_client(addr.node, alpn, path, payload);
  } catch (...) {
    forget(c);
    return fail_with(std::current_exception());
  }
  conns_.insert(c);
  want_maintenance();
  // A dial in progress is a session: the peer's address list is taken from now on.
  add_session(c, addr.node, true);
  paths_.learn(addr.node, addr.direct);
  c->start_connect(std::move(op));
}

void EndpointCore::close_all() {
  // Set first, so that whatever runs during the teardown starts no dial, queues no connection and
  // does not arm the timer.
  closed = true;
  // Iterates over a copy because tearing a connection down may remove it from `conns_`.
  auto conns = conns_;
  for (auto& c : conns) {
    c->close_local(CloseReason{CloseReason::Origin::local, CloseReason::Kind::endpoint,
                               close_code::normal, std::string(close_reason::endpoint_closed)},
                   true);
    c->destroy(std::nullopt);
  }
  // The unaccepted handles move to a local and are released when the function returns, after the
  // relays and sockets are closed.
  auto incoming = std::move(incoming_);
  incoming_.clear();
  while (!acceptors_.empty()) acceptors_.complete_front(nullptr, nullptr);
  for (auto& [url, client] : relay_clients_) client->close();
  relay_clients_.clear();
  // The cancelled wait ends with an error, on which the loop disarms itself instead of running
  // again.
  maintenance_.cancel();
  if (v4) v4->close();
  if (v6) v6->close();
  while (!closed_waiters_.empty()) closed_waiters_.complete_front(nullptr);
}

EndpointStats EndpointCore::stats() const {
  EndpointStats s = stats_;
  s.connections = conns_.size();
  s.half_open = half_open_total_;
  s.unadmitted = unadmitted_total_;
  for (const auto& c : conns_) {
    auto n = c->buffered();
    s.buffered += n;
    s.sending += c->sending();
    // Unadmitted data is counted in both sums: 300 bytes on an admitted connection and 200 on
    // another give `buffered` 500 and `unadmitted_buffered` 200.
    if (!c->admitted()) s.unadmitted_buffered += n;
  }
  s.relay_peers = relay_peers_.size();
  for (const auto* sock : {v4.get(), v6.get()}) {
    if (sock == nullptr) continue;
    const auto& c = sock->counters();
    s.datagrams_sent += c.datagrams_sent;
    s.send_calls += c.send_calls;
    s.datagrams_received += c.datagrams_received;
    s.messages_received += c.messages_received;
    s.receive_wakeups += c.drains;
  }
  return s;
}

}  // namespace lumora::p2p::detail

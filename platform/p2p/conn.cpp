// The connection's life: set-up, handshake, errors and close, the one expiry timer, its
// connection ids and its path.
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log.hpp"
#include "p2p/constants.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/hooks.hpp"
#include "p2p/quic_mem.hpp"
#include "p2p/quic_tls.hpp"

namespace lumora::p2p::detail {
namespace {

// Shared by all connections of the process; atomic, so that two made at once on different threads
// get different ids.
std::atomic<std::uint64_t> next_stable_id{1};

// The TLS side holds only a reference to the Conn, and this finds the ngtcp2 connection through it
// at each use. The Conn must therefore stay at one address for as long as its session lives.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->quic();
}

}  // namespace

// `len` must fit ngtcp2's fixed id array (NGTCP2_MAX_CIDLEN bytes).
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

// The raw bytes serve as the key. They may include zeros, so the length is passed explicitly.
std::string cid_key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

std::exception_ptr conn_error(const CloseReason& r) {
  return std::make_exception_ptr(ConnectionError(r));
}

std::string describe(const NetPath& p) {
  auto sa = reinterpret_cast<const sockaddr*>(&p.remote);
  if (is_relay_address(sa)) return "relay";
  auto ep = p.remote_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Only the plain fields are set here. init_client or init_server must follow once a shared_ptr
// owns the object, since both call shared_from_this(). A dialled connection starts out admitted,
// an incoming one does not.
Conn::Conn(EndpointCore& e, bool server)
    : ep(&e),
      strand(e.strand),
      server_(server),
      admitted_(!server),
      timer_(strand),
      linger_(strand) {
  count_connection(1);
  stable_id = next_stable_id.fetch_add(1);
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

Conn::~Conn() {
  count_connection(-1);
  // After end() both handles are already null; this covers a connection dropped without it, for
  // instance when an init function threw halfway.
  if (qc_ != nullptr) ngtcp2_conn_del(qc_);
  drop_tls();
}

// Can be called repeatedly: the null check keeps the session count from being lowered twice.
void Conn::drop_tls() {
  if (tls_ == nullptr) return;
  gnutls_deinit(tls_);
  tls_ = nullptr;
  count_tls_session(-1);
}

// Fills the settings and transport parameters that both sides share. It runs before the ngtcp2
// connection exists, and init_server adds its own parameters afterwards.
void Conn::setup_common(const NetPath& path, std::size_t payload, ngtcp2_settings& settings,
                        ngtcp2_transport_params& params) {
  const auto& o = ep->options;
  payload_ = payload;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the now_ns() passed to every later ngtcp2 call.
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = payload;
  if (payload > 1452) {
    // Loopback: the interface carries 64 KiB datagrams, nothing to discover.
    settings.no_pmtud = 1;
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  // Ceilings for ngtcp2's automatic window growth: a window that starts at 1 MiB may reach 16 MiB.
  settings.max_stream_window = o.stream_receive_window * 16;
  settings.max_window = o.connection_receive_window * 16;
  settings.handshake_timeout =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(o.handshake_timeout).count());
  ngtcp2_transport_params_default(&params);
  // A dialled peer is one we chose; an incoming one may send only what a first request
  // needs until a protocol handler admits it.
  const bool small = server_ && !admitted();
  // An option set below the unadmitted limit still wins, so the limit can only shrink a window.
  stream_window_ = small ? std::min(o.stream_receive_window, limits::unadmitted_stream_window)
                         : o.stream_receive_window;
  // Streams that we open get the full window even before admission, as the peer cannot create
  // those by itself.
  params.initial_max_stream_data_bidi_local = o.stream_receive_window;
  initial_window_ = stream_window_;
  params.initial_max_stream_data_bidi_remote = stream_window_;
  // With no window here and no stream credit below, the peer cannot open unidirectional streams.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data =
      small ? std::min(o.connection_receive_window, limits::unadmitted_connection_window)
            : o.connection_receive_window;
  params.initial_max_streams_bidi = o.max_concurrent_bidi_streams;
  peer_bidi_credit_ = o.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(o.idle_timeout).count());
  // How many of the peer's connection ids we are willing to store; spare ones are needed to change
  // paths.
  params.active_connection_id_limit = 4;
  path_info_.relayed = is_relay_address(reinterpret_cast<const sockaddr*>(&path.remote));
  path_info_.remote = describe(path);
  // initial_path_ answers current_path() when there is no ngtcp2 connection; info_path_ is what
  // update_path_info() compares against to notice a change.
  initial_path_ = path;
  info_path_ = path;
}

void Conn::init_client(const NodeId& exp, const std::string& a, const NetPath& path,
                       std::size_t payload) {
  expected = exp;
  remote = exp;
  alpn = a;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(path, payload, settings, params);
  // A made-up destination id for the first packets; the server replaces it with one of its own
  // choosing. QUIC asks for at least 8 unpredictable bytes here.
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(limits::cid_len);
  auto cb = make_callbacks(false);
  auto p = path.view();
  int rv = ngtcp2_conn_client_new(&qc_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, quic_mem(), this);
  if (rv != 0) throw core::Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  tls_ = ep->new_session(*this, &alpn);
  count_tls_session(1);
  // ngtcp2 drives the handshake through this handle, so it must be set before the first packet is
  // written or read.
  ngtcp2_conn_set_tls_native_handle(qc_, tls_);
  // Zero leaves keep-alive off, and a silent connection then ends at the idle timeout.
  if (ep->options.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        qc_, static_cast<std::uint64_t>(std::chrono::nanoseconds(ep->options.keep_alive).count()));
  }
  // The peer addresses its packets to this id, so the endpoint needs it to find the connection.
  ep->add_cid(scid, shared_from_this());
}

void Conn::init_server(const ngtcp2_pkt_hd& hd, const NetPath& path, std::size_t payload,
                       const ngtcp2_cid* original_dcid) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(path, payload, settings, params);
  if (original_dcid != nullptr) {
    // The client came back with our Retry token: it dials the id our Retry gave it.
    params.original_dcid = *original_dcid;
    // The client compares both ids with what it saw during the exchange and gives up the handshake
    // if either differs.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid = random_cid(limits::cid_len);
  params.stateless_reset_token_present = 1;
  // Derived from the endpoint's secret and the id alone, so the same token can be computed again
  // later without any stored connection state.
  ngtcp2_crypto_generate_stateless_reset_token(
      params.stateless_reset_token, ep->reset_secret.data(), ep->reset_secret.size(), &scid);
  auto cb = make_callbacks(true);
  auto p = path.view();
  // The client's source id becomes the destination of our packets, and `scid` is the id we give
  // ourselves.
  int rv = ngtcp2_conn_server_new(&qc_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                  quic_mem(), this);
  if (rv != 0) throw core::Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  tls_ = ep->new_session(*this, nullptr);
  count_tls_session(1);
  ngtcp2_conn_set_tls_native_handle(qc_, tls_);
  if (ep->options.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        qc_, static_cast<std::uint64_t>(std::chrono::nanoseconds(ep->options.keep_alive).count()));
  }
  auto self = shared_from_this();
  // Both ids lead here: the client keeps using the one it invented until it has seen ours, and its
  // first flight may span several packets.
  ep->add_cid(hd.dcid, self);
  ep->add_cid(scid, self);
}

// ---- receiving -------------------------------------------------------------------------

void Conn::on_packet(const NetPath& path, std::span<const std::uint8_t> pkt) {
  if (qc_ == nullptr) return;
  if (state_ == State::closing) {
    // Late packets get our CONNECTION_CLOSE again, at most once per PTO.
    auto now = now_ns();
    if (!close_packet_.empty() && now - close_sent_at_ > ngtcp2_conn_get_pto(qc_)) {
      close_sent_at_ = now;
      ep->send(close_path_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
    return;
  }
  // In the draining and closed states a packet is dropped without an answer.
  if (state_ != State::handshaking && state_ != State::open) return;
  auto p = path.view();
  ngtcp2_pkt_info pi{};
  // The callbacks further down run inside this call, so state_ may be different when it returns.
  int rv = ngtcp2_conn_read_pkt(qc_, &p, &pi, pkt.data(), pkt.size(), now_ns());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  if (tls_ != nullptr && state_ == State::open) release_tls();
  if (!stalled_.empty()) {
    // Any packet may have raised the peer's flow-control limits, so every stalled stream gets
    // another try. The list is moved out first, so that a stream which stalls again is not added
    // to the one being walked.
    auto stalled = std::move(stalled_);
    stalled_.clear();
    for (auto& st : stalled) {
      if (!st->flow_blocked || st->writer.empty() || st->closed) continue;
      st->flow_blocked = false;
      enqueue(st);
    }
  }
}

// The handshake is over (and confirmed, on the client): the session's state, some 14 KiB,
// is of no more use. Packet keys, key updates and retransmitted handshake data live in
// ngtcp2. Not called inside read_pkt, where GnuTLS may still be on the stack.
void Conn::release_tls() {
  // Detached before the session is freed, so ngtcp2 is not left with a dangling handle.
  ngtcp2_conn_set_tls_native_handle(qc_, nullptr);
  drop_tls();
}

// Decides how a failed ngtcp2 call ends the connection. If the peer closed, we only linger;
// timeouts and dropped connections are destroyed without a packet; the remaining errors go through
// close_local, which tells the peer.
void Conn::handle_error(int rv) {
  using O = CloseReason::Origin;
  using K = CloseReason::Kind;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(qc_, &ce);
      CloseReason r;
      r.origin = O::remote;
      r.kind = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? K::application
                                                                              : K::transport;
      r.code = ce.error_code;
      r.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
      // An earlier reason is kept, so the waiters below are failed with the recorded one, not with
      // `r`.
      record(r);
      state_ = State::draining;
      fail_pending(*close_reason());
      start_linger();
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      destroy(CloseReason{O::local, K::timed_out, 0, "idle timeout"});
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      destroy(CloseReason{O::local, K::timed_out, 0, "handshake timed out"});
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      destroy(CloseReason{O::local, K::transport, 0, ngtcp2_strerror(rv)});
      return;
    case NGTCP2_ERR_CRYPTO: {
      // QUIC reports a TLS alert as 0x100 plus its number: alert 120 becomes code 0x178. A refused
      // key is checked first, because verify_peer knows more than the alert says.
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(qc_);
      std::string why = peer_key_refused ? "peer key does not match the dialled node id"
                        : alert == 120
                            ? "no application protocol"
                            : "TLS handshake failed (alert " + std::to_string(alert) + ")";
      CloseReason r{O::local, K::transport, 0x100u + alert, why};
      record(r);
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
      close_local(r, false);
      return;
    }
    default: {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
      close_local(CloseReason{O::local, K::transport, ce.error_code, ngtcp2_strerror(rv)}, false);
      return;
    }
  }
}

void Conn::record(const CloseReason& r) {
  std::lock_guard lock(info_mu_);
  // The first reason wins. Closing often sets off further errors, and these must not hide the
  // cause.
  if (!reason_) reason_ = r;
}

std::optional<CloseReason> Conn::close_reason() const {
  std::lock_guard lock(info_mu_);
  return reason_;
}

PathInfo Conn::path_info() const {
  std::lock_guard lock(info_mu_);
  return path_info_;
}

void Conn::close_local(CloseReason r, bool application) {
  // Only a live connection can be closed, so a second call has no effect.
  if (state_ != State::handshaking && state_ != State::open) return;
  // Failing the waiters or leaving the endpoint's tables may drop the last other reference; this
  // one keeps the object alive until the function returns.
  auto self = shared_from_this();
  record(r);
  auto recorded = *close_reason();
  if (qc_ != nullptr) {
    ngtcp2_connection_close_error ce;
    if (application) {
      ngtcp2_connection_close_error_set_application_error(
          &ce, r.code, reinterpret_cast<const std::uint8_t*>(r.reason.data()), r.reason.size());
    } else if (r.code >= 0x100 && r.code < 0x200) {
      // The reverse of the mapping in handle_error: 0x178 goes out as alert 120.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ce, static_cast<std::uint8_t>(r.code - 0x100), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error(&ce, r.code, nullptr, 0);
    }
    flush_batch();
    close_packet_.resize(std::max<std::size_t>(payload_, 1500));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(qc_, &ps.path, &pi, close_packet_.data(),
                                                close_packet_.size(), &ce, now_ns());
    if (n > 0) {
      // Cut to the size written and kept, because on_packet sends the same bytes again when late
      // packets arrive.
      close_packet_.resize(static_cast<std::size_t>(n));
      close_path_ = NetPath::from(ps.path);
      close_sent_at_ = now_ns();
      ep->send(close_path_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    } else {
      close_packet_.clear();
    }
  }
  state_ = State::closing;
  fail_pending(recorded);
  // Without a packet to repeat, or with the endpoint closed, lingering has no purpose.
  if (close_packet_.empty() || ep->closed) {
    destroy(std::nullopt);
  } else {
    start_linger();
  }
}

void Conn::start_linger() {
  timer_.cancel();
  // Means that no wait is armed. A timer handler already queued no longer matches this value and
  // does nothing.
  armed_ = UINT64_MAX;
  auto pto = qc_ != nullptr ? ngtcp2_conn_get_pto(qc_) : 0;
  // Three PTOs, the time QUIC gives late packets to arrive: with a PTO of 100 ms, 300 ms. Setting
  // the expiry also cancels a wait that release_user left on the same timer.
  linger_.expires_after(std::chrono::nanoseconds(3 * pto));
  linger_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->destroy(std::nullopt);
  });
}

// Ends the connection and takes it out of the endpoint. `self` keeps it alive while the endpoint
// lets go of its references.
void Conn::destroy(std::optional<CloseReason> reason) {
  if (state_ == State::closed) return;
  auto self = shared_from_this();
  end(std::move(reason));
  ep->forget(self);
}

// Like destroy(), but does not call the endpoint's forget().
void Conn::detach() {
  end(std::nullopt);
}

// The one place where a connection becomes closed. It can be entered repeatedly, and a connection
// that ends without any recorded reason is given "endpoint closed".
void Conn::end(std::optional<CloseReason> reason) {
  if (state_ == State::closed) return;
  if (reason) record(*reason);
  auto r = close_reason();
  if (!r) {
    record(CloseReason{CloseReason::Origin::local, CloseReason::Kind::endpoint, close_code::normal,
                       std::string(close_reason::endpoint_closed)});
    r = close_reason();
  }
  // Set before the waiters are failed, so code that runs because of them already finds the
  // connection closed.
  state_ = State::closed;
  fail_pending(*r);
  timer_.cancel();
  linger_.cancel();
  for (auto& s : streams_) {
    // A stream object can outlive this map through other references, so it is told that its
    // connection is gone.
    s.second->closed = true;
    serve_acked(*s.second);
  }
  streams_.clear();
  sendq_.clear();
  stalled_.clear();
  incoming_.clear();
  if (qc_ != nullptr) {
    ngtcp2_conn_del(qc_);
    // Nulled at once, since most methods take a null qc_ to mean that the connection has ended.
    qc_ = nullptr;
  }
  drop_tls();
}

// Turns a C++ exception into an error code, as it must not unwind through ngtcp2's C frames. The
// code comes back from the ngtcp2 call that ran the callback, and handle_error then closes the
// connection.
int Conn::callback_failed(const char* callback, std::exception_ptr error) {
  std::string why = core::chain(error);
  core::log::get("lumora_p2p")
      ->warn("{} : erreur interne dans {} : {}", remote.short_id(), callback, why);
  // Recorded first, so that the close ngtcp2's failure leads to keeps this reason.
  record(CloseReason{CloseReason::Origin::local, CloseReason::Kind::transport,
                     NGTCP2_INTERNAL_ERROR,
                     fmt::format("{} in {}: {}", close_reason::internal_error, callback, why)});
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

// Waits to connect, open, accept, read or write fail with `r`. Those waiting for the close, or for
// acknowledgements, complete without an error.
void Conn::fail_pending(const CloseReason& r) {
  auto e = conn_error(r);
  connect_waiter_.fail_all(e);
  openers_.fail_all(e);
  acceptors_.fail_all(e);
  while (!closed_waiters_.empty()) closed_waiters_.complete_front(nullptr);
  for (auto& [id, s] : streams_) {
    // A reader keeps what already arrived; only one waiting for more fails.
    s->reader.fail_all(e);
    s->writer.fail_all(e);
    while (!s->acked.empty()) s->acked.complete_front(nullptr);
  }
}

void Conn::update_path_info() {
  if (qc_ == nullptr) return;
  auto cur = NetPath::from(*ngtcp2_conn_get_path(qc_));
  // Called after events that may or may not have moved the connection; only a real change counts
  // as a migration.
  if (cur == info_path_) return;
  info_path_ = cur;
  std::lock_guard lock(info_mu_);
  ++path_info_.migrations;
  path_info_.relayed = is_relay_address(reinterpret_cast<const sockaddr*>(&cur.remote));
  path_info_.remote = describe(cur);
}

// The timer is only moved earlier. A deadline that moves later (as the loss timer does with
// every acknowledgement) keeps the wait already armed; when that fires before anything is
// due it sleeps again until the real deadline. Cancelling and re-arming on every write pass
// would cost a wake-up of another thread each time.
void Conn::arm_timer() {
  if (qc_ == nullptr || (state_ != State::handshaking && state_ != State::open)) return;
  auto e = ngtcp2_conn_get_expiry(qc_);
  // ngtcp2 returns UINT64_MAX when nothing is scheduled. With a wait armed for 50, an expiry of 80
  // changes nothing, while 30 replaces the wait.
  if (e == UINT64_MAX || e >= armed_) return;
  armed_ = e;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(e)));
  timer_.async_wait([w = weak_from_this(), e](boost::system::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    // Cancelling cannot recall a handler that is already queued, and that one arrives without an
    // error; its stale `e` gives it away.
    if (c && c->armed_ == e) c->on_timer();
  });
}

void Conn::on_timer() {
  // Cleared first: arm_timer ignores any deadline at or after armed_, so the old value would block
  // every later one.
  armed_ = UINT64_MAX;
  if (qc_ == nullptr || (state_ != State::handshaking && state_ != State::open)) return;
  const auto now = now_ns();
  if (ngtcp2_conn_get_expiry(qc_) > now) {
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(qc_, now);
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Handling the expiry only updates ngtcp2's state; probes and retransmissions leave when packets
  // are written.
  flush();
}

// ---- ngtcp2 callbacks ------------------------------------------------------------------

int Conn::verify_peer(gnutls_session_t session) {
  auto id = peer_node_id(session);
  if (!id) return -1;
  // Only init_client sets `expected`. A server takes any peer that has a valid node id and learns
  // the id here.
  if (expected && *id != *expected) {
    peer_key_refused = true;
    return -1;
  }
  remote = *id;
  return 0;
}

int Conn::on_handshake_completed() {
  // Read now, because the TLS session is freed soon after the handshake.
  alpn = selected_alpn(tls_);
  // For a server, completion also confirms the handshake. A client stays in the handshaking state
  // until on_handshake_confirmed, when the server has confirmed it too.
  if (server_) {
    state_ = State::open;
    ep->on_handshake_done(shared_from_this());
  }
  return 0;
}

int Conn::on_handshake_confirmed() {
  if (server_) return 0;
  state_ = State::open;
  ep->on_handshake_done(shared_from_this());
  return 0;
}

int Conn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  *cid = random_cid(len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Registered before the peer can learn of the id, so the first packet that uses it finds this
  // connection.
  ep->add_cid(*cid, shared_from_this());
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(*cid);
  // The id is kept in two places, our own list and the endpoint's table, and has to leave both.
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
  ep->remove_cid(key);
  return 0;
}

int Conn::on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  auto np = NetPath::from(*path);
  core::log::get("lumora_p2p")
      ->debug("{} : validation du chemin {} : {}", remote.short_id(), describe(np),
              res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? "réussie" : "échouée");
  // Reads the path ngtcp2 now uses, whatever the result was, so a failed probe that leaves the
  // path as it is changes nothing.
  update_path_info();
  return 0;
}

void Conn::migrate_to(const NetPath& path, bool validate) {
  // In QUIC only the client may migrate, and only after the handshake is confirmed.
  if (qc_ == nullptr || state_ != State::open || server_) return;
  auto p = path.view();
  // With `validate` the new path is probed first and used once it answers; otherwise traffic
  // switches at once and validation runs alongside.
  int rv = validate ? ngtcp2_conn_initiate_migration(qc_, &p, now_ns())
                    : ngtcp2_conn_initiate_immediate_migration(qc_, &p, now_ns());
  if (rv != 0) {
    core::log::get("lumora_p2p")
        ->debug("{} : migration vers {} impossible : {}", remote.short_id(), describe(path),
                ngtcp2_strerror(rv));
    return;
  }
  flush();
}

int Conn::initiate_key_update() {
  if (qc_ == nullptr || state_ != State::open) return NGTCP2_ERR_INVALID_STATE;
  // ngtcp2 can refuse, for example while an earlier update is still unconfirmed; the caller gets
  // that code.
  int rv = ngtcp2_conn_initiate_key_update(qc_, now_ns());
  if (rv == 0) flush();
  return rv;
}

NetPath Conn::current_path() const {
  if (qc_ == nullptr) return initial_path_;
  return NetPath::from(*ngtcp2_conn_get_path(qc_));
}

void Conn::start_connect(core::WaiterQueue<std::shared_ptr<Connection>>::Op op) {
  // The waiter is queued before flush() sends the first packet, so a failure there reaches it.
  // Cancelling closes the connection only if the waiter was still queued; once the connect has
  // finished, a late cancel does nothing.
  connect_waiter_.push(std::move(op), [w = weak_from_this()](core::CancelKey* key) {
    auto c = w.lock();
    if (c && c->connect_waiter_.cancel(key)) {
      c->close_local(CloseReason{CloseReason::Origin::local, CloseReason::Kind::application, 0,
                                 std::string(close_reason::connect_cancelled)},
                     true);
    }
  });
  flush();
}

void Conn::start_closed(core::WaiterQueue<>::Op op) {
  // Already closing or closed: completes at once, as no later event would wake it.
  if (!usable()) {
    core::WaiterQueue<>::finish(std::move(op), nullptr);
  } else {
    closed_waiters_.push(std::move(op),
                         core::canceller(shared_from_this(), &Conn::closed_waiters_));
  }
}

// Starts a graceful close: data already written gets time to be acknowledged, and the connection
// then closes with code 0.
void Conn::release_user() {
  if (!usable()) return;
  graceful_ = true;
  auto pto = qc_ != nullptr ? ngtcp2_conn_get_pto(qc_) : 0;
  // The upper limit for that wait, at least two seconds: a PTO of 100 ms gives 2 s, a PTO of 1 s
  // gives 3 s.
  linger_.expires_after(std::max(std::chrono::nanoseconds(3 * pto),
                                 std::chrono::nanoseconds(std::chrono::seconds(2))));
  linger_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      c->close_local(CloseReason{CloseReason::Origin::local, CloseReason::Kind::application, 0, ""},
                     true);
    }
  });
  maybe_finish_graceful();
}

void Conn::maybe_finish_graceful() {
  if (!usable()) return;
  for (const auto& [id, s] : streams_) {
    // The send buffer holds bytes until they are acknowledged, so a non-empty one means the peer
    // may still lack data. Streams that were reset or stopped no longer deliver theirs and are not
    // waited for.
    if (!s->reset_sent && !s->stopped_code && s->send.size() > 0) return;
  }
  linger_.cancel();
  // Deferred: this may run inside an ngtcp2 callback, where no packet may be written.
  asio::post(strand, [self = shared_from_this()] {
    self->close_local(
        CloseReason{CloseReason::Origin::local, CloseReason::Kind::application, 0, ""}, true);
  });
}

}  // namespace lumora::p2p::detail

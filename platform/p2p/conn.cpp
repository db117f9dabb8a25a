// The QUIC connection core: ngtcp2 and GnuTLS state, stream buffers, the write loop and
// the one expiry timer. Runs on its endpoint's strand only.
#include <sodium.h>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log.hpp"
#include "p2p/detail.hpp"
#include "p2p/quic_tls.hpp"

namespace lumora::p2p::detail {
namespace {

constexpr std::size_t cid_len = 16;
constexpr std::size_t tx_capacity = 65000;
constexpr std::size_t max_segments = 64;
constexpr int packets_per_pass = 512;

std::atomic<std::uint64_t> next_stable_id{1};

Conn* self_of(void* ud) {
  return static_cast<Conn*>(ud);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->quic();
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
    return self_of(ud)->on_handshake_completed();
  };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
    return self_of(ud)->on_handshake_confirmed();
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
    return self_of(ud)->on_stream_data(flags, id, std::span(data, len), sud);
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off,
                                   std::uint64_t len, void* ud,
                                   void* sud) { return self_of(ud)->on_acked(id, off, len, sud); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
    return self_of(ud)->on_stream_open(id);
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* ud,
                       void* sud) { return self_of(ud)->on_stream_close(flags, id, code, sud); };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void* sud) { return self_of(ud)->on_stream_reset(id, code, sud); };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud,
                              void* sud) { return self_of(ud)->on_stop_sending(id, code, sud); };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud,
                                 void* sud) { return self_of(ud)->on_extend_stream_data(id, sud); };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    self_of(ud)->schedule_flush();
    return 0;
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                void* ud) { return self_of(ud)->on_new_cid(cid, token, len); };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self_of(ud)->on_remove_cid(cid);
  };
  cb.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                          ngtcp2_path_validation_result res,
                          void* ud) { return self_of(ud)->on_path_validation(path, res); };
  return cb;
}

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

}  // namespace

Conn::Conn(std::shared_ptr<EndpointCore> e, bool server)
    : ep(std::move(e)),
      strand(ep->strand),
      server_(server),
      timer_(strand),
      linger_(strand),
      tx_(std::make_unique_for_overwrite<std::uint8_t[]>(tx_capacity)) {
  stable_id = next_stable_id.fetch_add(1);
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

Conn::~Conn() {
  if (qc_ != nullptr) ngtcp2_conn_del(qc_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

void Conn::setup_common(const NetPath& path, std::size_t payload, ngtcp2_settings& settings,
                        ngtcp2_transport_params& params) {
  const auto& o = ep->options;
  payload_ = payload;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = payload;
  if (payload > 1452) {
    // Loopback: the interface carries 64 KiB datagrams, nothing to discover.
    settings.no_pmtud = 1;
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  settings.max_stream_window = o.stream_receive_window * 16;
  settings.max_window = o.connection_receive_window * 16;
  settings.handshake_timeout =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(o.handshake_timeout).count());
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = o.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = o.connection_receive_window;
  params.initial_max_streams_bidi = o.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(o.idle_timeout).count());
  params.active_connection_id_limit = 4;
  path_info_.relayed = is_relay_address(reinterpret_cast<const sockaddr*>(&path.remote));
  path_info_.remote = describe(path);
  tx_path_ = path;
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
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(cid_len);
  auto cb = callbacks(false);
  auto p = path.view();
  int rv = ngtcp2_conn_client_new(&qc_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) throw core::Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  tls_ = ep->new_session(*this, &alpn);
  ngtcp2_conn_set_tls_native_handle(qc_, tls_);
  if (ep->options.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        qc_, static_cast<std::uint64_t>(std::chrono::nanoseconds(ep->options.keep_alive).count()));
  }
  ep->add_cid(scid, shared_from_this());
}

void Conn::init_server(const ngtcp2_pkt_hd& hd, const NetPath& path, std::size_t payload) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(path, payload, settings, params);
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid = random_cid(cid_len);
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(
      params.stateless_reset_token, ep->reset_secret.data(), ep->reset_secret.size(), &scid);
  auto cb = callbacks(true);
  auto p = path.view();
  int rv = ngtcp2_conn_server_new(&qc_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) throw core::Error(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  tls_ = ep->new_session(*this, nullptr);
  ngtcp2_conn_set_tls_native_handle(qc_, tls_);
  if (ep->options.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        qc_, static_cast<std::uint64_t>(std::chrono::nanoseconds(ep->options.keep_alive).count()));
  }
  auto self = shared_from_this();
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
  if (state_ != State::handshaking && state_ != State::open) return;
  auto p = path.view();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(qc_, &p, &pi, pkt.data(), pkt.size(), now_ns());
  if (rv != 0) handle_error(rv);
}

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
  if (state_ != State::handshaking && state_ != State::open) return;
  auto self = shared_from_this();
  record(r);
  auto recorded = *close_reason();
  if (qc_ != nullptr) {
    ngtcp2_connection_close_error ce;
    if (application) {
      ngtcp2_connection_close_error_set_application_error(
          &ce, r.code, reinterpret_cast<const std::uint8_t*>(r.reason.data()), r.reason.size());
    } else if (r.code >= 0x100 && r.code < 0x200) {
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
  if (close_packet_.empty() || ep->closed) {
    destroy(std::nullopt);
  } else {
    start_linger();
  }
}

void Conn::start_linger() {
  timer_.cancel();
  armed_ = UINT64_MAX;
  auto pto = qc_ != nullptr ? ngtcp2_conn_get_pto(qc_) : 0;
  linger_.expires_after(std::chrono::nanoseconds(3 * pto));
  linger_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->destroy(std::nullopt);
  });
}

void Conn::destroy(std::optional<CloseReason> reason) {
  if (state_ == State::closed) return;
  auto self = shared_from_this();
  if (reason) record(*reason);
  auto r = close_reason();
  if (!r) {
    record(
        CloseReason{CloseReason::Origin::local, CloseReason::Kind::endpoint, 0, "endpoint closed"});
    r = close_reason();
  }
  state_ = State::closed;
  fail_pending(*r);
  timer_.cancel();
  linger_.cancel();
  ep->forget(self);
  for (auto& s : streams_) s.second->closed = true;
  streams_.clear();
  sendq_.clear();
  incoming_.clear();
  if (qc_ != nullptr) {
    ngtcp2_conn_del(qc_);
    qc_ = nullptr;
  }
  if (tls_ != nullptr) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
}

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
  }
}

// ---- sending ---------------------------------------------------------------------------

void Conn::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::post(strand, [self = shared_from_this()] { self->flush(); });
}

bool Conn::flush_batch() {
  if (tx_count_ == 0) return !ep->tx_blocked();
  ep->send(tx_path_, tx_.get(), tx_len_, tx_seg_);
  tx_len_ = 0;
  tx_count_ = 0;
  return !ep->tx_blocked();
}

void Conn::enqueue(const std::shared_ptr<StreamState>& s) {
  if (s->in_sendq || !s->has_unsent()) return;
  s->in_sendq = true;
  sendq_.push_back(s);
}

void Conn::retry_openers() {
  while (!openers_.empty() && qc_ != nullptr) {
    std::int64_t id;
    if (ngtcp2_conn_open_bidi_stream(qc_, &id, nullptr) != 0) return;
    auto s = std::make_shared<StreamState>();
    s->id = id;
    streams_[id] = s;
    openers_.complete_front(nullptr, s);
  }
}

void Conn::flush() {
  flush_scheduled_ = false;
  if (qc_ == nullptr || (state_ != State::handshaking && state_ != State::open)) return;
  auto self = shared_from_this();
  if (!flush_batch()) {
    ep->wait_writable(self);
    return;
  }
  retry_openers();
  update_path_info();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ns();
  const std::size_t max = ngtcp2_conn_get_path_max_tx_udp_payload_size(qc_);
  int packets = 0;
  for (;;) {
    if (tx_len_ + max > tx_capacity || tx_count_ >= max_segments) {
      if (!flush_batch()) {
        ep->wait_writable(self);
        break;
      }
    }
    std::shared_ptr<StreamState> s;
    while (!sendq_.empty()) {
      auto& f = sendq_.front();
      if (!f->has_unsent() || f->flow_blocked || f->closed || f->stopped_code) {
        f->in_sendq = false;
        sendq_.pop_front();
        continue;
      }
      if (f->sent < f->send.end() && ngtcp2_conn_get_max_data_left(qc_) == 0) break;
      s = f;
      break;
    }
    ngtcp2_vec vec[16];
    std::size_t vcnt = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      vcnt = s->send.iov(s->sent, vec, 16);
      sid = s->id;
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < vcnt; ++i) total += vec[i].len;
      if (s->fin_requested && s->sent + total == s->send.end())
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    std::uint8_t* dst = tx_.get() + tx_len_;
    auto n = ngtcp2_conn_writev_stream(qc_, &ps.path, &pi, dst, max, &datalen, flags, sid, vec,
                                       vcnt, ts);
    auto account = [&] {
      if (!s || datalen < 0) return;
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send.end()) s->fin_sent = true;
      // Round robin, so that one bulk stream does not starve the others.
      sendq_.pop_front();
      if (s->has_unsent()) {
        sendq_.push_back(s);
      } else {
        s->in_sendq = false;
      }
    };
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->flow_blocked = true;
          s->in_sendq = false;
          sendq_.pop_front();
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->in_sendq = false;
          sendq_.pop_front();
          // Neither finished nor reset by us: the peer stopped reading. ngtcp2 0.12 does not
          // tell its code before the stream closes, which may replace this 0.
          if (!s->fin_sent && !s->reset_sent && !s->stopped_code) {
            s->stopped_code = 0;
            s->send.clear();
            serve_writer(*s);
          }
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          account();
          continue;
        default:
          handle_error(static_cast<int>(n));
          return;
      }
    }
    account();
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    bool same_path = true;
    if (tx_count_ > 0) {
      ngtcp2_path batch_path = tx_path_.view();
      same_path = ngtcp2_path_eq(&ps.path, &batch_path);
    }
    // GSO: equal segments, only the last one shorter, one path per batch.
    if (tx_count_ > 0 && (!same_path || len > tx_seg_ || tx_len_ % tx_seg_ != 0)) {
      std::vector<std::uint8_t> pkt(dst, dst + len);
      bool ok = flush_batch();
      std::memcpy(tx_.get(), pkt.data(), len);
      tx_len_ = len;
      tx_count_ = 1;
      tx_seg_ = len;
      tx_path_ = NetPath::from(ps.path);
      if (!ok) {
        ep->wait_writable(self);
        break;
      }
    } else {
      if (tx_count_ == 0) {
        tx_seg_ = len;
        tx_path_ = NetPath::from(ps.path);
      }
      tx_len_ += len;
      ++tx_count_;
    }
    if (++packets >= packets_per_pass) {
      schedule_flush();
      break;
    }
  }
  if (!flush_batch()) ep->wait_writable(self);
  arm_timer();
}

void Conn::update_path_info() {
  if (qc_ == nullptr) return;
  auto cur = NetPath::from(*ngtcp2_conn_get_path(qc_));
  if (cur == info_path_) return;
  info_path_ = cur;
  std::lock_guard lock(info_mu_);
  ++path_info_.migrations;
  path_info_.relayed = is_relay_address(reinterpret_cast<const sockaddr*>(&cur.remote));
  path_info_.remote = describe(cur);
}

void Conn::arm_timer() {
  if (qc_ == nullptr || (state_ != State::handshaking && state_ != State::open)) return;
  auto e = ngtcp2_conn_get_expiry(qc_);
  if (e == armed_) return;
  armed_ = e;
  if (e == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(e)));
  timer_.async_wait([w = weak_from_this(), e](boost::system::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (c && c->armed_ == e) c->on_timer();
  });
}

void Conn::on_timer() {
  armed_ = UINT64_MAX;
  if (qc_ == nullptr || (state_ != State::handshaking && state_ != State::open)) return;
  int rv = ngtcp2_conn_handle_expiry(qc_, now_ns());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  flush();
}

// ---- ngtcp2 callbacks ------------------------------------------------------------------

int Conn::verify_peer(gnutls_session_t session) {
  auto id = peer_node_id(session);
  if (!id) return -1;
  if (expected && *id != *expected) {
    peer_key_refused = true;
    return -1;
  }
  remote = *id;
  return 0;
}

int Conn::on_handshake_completed() {
  alpn = selected_alpn(tls_);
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

int Conn::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  if (!acceptors_.empty()) {
    acceptors_.complete_front(nullptr, s);
  } else {
    incoming_.push_back(s);
  }
  return 0;
}

namespace {
void serve_reader(Conn& c, StreamState& s);
}

int Conn::on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data,
                         void*) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    ngtcp2_conn_extend_max_offset(qc_, data.size());
    return 0;
  }
  auto& s = *it->second;
  if (s.read_stopped) {
    ngtcp2_conn_extend_max_offset(qc_, data.size());
  } else {
    s.recv.append(data);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  serve_reader(*this, s);
  return 0;
}

void Conn::give_credit(StreamState& s, std::size_t n) {
  if (qc_ == nullptr || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(qc_, s.id, n);
  ngtcp2_conn_extend_max_offset(qc_, n);
}

namespace {

void serve_reader(Conn& c, StreamState& s) {
  if (s.reader.empty()) return;
  if (s.recv.size() > 0) {
    std::size_t n = s.recv.read(s.read_buf);
    c.give_credit(s, n);
    s.reader.complete_front(nullptr, n);
  } else if (s.fin_received) {
    s.reader.complete_front(nullptr, 0);
  } else if (s.reset_code) {
    s.reader.complete_front(
        std::make_exception_ptr(StreamError(StreamError::Kind::reset, *s.reset_code)), 0);
  } else if (s.read_stopped) {
    s.reader.complete_front(std::make_exception_ptr(core::Error("stream stopped")), 0);
  } else if (!c.usable()) {
    if (auto r = c.close_reason()) s.reader.complete_front(conn_error(*r), 0);
  }
}

}  // namespace

void Conn::serve_writer(StreamState& s) {
  if (s.writer.empty()) return;
  if (s.stopped_code) {
    s.writer.fail_all(
        std::make_exception_ptr(StreamError(StreamError::Kind::stopped, *s.stopped_code)));
  } else if (s.reset_sent) {
    s.writer.fail_all(std::make_exception_ptr(core::Error("stream reset")));
  } else if (!usable()) {
    if (auto r = close_reason()) s.writer.fail_all(conn_error(*r));
  } else if (s.send.size() <= ep->options.send_buffer) {
    while (!s.writer.empty()) s.writer.complete_front(nullptr);
  }
}

int Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len, void*) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->send.release_to(offset + len);
  serve_writer(*it->second);
  if (graceful_) maybe_finish_graceful();
  return 0;
}

int Conn::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code, void*) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    auto s = it->second;
    streams_.erase(it);
    s->closed = true;
    bool coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    if (coded && !s->fin_received && !s->reset_code) s->reset_code = code;
    if (coded && !s->fin_sent && !s->reset_sent && !s->stopped_code) s->stopped_code = code;
    s->send.clear();
    serve_reader(*this, *s);
    serve_writer(*s);
  }
  if (!ngtcp2_conn_is_local_stream(qc_, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(qc_, 1);
  }
  if (graceful_) maybe_finish_graceful();
  return 0;
}

int Conn::on_stream_reset(std::int64_t id, std::uint64_t code, void*) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = *it->second;
  s.reset_code = code;
  // What the reader never took still counts against the connection's credit.
  ngtcp2_conn_extend_max_offset(qc_, s.recv.size());
  s.recv.clear();
  serve_reader(*this, s);
  return 0;
}

// ngtcp2 calls this when *this* side stops reading a stream (our own shutdown of the read
// half), not when the peer sent STOP_SENDING: the send half stays ours to use. A peer's
// STOP_SENDING shows up as a shut send side on the next write, or in the stream's close.
int Conn::on_stop_sending(std::int64_t, std::uint64_t, void*) {
  return 0;
}

int Conn::on_extend_stream_data(std::int64_t id, void*) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->flow_blocked = false;
  enqueue(it->second);
  return 0;
}

int Conn::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  *cid = random_cid(len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ep->add_cid(*cid, shared_from_this());
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(*cid);
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
  ep->remove_cid(key);
  return 0;
}

int Conn::on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  auto np = NetPath::from(*path);
  core::log::get("lumora_p2p")
      ->debug("{} : validation du chemin {} : {}", remote.short_id(), describe(np),
              res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? "réussie" : "échouée");
  update_path_info();
  return 0;
}

void Conn::migrate_to(const NetPath& path, bool validate) {
  if (qc_ == nullptr || state_ != State::open || server_) return;
  auto p = path.view();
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

NetPath Conn::current_path() const {
  if (qc_ == nullptr) return tx_path_;
  return NetPath::from(*ngtcp2_conn_get_path(qc_));
}

// ---- user operations -------------------------------------------------------------------

namespace {
template <class W>
auto canceller(const std::shared_ptr<Conn>& c, W Conn::*member) {
  return [w = std::weak_ptr<Conn>(c), member](CancelKey* key) {
    if (auto c = w.lock()) ((*c).*member).cancel(key);
  };
}
template <class W>
auto stream_canceller(const std::shared_ptr<StreamState>& s, W StreamState::*member) {
  return [w = std::weak_ptr<StreamState>(s), member](CancelKey* key) {
    if (auto s = w.lock()) ((*s).*member).cancel(key);
  };
}
}  // namespace

void Conn::start_connect(Waiters<std::shared_ptr<Connection>>::Op op) {
  connect_waiter_.push(std::move(op), [w = weak_from_this()](CancelKey* key) {
    auto c = w.lock();
    if (c && c->connect_waiter_.cancel(key)) {
      c->close_local(CloseReason{CloseReason::Origin::local, CloseReason::Kind::application, 0,
                                 "connect cancelled"},
                     true);
    }
  });
  flush();
}

void Conn::start_open(Waiters<std::shared_ptr<StreamState>>::Op op) {
  if (!usable() || qc_ == nullptr) {
    Waiters<std::shared_ptr<StreamState>>::finish(std::move(op), conn_error(*close_reason()), {});
    return;
  }
  openers_.push(std::move(op), canceller(shared_from_this(), &Conn::openers_));
  retry_openers();
  schedule_flush();
}

void Conn::start_accept(Waiters<std::shared_ptr<StreamState>>::Op op) {
  if (!incoming_.empty()) {
    auto s = incoming_.front();
    incoming_.pop_front();
    Waiters<std::shared_ptr<StreamState>>::finish(std::move(op), nullptr, s);
  } else if (!usable()) {
    Waiters<std::shared_ptr<StreamState>>::finish(std::move(op), conn_error(*close_reason()), {});
  } else {
    acceptors_.push(std::move(op), canceller(shared_from_this(), &Conn::acceptors_));
  }
}

void Conn::start_closed(Waiters<>::Op op) {
  if (!usable()) {
    Waiters<>::finish(std::move(op), nullptr);
  } else {
    closed_waiters_.push(std::move(op), canceller(shared_from_this(), &Conn::closed_waiters_));
  }
}

void Conn::start_read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> buf,
                      Waiters<std::size_t>::Op op) {
  s->reader.push(std::move(op), stream_canceller(s, &StreamState::reader));
  s->read_buf = buf;
  serve_reader(*this, *s);
  schedule_flush();
}

void Conn::start_write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data,
                       Waiters<>::Op op) {
  std::exception_ptr err;
  if (!usable()) {
    err = conn_error(*close_reason());
  } else if (s->stopped_code) {
    err = std::make_exception_ptr(StreamError(StreamError::Kind::stopped, *s->stopped_code));
  } else if (s->reset_sent || s->fin_requested || s->closed) {
    err = std::make_exception_ptr(core::Error("stream already finished"));
  }
  if (err) {
    Waiters<>::finish(std::move(op), err);
    return;
  }
  s->send.append(data);
  enqueue(s);
  schedule_flush();
  s->writer.push(std::move(op), stream_canceller(s, &StreamState::writer));
  serve_writer(*s);
}

void Conn::start_finish(const std::shared_ptr<StreamState>& s, Waiters<>::Op op) {
  std::exception_ptr err;
  if (s->fin_requested) {
    // Finishing twice is harmless.
  } else if (!usable()) {
    err = conn_error(*close_reason());
  } else if (s->stopped_code) {
    err = std::make_exception_ptr(StreamError(StreamError::Kind::stopped, *s->stopped_code));
  } else if (s->reset_sent || s->closed) {
    err = std::make_exception_ptr(core::Error("stream already reset"));
  } else {
    s->fin_requested = true;
    enqueue(s);
    schedule_flush();
  }
  Waiters<>::finish(std::move(op), err);
}

void Conn::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (qc_ == nullptr || !usable() || s->closed || s->reset_sent || s->fin_sent) return;
  s->reset_sent = true;
  ngtcp2_conn_shutdown_stream_write(qc_, s->id, code);
  serve_writer(*s);
  schedule_flush();
}

void Conn::stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->read_stopped) return;
  s->read_stopped = true;
  if (qc_ != nullptr && usable() && !s->closed && !s->fin_received && !s->reset_code) {
    ngtcp2_conn_shutdown_stream_read(qc_, s->id, code);
    ngtcp2_conn_extend_max_offset(qc_, s->recv.size());
    schedule_flush();
  }
  s->recv.clear();
  serve_reader(*this, *s);
}

void Conn::release_user() {
  if (!usable()) return;
  graceful_ = true;
  auto pto = qc_ != nullptr ? ngtcp2_conn_get_pto(qc_) : 0;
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

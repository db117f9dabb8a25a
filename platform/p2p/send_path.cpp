// The send path: ngtcp2's write loop, gathered into GSO batches for the endpoint's socket.
#include <algorithm>

#include "p2p/constants.hpp"
#include "p2p/endpoint_core.hpp"

namespace lumora::p2p::detail {

void Conn::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::post(strand, [self = shared_from_this()] { self->flush(); });
}

// A user's operation runs as a handler of its own on the strand, never inside an ngtcp2
// call, so it writes at once: a posted flush would make the strand hand itself on to
// another thread of the pool after every write and read.
void Conn::flush_user_op() {
  flush();
}

bool Conn::flush_batch() {
  auto& tx = ep->tx;
  if (tx.empty()) return !ep->tx_blocked();
  ep->send(tx.path(), tx.data(), tx.size(), tx.segment());
  tx.clear();
  return !ep->tx_blocked();
}

// The packets go into the endpoint's batch buffer, which its connections share (they all
// run on its strand): a pass leaves it empty, so an idle connection holds no send buffer.
void Conn::flush() {
  flush_scheduled_ = false;
  if (qc_ == nullptr || (state_ != State::handshaking && state_ != State::open)) return;
  auto self = shared_from_this();
  auto& tx_ = ep->tx;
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
  std::size_t max = ngtcp2_conn_get_path_max_tx_udp_payload_size(qc_);
  // The handshake fits common-sized packets. Larger ones would make the peer grow its
  // decryption buffers to their size for the connection's whole life, idle or not.
  if (state_ == State::handshaking) max = std::min(max, limits::handshake_udp_payload);
  int packets = 0;
  for (;;) {
    if (tx_.full(max)) {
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
    std::uint8_t* dst = tx_.tail();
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
          if (!s->writer.empty()) stalled_.push_back(s);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->in_sendq = false;
          sendq_.pop_front();
          // Neither finished nor reset by us: the peer stopped reading. ngtcp2 0.12 does not
          // tell its code before the stream closes, which may replace this 0. The bytes stay
          // until the stream closes: a packet of this pass, or one awaiting its
          // acknowledgement, may still point into them.
          if (!s->fin_sent && !s->reset_sent && !s->stopped_code) {
            s->stopped_code = 0;
            serve_writer(*s);
          }
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          account();
          continue;
        default:
          // What this pass gathered goes with the connection.
          tx_.clear();
          handle_error(static_cast<int>(n));
          return;
      }
    }
    account();
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    auto path = NetPath::from(ps.path);
    if (!tx_.append(len, path)) {
      // The packet starts the next batch, once the current one is out.
      ep->send(tx_.path(), tx_.data(), tx_.size(), tx_.segment());
      bool ok = !ep->tx_blocked();
      tx_.restart(len, path);
      if (!ok) {
        ep->wait_writable(self);
        break;
      }
    }
    if (++packets >= limits::packets_per_pass) {
      schedule_flush();
      break;
    }
  }
  if (!flush_batch()) ep->wait_writable(self);
  arm_timer();
}

}  // namespace lumora::p2p::detail

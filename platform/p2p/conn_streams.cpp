// Stream operations of a connection: opening and accepting, reading with flow-control
// credit, writing with acknowledgement-bounded buffers, finish, reset and stop.
#include <algorithm>

#include "p2p/constants.hpp"

#include "p2p/endpoint_core.hpp"

namespace lumora::p2p::detail {
namespace {

void serve_reader(Conn& c, StreamState& s);

}  // namespace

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

// A closed stream of the peer's frees a slot, but a MAX_STREAMS frame per closed stream
// mostly left in a packet of its own: one more packet each way per request for a peer that
// asks one thing after another. The slots go back in batches instead, as soon as the peer
// has less than half of its limit left to open, so that it never waits while fewer than
// the limit are open, and never has more open than that.
void Conn::credit_peer_streams() {
  const std::uint64_t limit = ep->options.max_concurrent_bidi_streams;
  if (peer_bidi_withheld_ == 0 || qc_ == nullptr) return;
  const std::uint64_t left =
      peer_bidi_credit_ > peer_bidi_opened_ ? peer_bidi_credit_ - peer_bidi_opened_ : 0;
  if (2 * left >= limit) return;
  ngtcp2_conn_extend_max_streams_bidi(qc_, peer_bidi_withheld_);
  peer_bidi_credit_ += peer_bidi_withheld_;
  peer_bidi_withheld_ = 0;
}

int Conn::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  if (!ngtcp2_conn_is_local_stream(qc_, id)) {
    peer_bidi_opened_ = std::max(peer_bidi_opened_, static_cast<std::uint64_t>(id >> 2) + 1);
    credit_peer_streams();
  }
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  // Opened after admission under the small window of the transport parameters.
  if (!ngtcp2_conn_is_local_stream(qc_, id) && stream_window_ > initial_window_) {
    ngtcp2_conn_extend_max_stream_offset(qc_, id, stream_window_ - initial_window_);
  }
  if (!acceptors_.empty()) {
    acceptors_.complete_front(nullptr, s);
  } else {
    incoming_.push_back(s);
  }
  return 0;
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

void Conn::serve_acked(StreamState& s) {
  if (s.acked.empty()) return;
  if (s.send.size() == 0 || s.closed || s.reset_sent || s.stopped_code || !usable()) {
    while (!s.acked.empty()) s.acked.complete_front(nullptr);
  }
}

void Conn::admit() {
  if (admitted()) return;
  admitted_.store(true, std::memory_order_release);
  // A detached connection no longer knows its endpoint; a closing one is forgotten soon.
  if (qc_ == nullptr || !usable()) return;
  ep->on_admitted(shared_from_this());
  const auto& o = ep->options;
  const auto small = std::min(o.connection_receive_window, limits::unadmitted_connection_window);
  ngtcp2_conn_extend_max_offset(qc_, o.connection_receive_window - small);
  const auto before = stream_window_;
  stream_window_ = std::max(stream_window_, o.stream_receive_window);
  for (auto& [id, s] : streams_) {
    if (ngtcp2_conn_is_local_stream(qc_, id) || s->closed) continue;
    ngtcp2_conn_extend_max_stream_offset(qc_, id, stream_window_ - before);
  }
  flush_user_op();
}

std::size_t Conn::buffered() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->recv.size();
  return n;
}

std::size_t Conn::sending() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->send.size();
  return n;
}

int Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len, void*) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->send.release_to(offset + len);
  serve_writer(*it->second);
  serve_acked(*it->second);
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
    serve_acked(*s);
  }
  if (!ngtcp2_conn_is_local_stream(qc_, id) && ngtcp2_is_bidi_stream(id)) {
    peer_bidi_opened_ = std::max(peer_bidi_opened_, static_cast<std::uint64_t>(id >> 2) + 1);
    ++peer_bidi_withheld_;
    credit_peer_streams();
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

void Conn::start_open(core::WaiterQueue<std::shared_ptr<StreamState>>::Op op) {
  if (!usable() || qc_ == nullptr) {
    core::WaiterQueue<std::shared_ptr<StreamState>>::finish(std::move(op),
                                                            conn_error(*close_reason()), {});
    return;
  }
  openers_.push(std::move(op), core::canceller(shared_from_this(), &Conn::openers_));
  retry_openers();
  flush_user_op();
}

void Conn::start_accept(core::WaiterQueue<std::shared_ptr<StreamState>>::Op op) {
  if (!incoming_.empty()) {
    auto s = incoming_.front();
    incoming_.pop_front();
    core::WaiterQueue<std::shared_ptr<StreamState>>::finish(std::move(op), nullptr, s);
  } else if (!usable()) {
    core::WaiterQueue<std::shared_ptr<StreamState>>::finish(std::move(op),
                                                            conn_error(*close_reason()), {});
  } else {
    acceptors_.push(std::move(op), core::canceller(shared_from_this(), &Conn::acceptors_));
  }
}

void Conn::start_read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> buf,
                      core::WaiterQueue<std::size_t>::Op op) {
  s->reader.push(std::move(op), core::canceller(s, &StreamState::reader));
  s->read_buf = buf;
  serve_reader(*this, *s);
  flush_user_op();
}

void Conn::start_write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data,
                       core::WaiterQueue<>::Op op, bool fin) {
  std::exception_ptr err;
  if (!usable()) {
    err = conn_error(*close_reason());
  } else if (s->stopped_code) {
    err = std::make_exception_ptr(StreamError(StreamError::Kind::stopped, *s->stopped_code));
  } else if (s->reset_sent || s->fin_requested || s->closed) {
    err = std::make_exception_ptr(core::Error("stream already finished"));
  }
  if (err) {
    core::WaiterQueue<>::finish(std::move(op), err);
    return;
  }
  s->send.append(data);
  // The end goes with the last bytes, in their packet.
  if (fin) s->fin_requested = true;
  enqueue(s);
  flush_user_op();
  s->writer.push(std::move(op), core::canceller(s, &StreamState::writer));
  serve_writer(*s);
  if (!s->writer.empty() && s->flow_blocked) {
    // Parked out of credit: one more try learns whether the peer stopped reading, and
    // packets that come in try again.
    s->flow_blocked = false;
    enqueue(s);
    flush_user_op();
  }
}

void Conn::start_finish(const std::shared_ptr<StreamState>& s, core::WaiterQueue<>::Op op) {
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
    flush_user_op();
  }
  core::WaiterQueue<>::finish(std::move(op), err);
}

void Conn::start_acknowledged(const std::shared_ptr<StreamState>& s, core::WaiterQueue<>::Op op) {
  s->acked.push(std::move(op), core::canceller(s, &StreamState::acked));
  serve_acked(*s);
}

void Conn::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (qc_ == nullptr || !usable() || s->closed || s->reset_sent || s->fin_sent) return;
  s->reset_sent = true;
  ngtcp2_conn_shutdown_stream_write(qc_, s->id, code);
  serve_writer(*s);
  serve_acked(*s);
  flush_user_op();
}

void Conn::stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->read_stopped) return;
  s->read_stopped = true;
  if (qc_ != nullptr && usable() && !s->closed && !s->fin_received && !s->reset_code) {
    ngtcp2_conn_shutdown_stream_read(qc_, s->id, code);
    ngtcp2_conn_extend_max_offset(qc_, s->recv.size());
    flush_user_op();
  }
  s->recv.clear();
  serve_reader(*this, *s);
}

}  // namespace lumora::p2p::detail

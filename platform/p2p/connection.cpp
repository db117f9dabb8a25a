/*
 * Carries calls on the user's stream and connection handles over to the strand of the core behind
 * them. Operations that wait copy the core, and for streams the stream state, into a start
 * function that wait_on receives with the strand; reset, stop, close, admit and the destructors
 * post a lambda and return before it has taken effect. Stream handles share ownership of their
 * Connection, so its destructor, which releases the core, cannot run while a stream handle is
 * alive. Close reasons and peer stream errors also become messages and exceptions here.
 */
#include "p2p/connection.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "p2p/conn.hpp"

namespace lumora::p2p {

using detail::StreamState;
using StreamOp = core::WaiterQueue<std::shared_ptr<StreamState>>::Op;

std::string CloseReason::to_string() const {
  // The reason can be the peer's text, so it goes through escape_control before it joins a
  // message.
  std::string why = core::escape_control(reason);
  switch (kind) {
    case Kind::application: {
      // With origin local, code 0 and no reason this gives "closed locally: code 0"; the brackets
      // appear only when there is a reason.
      std::string s = fmt::format(
          "{}: code {}", origin == Origin::remote ? "closed by peer" : "closed locally", code);
      if (!why.empty()) s += " (" + why + ")";
      return s;
    }
    case Kind::transport:
      // The peer's errors lead with the code in hex, so 376 reads 0x178; ours lead with the
      // reason, or "protocol error" when it is empty.
      if (origin == Origin::remote) {
        return fmt::format("connection refused by peer: transport error {:#x}{}", code,
                           why.empty() ? "" : " (" + why + ")");
      }
      return fmt::format("connection failed: {} (transport error {:#x})",
                         why.empty() ? "protocol error" : why, code);
    case Kind::timed_out:
      return "connection timed out" + (why.empty() ? std::string() : " (" + why + ")");
    case Kind::endpoint:
      return "endpoint closed";
  }
  // Reached only when kind holds none of the four enumerators, since each case returns.
  return "connection closed";
}

// The base is initialised before reason_, so the message is built before the reason is moved from.
ConnectionError::ConnectionError(CloseReason reason)
    : core::Error(reason.to_string(), reason.kind == CloseReason::Kind::timed_out
                                          ? core::ErrorKind::timed_out
                                          : core::ErrorKind::other),
      reason_(std::move(reason)) {}

StreamError::StreamError(Kind kind, std::uint64_t code)
    : core::Error(fmt::format("stream {} by peer (code {})",
                              kind == Kind::reset ? "reset" : "stopped", code)),
      kind_(kind),
      code_(code) {}

// ---- streams ---------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// A destructor cannot wait, so the lambda owns the core and the state and may run after the handle
// is gone. fin_requested is tested on the strand; once it is set, dropping the handle sends no
// reset.
SendStream::~SendStream() {
  auto c = conn_->conn_;
  asio::post(c->strand, [c, s = state_] {
    if (!s->fin_requested) c->reset_stream(s, 0);
  });
}

core::Task<void> SendStream::write(std::span<const std::uint8_t> data) {
  auto c = conn_->conn_;
  auto s = state_;
  // Captures the span, not the bytes: the caller's buffer must stay valid until the await ends.
  auto start = [c, s, data](core::WaiterQueue<>::Op op) { c->start_write(s, data, std::move(op)); };
  co_await core::wait_on<void>(c->strand, start);
}

core::Task<void> SendStream::finish() {
  auto c = conn_->conn_;
  auto s = state_;
  auto start = [c, s](core::WaiterQueue<>::Op op) { c->start_finish(s, std::move(op)); };
  co_await core::wait_on<void>(c->strand, start);
}

core::Task<void> SendStream::finish(std::span<const std::uint8_t> last) {
  auto c = conn_->conn_;
  auto s = state_;
  auto start = [c, s, last](core::WaiterQueue<>::Op op) {
    c->start_write(s, last, std::move(op), true);
  };
  co_await core::wait_on<void>(c->strand, start);
}

core::Task<void> SendStream::acknowledged() {
  auto c = conn_->conn_;
  auto s = state_;
  auto start = [c, s](core::WaiterQueue<>::Op op) { c->start_acknowledged(s, std::move(op)); };
  co_await core::wait_on<void>(c->strand, start);
}

void SendStream::reset(std::uint64_t code) {
  auto c = conn_->conn_;
  asio::post(c->strand, [c, s = state_, code] { c->reset_stream(s, code); });
}

std::int64_t SendStream::id() const {
  return state_->id;
}

RecvStream::RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

// After a fin or a reset the peer has nothing more to send, so only a stream with neither is
// stopped.
RecvStream::~RecvStream() {
  auto c = conn_->conn_;
  asio::post(c->strand, [c, s = state_] {
    if (!s->fin_received && !s->reset_code) c->stop_stream(s, 0);
  });
}

core::Task<std::size_t> RecvStream::read_some(std::span<std::uint8_t> buf) {
  // Returns without visiting the strand, so this 0 says nothing about whether the stream has ended
  // or failed.
  if (buf.empty()) co_return 0;
  auto c = conn_->conn_;
  auto s = state_;
  auto start = [c, s, buf](core::WaiterQueue<std::size_t>::Op op) {
    c->start_read(s, buf, std::move(op));
  };
  std::size_t n = co_await core::wait_on<std::size_t>(c->strand, start);
  co_return n;
}

void RecvStream::stop(std::uint64_t code) {
  auto c = conn_->conn_;
  asio::post(c->strand, [c, s = state_, code] { c->stop_stream(s, code); });
}

std::int64_t RecvStream::id() const {
  return state_->id;
}

// ---- connection ------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

Connection::~Connection() {
  auto c = conn_;
  asio::post(c->strand, [c] { c->release_user(); });
}

const NodeId& Connection::remote_node_id() const {
  return conn_->remote;
}
const std::string& Connection::alpn() const {
  return conn_->alpn;
}
std::uint64_t Connection::stable_id() const {
  return conn_->stable_id;
}

namespace {

// The task owns its connection handle from the call on: a caller may drop its own handle
// before it awaits the task, or while it waits.
core::Task<BiStream> stream_of(std::shared_ptr<Connection> self, std::shared_ptr<detail::Conn> c,
                               bool open) {
  auto start = [c, open](StreamOp op) {
    if (open) {
      c->start_open(std::move(op));
    } else {
      c->start_accept(std::move(op));
    }
  };
  auto s = co_await core::wait_on<std::shared_ptr<StreamState>>(c->strand, start);
  // Both halves share one StreamState and the connection handle; dropping one half leaves the
  // other usable.
  co_return BiStream{std::make_shared<SendStream>(self, s), std::make_shared<RecvStream>(self, s)};
}

}  // namespace

void Connection::admit() {
  // Only saves a post: callers racing past this check each post an admit, so the core's admit must
  // bear repeated calls.
  if (conn_->admitted()) return;
  auto c = conn_;
  asio::post(c->strand, [c] { c->admit(); });
}

bool Connection::admitted() const {
  return conn_->admitted();
}

core::Task<BiStream> Connection::open_bi() {
  // shared_from_this() runs during the call because this is not itself a coroutine. It throws
  // std::bad_weak_ptr if no shared_ptr owns the Connection.
  return stream_of(shared_from_this(), conn_, true);
}

core::Task<BiStream> Connection::accept_bi() {
  return stream_of(shared_from_this(), conn_, false);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = conn_;
  // Copies the reason, since the caller's view may be gone when the posted lambda runs.
  CloseReason r{CloseReason::Origin::local, CloseReason::Kind::application, code,
                std::string(reason)};
  asio::post(c->strand, [c, r] { c->close_local(r, true); });
}

core::Task<void> Connection::closed() {
  auto c = conn_;
  auto start = [c](core::WaiterQueue<>::Op op) { c->start_closed(std::move(op)); };
  co_await core::wait_on<void>(c->strand, start);
}

std::optional<CloseReason> Connection::close_reason() const {
  return conn_->close_reason();
}

PathInfo Connection::path() const {
  return conn_->path_info();
}

core::Task<void> serve_streams(std::shared_ptr<Connection> conn,
                               std::function<core::Task<void>(BiStream)> serve, std::string target,
                               std::string name, asio::any_io_executor ex) {
  if (!ex) ex = co_await asio::this_coro::executor;
  for (;;) {
    // Declared outside the try so that only a failed accept, cancellation included, ends the loop
    // quietly; what is thrown while starting a task still propagates.
    std::optional<BiStream> bi;
    try {
      bi = co_await conn->accept_bi();
    } catch (...) {
      // The connection ended: closed by the peer, by us, or lost.
    }
    if (!bi) break;
    // The stream pair moves into the call, while target and name are copied because the next round
    // needs them again.
    core::spawn(ex, serve(std::move(*bi)), target, name);
  }
}

namespace detail {

std::shared_ptr<Conn> core_of(const Connection& c) {
  return c.conn_;
}

}  // namespace detail
}  // namespace lumora::p2p

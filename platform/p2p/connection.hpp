// QUIC connections between nodes and their bidirectional streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/io.hpp"
#include "core/task.hpp"
#include "p2p/key.hpp"

namespace lumora::p2p {

class Connection;

namespace detail {
class Conn;
struct StreamState;
// The core behind a handle (for the layer's own code and tests).
std::shared_ptr<Conn> core_of(const Connection& c);
}  // namespace detail

// Why a connection ended.
struct CloseReason {
  enum class Origin { local, remote };
  enum class Kind {
    application,  // close(code, reason) by one side
    transport,    // a QUIC or TLS error (TLS alerts are 0x100 + alert)
    timed_out,    // the idle or handshake time-out expired
    endpoint,     // the local endpoint was closed
  };
  Origin origin = Origin::local;
  Kind kind = Kind::application;
  std::uint64_t code = 0;
  std::string reason;

  bool remote_application(std::uint64_t c) const {
    return origin == Origin::remote && kind == Kind::application && code == c;
  }
  // A sentence for error chains, e.g. "closed by peer: code 403 (invitation revoked)".
  std::string to_string() const;
};

// A stream or connection operation failed because the connection ended.
class ConnectionError : public core::Error {
 public:
  explicit ConnectionError(CloseReason reason);
  const CloseReason& reason() const { return reason_; }

 private:
  CloseReason reason_;
};

// The peer abandoned its side of a stream: a reset of what we read, or a stop of what we
// write, with its application code.
class StreamError : public core::Error {
 public:
  enum class Kind { reset, stopped };
  StreamError(Kind kind, std::uint64_t code);
  Kind kind() const { return kind_; }
  std::uint64_t code() const { return code_; }

 private:
  Kind kind_;
  std::uint64_t code_;
};

class Connection;

// The sending half of a stream. Dropped before finish(), it resets the stream with code 0.
class SendStream : public core::Writer {
 public:
  SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state);
  ~SendStream() override;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;

  // Completes once the data is queued; waits while too much of the stream is unacknowledged.
  core::Task<void> write(std::span<const std::uint8_t> data) override;
  core::Task<void> finish() override;
  // Writes `last` and ends the stream in one step: a small answer and its end leave in one
  // packet. Fails as write does.
  core::Task<void> finish(std::span<const std::uint8_t> last);
  void reset(std::uint64_t code) override;
  // Completes once the peer has acknowledged every byte written so far, or the stream or
  // the connection ended (it never throws for that): what a sender waits for before it
  // counts the memory of an answer as given back.
  core::Task<void> acknowledged();
  std::int64_t id() const;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream.
class RecvStream : public core::Reader {
 public:
  RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state);
  ~RecvStream() override;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;

  core::Task<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  void stop(std::uint64_t code) override;
  core::Task<void> read_exact(std::span<std::uint8_t> buf) { return core::read_exact(*this, buf); }
  core::Task<core::Bytes> read_to_end(std::size_t limit) { return core::read_to_end(*this, limit); }
  std::int64_t id() const;

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  std::shared_ptr<SendStream> send;
  std::shared_ptr<RecvStream> recv;
};

// Which way a connection's packets travel now.
struct PathInfo {
  bool relayed = false;
  std::string remote;  // the peer's socket address, or "relay:<url>"
  // How many times the connection has moved between paths.
  std::uint64_t migrations = 0;
};

// An established, authenticated connection. Handles may be kept after it ends: every
// operation then fails with the recorded close reason. When the last handle (and the last
// stream of it) is dropped, the connection is closed with code 0 once the data already
// written has been acknowledged.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<detail::Conn> conn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const NodeId& remote_node_id() const;
  const std::string& alpn() const;
  // Unique among this process's connections; never reused.
  std::uint64_t stable_id() const;

  // A protocol handler lets the peer in: until then an incoming connection may only send
  // what a first request needs, shares one budget of memory with the other connections
  // not yet admitted, and gets no probes for direct paths. Dialled connections are
  // admitted from the start. Idempotent; thread-safe.
  void admit();
  bool admitted() const;

  // Waits while the peer's stream limit is reached.
  core::Task<BiStream> open_bi();
  // The next stream opened by the peer.
  core::Task<BiStream> accept_bi();
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended (never throws for the end itself).
  core::Task<void> closed();
  std::optional<CloseReason> close_reason() const;
  PathInfo path() const;

 private:
  friend class SendStream;
  friend class RecvStream;
  friend std::shared_ptr<detail::Conn> detail::core_of(const Connection& c);
  std::shared_ptr<detail::Conn> conn_;
};

// Accepts the peer's streams until the connection ends and runs `serve` for each in a
// task of its own (started through core::spawn with `target` and `name`, on `ex` or else
// on the caller's executor), without waiting for it. The end of the connection ends the
// loop; its error is dropped.
core::Task<void> serve_streams(std::shared_ptr<Connection> conn,
                               std::function<core::Task<void>(BiStream)> serve, std::string target,
                               std::string name, asio::any_io_executor ex = {});

}  // namespace lumora::p2p

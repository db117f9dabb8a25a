/*
 * Turns typed requests into exchanges with another computer and checks what comes back. The path
 * runs through call, which sends one request and reads one response; exchange keeps only the
 * response, while index and read go to call directly because raw bytes follow theirs on the same
 * stream. The typed methods then reject a response of the wrong kind. Failures on the stream pass
 * through explain, so a closed connection is reported by its close reason.
 */
#include "guest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/blake3.hpp"
#include "core/error.hpp"
#include "frame.hpp"

namespace lumora::guest {

using core::Error;
using core::Task;
using proto::Request;
using proto::Response;

namespace {

constexpr std::string_view unreachable_text =
    "computer unreachable (is it switched on and connected?)";
constexpr std::size_t read_buffer = 262144;

// Does not return, so a caller may use the checked response right after its null test.
[[noreturn]] void unexpected(const Response& r) {
  throw Error(fmt::format("unexpected response: {}", proto::to_text(r)),
              core::ErrorKind::invalid_data);
}

// Runs a stream operation; its failure is replaced by the connection's close reason when
// the connection has ended.
template <class T>
Task<T> explained(const p2p::Connection& conn, Task<T> op) {
  std::exception_ptr err;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return;
    } else {
      co_return co_await std::move(op);
    }
  } catch (...) {
    err = std::current_exception();
  }
  // Rethrown once the handler is left, because explain may hand back a different exception. The
  // connection is held by reference and must outlive this task.
  std::rethrow_exception(explain(conn, err));
}

// Writing the request is not explained in general: a stream-level failure is reported as
// it is. But when the connection itself ended, its reason is the only useful text.
Task<void> explained_if_closed(const p2p::Connection& conn, Task<void> op) {
  std::exception_ptr err;
  try {
    co_await std::move(op);
    // Other exception types are not caught here and reach the caller as they are.
    co_return;
  } catch (const p2p::ConnectionError&) {
    err = explain(conn, std::current_exception());
  }
  std::rethrow_exception(err);
}

}  // namespace

// The revocation code is tested first, so its fixed text wins over whatever the connection error
// would say.
std::string reason(const p2p::CloseReason& why) {
  if (why.remote_application(revoked_code)) return std::string(revoked_text);
  return p2p::ConnectionError(why).what();
}

std::exception_ptr explain(const p2p::Connection& conn, std::exception_ptr error) {
  auto why = conn.close_reason();
  // With the connection still open, the failure belongs to one stream and keeps its own type and
  // text.
  if (!why) return error;
  // The separate kind lets callers recognise a revocation without comparing message text.
  auto kind = why->remote_application(revoked_code) ? core::ErrorKind::permission_denied
                                                    : core::ErrorKind::other;
  return std::make_exception_ptr(Error(reason(*why), kind));
}

std::exception_ptr explain(const Guest& guest, std::exception_ptr error) {
  return explain(*guest.connection(), std::move(error));
}

// Both texts are parsed before anything is dialled. One bad relay fails the whole call; it is not
// skipped.
Task<std::shared_ptr<Guest>> Guest::family_node(std::shared_ptr<p2p::Endpoint> endpoint,
                                                std::string_view node,
                                                std::span<const std::string> relays) {
  p2p::Addr addr;
  addr.node =
      core::with_context("invalid member identity", [&] { return p2p::NodeId::parse(node); });
  for (const auto& r : relays) {
    addr.relays.push_back(
        core::with_context("invalid relay URL", [&] { return p2p::parse_relay_url(r); }));
  }
  co_return co_await family(std::move(endpoint), std::move(addr));
}

Task<std::shared_ptr<Guest>> Guest::family(std::shared_ptr<p2p::Endpoint> endpoint,
                                           p2p::Addr addr) {
  co_return co_await connect(std::move(endpoint), std::move(addr), std::string(family_alpn));
}

Task<std::shared_ptr<Guest>> Guest::connect(std::shared_ptr<p2p::Endpoint> endpoint, p2p::Addr addr,
                                            std::string alpn) {
  std::shared_ptr<p2p::Connection> conn;
  std::exception_ptr err;
  try {
    conn = co_await endpoint->connect(std::move(addr), std::move(alpn));
  } catch (...) {
    err = std::current_exception();
  }
  // The readable text becomes the outer message and the original failure stays beneath it as the
  // cause.
  if (err) throw core::context(std::string(unreachable_text), err);
  co_return std::make_shared<Guest>(std::move(endpoint), std::move(conn));
}

bool Guest::is_closed() const {
  return conn_->close_reason().has_value();
}

Task<Exchange> Guest::call(Request request) {
  // Keeps this object, and with it the connection, alive while the exchange is suspended, even if
  // the caller lets go of its own pointer.
  auto self = shared_from_this();
  auto bi = co_await explained(*conn_, conn_->open_bi());
  // The request and the end of the stream in one step, so in one packet.
  const core::Bytes frame = proto::to_frame(request);
  co_await explained_if_closed(*conn_, bi.send->finish(frame));
  auto response = co_await explained(*conn_, proto::read_msg<Response>(*bi.recv));
  // Raised here for all operations, so the typed methods need to test only for the response they
  // expect.
  if (auto e = response.get<Response::Error>()) throw Error(e->message);
  co_return Exchange{std::move(response), std::move(bi.recv)};
}

// The receive stream is dropped on return, so this suits only requests whose whole answer is the
// response message.
Task<Response> Guest::exchange(Request request) {
  auto ex = co_await call(std::move(request));
  co_return std::move(ex.response);
}

Task<std::vector<proto::ZadudInfo>> Guest::shares() {
  Request request{Request::FamilyShares{}};
  auto r = co_await exchange(std::move(request));
  auto s = r.get<Response::Shares>();
  if (!s) unexpected(r);
  co_return s->shares;
}

Task<std::optional<Index>> Guest::index(std::string zadud, std::optional<proto::Bytes32> known) {
  Request request{Request::Index{std::move(zadud), known}};
  auto ex = co_await call(std::move(request));
  if (ex.response.get<Response::Unchanged>()) co_return std::nullopt;
  auto d = ex.response.get<Response::IndexData>();
  if (!d) unexpected(ex.response);
  // Checked before the body is read, so an oversized announcement costs no buffer. Exactly
  // 134217728 bytes still passes.
  if (d->len > max_index) throw Error("index too large", core::ErrorKind::invalid_data);
  auto bytes = co_await explained(*conn_, core::read_to_end(*ex.recv, d->len));
  // Tested before the hash, so a stream that ended early is told apart from altered bytes.
  if (bytes.size() < d->len) throw Error("truncated index", core::ErrorKind::invalid_data);
  // Parsing comes after this check, so the decoder sees only bytes that match the announced hash.
  if (core::blake3(bytes) != d->hash) throw Error("corrupted index", core::ErrorKind::invalid_data);
  Index out;
  out.entries = proto::from_bytes<std::vector<proto::Entry>>(bytes);
  out.hash = d->hash;
  out.complete = d->complete;
  co_return out;
}

Task<proto::Entry> Guest::stat(std::string path) {
  Request request{Request::Stat{std::move(path)}};
  auto r = co_await exchange(std::move(request));
  auto e = r.get<Response::Entry>();
  if (!e) unexpected(r);
  co_return e->entry;
}

// The host compares the version with the file it opens; on a mismatch it answers with an error,
// which call throws before anything reaches the sink.
Task<std::uint64_t> Guest::read(std::string path, std::uint64_t offset,
                                std::optional<std::uint64_t> max, proto::Version version, Sink& out,
                                Progress progress) {
  Request request{Request::Read{std::move(path), offset, max, version}};
  auto ex = co_await call(std::move(request));
  auto d = ex.response.get<Response::Data>();
  if (!d) throw Error("unexpected response", core::ErrorKind::invalid_data);
  // The host's count for this range: a 1000-byte file read from offset 900 with a maximum of 300
  // gives 100, and an offset at or past the end gives 0.
  const std::uint64_t len = d->len;
  // No larger than the answer, and never cleared: every byte is written by a read before it
  // is passed on. A zeroed buffer of full size cost a small file's read more than the rest.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(read_buffer, len));
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::uint64_t done = 0;
  while (done < len) {
    // Never asks beyond the announced length. For 600000 bytes and full reads, the requests are
    // 262144, 262144 and 75712.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, len - done));
    auto n = co_await explained(*conn_, ex.recv->read_some(std::span(buf.get(), want)));
    // The stream ended before the announced length. The sink keeps the bytes already written and
    // is not flushed.
    if (n == 0) {
      throw Error(fmt::format("transfer interrupted by the host ({}/{} bytes)", done, len));
    }
    co_await out.write(std::span<const std::uint8_t>(buf.get(), n));
    done += n;
    // Runs after the write, so the count covers only bytes the sink has accepted.
    if (progress) progress(done);
  }
  // Reached only with all bytes written; an empty answer skips the loop but is still flushed.
  co_await out.flush();
  co_return len;
}

// Completes once the other side has answered Received, not merely when the message was sent.
Task<void> Guest::chat(proto::Chat chat) {
  Request request{Request::Chat{std::move(chat)}};
  auto r = co_await exchange(std::move(request));
  if (!r.get<Response::Received>()) unexpected(r);
}

Task<Response::Blob> Guest::blob(std::optional<std::string> owner, std::string path,
                                 proto::Version version) {
  Request request{Request::Blob{std::move(owner), std::move(path), version}};
  auto r = co_await exchange(std::move(request));
  auto b = r.get<Response::Blob>();
  if (!b) unexpected(r);
  co_return *b;
}

}  // namespace lumora::guest

#include "host.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "frame.hpp"

namespace lumora::host {

using core::Error;
using core::Task;
using proto::Request;
using proto::Response;

namespace {

constexpr std::string_view target = "lumora_engine::host";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = core::log::get(target);
  return log;
}

Response error(std::string text) {
  return Response{Response::Error{std::move(text)}};
}

// True when `text` holds something that looks like an absolute path: a '/' at the start or
// after a blank or an opening quote.
bool has_absolute_path(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') continue;
    if (i == 0) return true;
    char before = text[i - 1];
    if (before == ' ' || before == '"' || before == '\'' || before == '(' || before == '\t') {
      return true;
    }
    // After "« " (U+00AB and a space) the blank rule above applies already.
  }
  return false;
}

Error modified(std::string_view path) {
  return Error(fmt::format("\"{}\" modified during transfer", core::escape_control(path)));
}

// ---- reads ----------------------------------------------------------------------------

// What one blocking job of a transfer gives back: the bytes read into the shared buffer,
// and, for the last chunk, the file's version as it stands after the read.
struct Chunk {
  std::size_t n = 0;
  std::optional<proto::Version> after;
};

proto::Version version_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw core::from_errno(errno);
  return fs::version(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

// Reads up to `want` bytes at `pos`. The version is taken when the chunk ends the transfer
// (all announced bytes, or the file ended early), so that a file that changed while it was
// read is caught before its last bytes go out: a receiver then never sees a complete,
// successful transfer of mixed contents.
Chunk read_chunk(int fd, std::uint8_t* buf, std::size_t want, std::uint64_t pos, bool last) {
  Chunk c;
  while (c.n < want) {
    auto r = ::pread(fd, buf + c.n, want - c.n, static_cast<off_t>(pos + c.n));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw core::from_errno(errno);
    }
    if (r == 0) break;
    c.n += static_cast<std::size_t>(r);
  }
  if (last || c.n < want) c.after = version_of(fd);
  return c;
}

// Reads what the page cache already holds at `pos`, without ever waiting for the disk
// (RWF_NOWAIT): a cached file then streams without a trip to the blocking pool per chunk,
// and anything else (a cold file, a file system without the flag) goes to the pool.
std::size_t read_cached(int fd, std::uint8_t* buf, std::size_t want, std::uint64_t pos) {
  std::size_t n = 0;
  while (n < want) {
    iovec iov{buf + n, want - n};
    auto r = ::preadv2(fd, &iov, 1, static_cast<off_t>(pos + n), RWF_NOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  return n;
}

// The transfer's buffer: one chunk, or the whole file when it is smaller; its bytes are
// always overwritten by a read before they are sent. Room before them takes the answer's
// header, so that a first chunk read before the header is sent leaves in the same write.
struct Buffer {
  static constexpr std::size_t head_room = 32;
  std::unique_ptr<std::uint8_t[]> bytes;
  void allocate(std::size_t n) {
    bytes = std::make_unique_for_overwrite<std::uint8_t[]>(head_room + n);
  }
  std::uint8_t* data() { return bytes.get() + head_room; }
};

// How a transfer starts: the file opened and, when it is the version asked for, its first
// chunk read, so that a small file costs one step, not two.
struct Start {
  fs::Opened opened;
  // Short of its `want` bytes and without `after`, it was read from the page cache only,
  // and the rest is still to be read.
  Chunk first;
  // A failed first read, raised once the answer's header is out (as for later chunks).
  std::exception_ptr read_error;
};

// The root's refusal is a value, so that a job that did not complete (which fails the
// call) is told apart from an error the peer should read.
using Outcome = std::variant<Start, std::string>;

// How many bytes the answer carries of a file of `size` bytes.
std::uint64_t span_of(const Request::Read& req, std::uint64_t size) {
  const std::uint64_t left = req.offset < size ? size - req.offset : 0;
  return req.max && *req.max < left ? *req.max : left;
}

// Opens the file and reads its first chunk. With `now`, from the kernel's caches only, on
// the calling thread: nullopt when the file is not in them, so that the blocking pool does
// the work. A file read now costs no trip to the pool at all, which for a small file is
// most of what serving it costs.
std::optional<Outcome> start_read(const fs::Root& root, Buffer& buf, const Request::Read& req,
                                  bool now) {
  Start start;
  try {
    if (now) {
      auto opened = root.open_file_cached(req.path);
      if (!opened) return std::nullopt;
      start.opened = std::move(*opened);
    } else {
      start.opened = root.open_file(req.path);
    }
  } catch (const std::exception& e) {
    return Outcome(peer_text(e));
  }
  if (start.opened.version != req.version) return Outcome(std::move(start));
  const std::uint64_t len = span_of(req, start.opened.version.size);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, len));
  const int fd = start.opened.file.get();
  try {
    if (want == 0) {
      start.first.after = version_of(fd);
    } else {
      buf.allocate(want);
      if (now) {
        start.first.n = read_cached(fd, buf.data(), want, req.offset);
        if (start.first.n == want && want == len) start.first.after = version_of(fd);
      } else {
        start.first = read_chunk(fd, buf.data(), want, req.offset, want == len);
      }
    }
  } catch (...) {
    start.read_error = std::current_exception();
  }
  return Outcome(std::move(start));
}

Task<void> read_file(const Ctx& ctx, Request::Read req, core::Writer& out) {
  logger()->info("lit « {} » à partir de {}", core::escape_control(req.path), req.offset);

  auto root = ctx.root;
  auto buf = std::make_shared<Buffer>();
  std::optional<Outcome> started = start_read(*root, *buf, req, true);
  if (!started) {
    // By value: the job may outlive this task when the task is cancelled.
    auto open_job = [root, buf, req]() -> Outcome { return *start_read(*root, *buf, req, false); };
    started = co_await core::blocking(std::move(open_job));
  }
  Outcome& outcome = *started;
  if (auto text = std::get_if<std::string>(&outcome)) {
    Response refusal = error(std::move(*text));
    co_await proto::write_msg(out, refusal);
    co_return;
  }
  auto& start = std::get<Start>(outcome);
  if (start.opened.version != req.version) {
    start.opened.file = fs::File();
    Response refusal = error(std::string(changed_text));
    co_await proto::write_msg(out, refusal);
    co_return;
  }
  auto file = std::make_shared<fs::File>(std::move(start.opened.file));
  const std::uint64_t size = start.opened.version.size;
  const std::uint64_t left = req.offset < size ? size - req.offset : 0;
  const std::uint64_t len = span_of(req, size);

  const core::Bytes head = proto::to_frame(Response{Response::Data{len}});
  std::optional<Chunk> first = std::move(start.first);
  // A first chunk that is complete and may go out (no error, no change seen) leaves with the
  // header in one write: for a small file, the whole answer. Otherwise the header goes
  // first, and what fails is raised after it.
  const auto first_want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, len));
  const bool joined = !start.read_error && first->n > 0 && head.size() <= Buffer::head_room &&
                      (first->n == first_want || first->after) &&
                      (!first->after || *first->after == req.version);
  std::uint64_t sent = 0;
  activity::ReadGuard guard;
  if (joined) {
    guard = ctx.activity->read(ctx.peer, req.path, left);
    std::uint8_t* at = buf->data() - head.size();
    std::copy(head.begin(), head.end(), at);
    co_await out.write(std::span<const std::uint8_t>(at, head.size() + first->n));
    sent = first->n;
    ctx.activity->sent(ctx.peer, first->n);
    if (first->n < first_want) {
      throw modified(req.path);
    }
    first.reset();
  } else {
    co_await out.write(head);
    guard = ctx.activity->read(ctx.peer, req.path, left);
  }
  if (start.read_error) std::rethrow_exception(start.read_error);

  if (len == 0) {
    if (first->after != req.version) throw modified(req.path);
  }
  while (sent < len) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, len - sent));
    bool last = sent + want == len;
    const std::uint64_t pos = req.offset + sent;
    Chunk c;
    if (first) {
      c = std::move(*first);
      first.reset();
    } else {
      // The last chunk always goes through the pool: it carries the final metadata read.
      c.n = last ? 0 : read_cached(file->get(), buf->data(), want, pos);
    }
    if (c.n < want && !c.after) {
      auto job = [file, buf, want, pos, last, have = c.n] {
        Chunk rest = read_chunk(file->get(), buf->data() + have, want - have, pos + have, last);
        rest.n += have;
        return rest;
      };
      c = co_await core::blocking(std::move(job));
    }
    if (c.after && *c.after != req.version) throw modified(req.path);
    if (c.n == 0) break;
    co_await out.write(std::span<const std::uint8_t>(buf->data(), c.n));
    sent += c.n;
    ctx.activity->sent(ctx.peer, c.n);
    if (c.n < want) break;
  }
  if (sent != len) throw modified(req.path);
  if (req.offset + len == size) ctx.activity->finished(ctx.peer, req.path, size);
}

// ---- the guest protocol ------------------------------------------------------------

// Ends the send side after a complete answer. A peer that has read the answer may stop
// reading, or close, before our end of the stream is acknowledged: it lost nothing, so
// that is no failure.
template <class Send>
Task<void> finish_answer(const p2p::Connection& conn, Send& send) {
  std::exception_ptr failed;
  try {
    co_await send.finish();
  } catch (const p2p::StreamError& e) {
    if (e.kind() != p2p::StreamError::Kind::stopped) failed = std::current_exception();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed && !conn.close_reason()) std::rethrow_exception(failed);
}

// An answer on its stream, holding small writes back so that a small answer leaves with
// the end of its stream in one packet: without it, the end took a packet of its own. Bulk
// writes pass through as they come, after what is held.
class Answer final : public core::Writer {
 public:
  static constexpr std::size_t hold_limit = 16 * 1024;

  explicit Answer(p2p::SendStream& send) : send_(send) {}

  Task<void> write(std::span<const std::uint8_t> data) override {
    written_ += data.size();
    if (held_.size() + data.size() <= hold_limit) {
      held_.insert(held_.end(), data.begin(), data.end());
      co_return;
    }
    co_await release();
    co_await send_.write(data);
  }
  Task<void> finish() override {
    core::Bytes last = std::move(held_);
    held_.clear();
    co_await send_.finish(last);
  }
  void reset(std::uint64_t code) override {
    held_.clear();
    send_.reset(code);
  }
  // Whether the answer went out in more than one write of its own: a small answer leaves
  // nothing in memory worth waiting for.
  bool large() const { return written_ > hold_limit; }
  // Sends what is held: before the stream is abandoned, what was written goes out first.
  Task<void> release() {
    if (held_.empty()) co_return;
    core::Bytes out = std::move(held_);
    held_.clear();
    co_await send_.write(out);
  }

 private:
  p2p::SendStream& send_;
  core::Bytes held_;
  std::size_t written_ = 0;
};

struct First {
  Request request;
  std::shared_ptr<p2p::SendStream> send;
  // Kept until the answer is out: abandoning the read side early must not disturb the
  // answer on the same stream.
  std::shared_ptr<p2p::RecvStream> recv;
};

// The first request, from a peer not let in yet: framed as every request, but no larger
// than a Hello needs, so that a stranger cannot make us hold a large one.
Task<Request> read_first(core::Reader& r) {
  std::array<std::uint8_t, 4> head{};
  co_await core::read_exact(r, head);
  std::size_t len = 0;
  for (std::uint8_t b : head) len = (len << 8) | b;
  if (len > hello_limit) {
    throw Error(fmt::format("message too large ({} bytes)", len), core::ErrorKind::invalid_data);
  }
  core::Bytes body(len);
  std::size_t filled = 0;
  while (filled < len) {
    std::size_t n = co_await r.read_some(std::span(body).subspan(filled));
    if (n == 0) throw Error("truncated message", core::ErrorKind::invalid_data);
    filled += n;
  }
  co_return proto::from_bytes<Request>(body);
}

Task<First> first_request(std::shared_ptr<p2p::Connection> conn) {
  auto bi = co_await conn->accept_bi();
  auto request = co_await read_first(*bi.recv);
  co_return First{std::move(request), std::move(bi.send), std::move(bi.recv)};
}

// A first stream that fails (cut short, reset, connection lost) ends the wait at once with
// its own error; only silence runs into the limit.
Task<First> hello_within_time(std::shared_ptr<p2p::Connection> conn) {
  try {
    co_return co_await core::with_timeout(hello_time, first_request(conn));
  } catch (const Error& e) {
    if (e.kind() != core::ErrorKind::timed_out) throw;
    throw core::context("Hello not received", e);
  }
}

Task<void> wait_closed(std::shared_ptr<p2p::Connection> conn, std::chrono::milliseconds limit) {
  co_await core::first_of(conn->closed(), core::sleep(limit));
}

// Checks the invitation every period, at once when the registry copy is replaced, and ends
// with the connection.
Task<void> watch(std::shared_ptr<p2p::Connection> conn, State state, std::string id,
                 std::string name, std::string who) {
  for (;;) {
    const auto seen = state->generation();
    auto tick = core::first_of(core::sleep(watch_interval), state->replaced(seen));
    auto woke = co_await core::first_of(conn->closed(), std::move(tick));
    if (woke.index() == 0 || conn->close_reason()) co_return;
    bool valid =
        state->read([&](const registry::Registry& r) { return r.is_valid(id, registry::now()); });
    if (!valid) {
      logger()->info("{} : invitation « {} » révoquée, connexion fermée", who,
                     core::escape_control(name));
      conn->close(revoked_code, revoked_reason);
      co_return;
    }
  }
}

Task<Response> answer_offer(const Ctx& ctx, std::shared_ptr<Signalling> rtc, std::string sdp) {
  if (!rtc) co_return error(fmt::format("WebRTC unavailable: {}", no_webrtc_text));
  std::string failure;
  try {
    auto answer = co_await rtc->answer(ctx, std::move(sdp));
    co_return Response{Response::Answer{std::move(answer)}};
  } catch (const std::exception& e) {
    failure = core::chain(e);
  }
  co_return error(fmt::format("WebRTC unavailable: {}", failure));
}

// What every stream of one guest connection shares, made once for the connection rather
// than copied for each request.
struct Session {
  Ctx ctx;
  std::shared_ptr<Signalling> rtc;
  std::string who;
  std::shared_ptr<core::Semaphore> listings;
};

Task<void> stream_task(std::shared_ptr<p2p::Connection> conn,
                       std::shared_ptr<const Session> session, p2p::BiStream bi) {
  const Ctx& ctx = session->ctx;
  const auto& rtc = session->rtc;
  const std::string& who = session->who;
  std::exception_ptr failed;
  try {
    auto request = co_await proto::read_msg<Request>(*bi.recv);
    if (auto offer = request.get<Request::Offer>()) {
      auto answer = co_await answer_offer(ctx, rtc, offer->sdp);
      co_await proto::write_msg(*bi.send, answer);
      co_await finish_answer(*conn, *bi.send);
    } else {
      // Held until the peer has the answer: what it asks for at once waits here, not in
      // our memory.
      core::Semaphore::Permit listing;
      if (is_listing(request)) listing = co_await core::take(*session->listings);
      Answer answer(*bi.send);
      bool answered = false;
      try {
        co_await respond(ctx, std::move(request), answer);
        answered = true;
      } catch (...) {
        failed = std::current_exception();
      }
      if (answered) {
        co_await finish_answer(*conn, answer);
        if (listing && answer.large()) co_await bi.send->acknowledged();
      } else {
        try {
          co_await answer.release();
        } catch (...) {
          // The stream is abandoned all the same; the answer's own failure is reported.
        }
        bi.send->reset(failed_code);
      }
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) logger()->warn("{} : {}", who, core::chain(failed));
}

struct Serving {
  State state;
  std::shared_ptr<activity::Activity> activity;
  SignallingFactory rtc;
};

Task<void> refuse(std::shared_ptr<p2p::Connection> conn, p2p::SendStream& send,
                  const std::string& who, std::string text) {
  logger()->warn("{} : {}", who, text);
  co_await core::sleep(refusal_delay);
  Response refusal = error(std::move(text));
  co_await proto::write_msg(send, refusal);
  co_await finish_answer(*conn, send);
  co_await wait_closed(conn, refusal_linger);
}

Task<void> serve(Serving h, std::shared_ptr<p2p::Connection> conn) {
  const std::string who = conn->remote_node_id().short_id();
  auto first = co_await hello_within_time(conn);
  auto hello = first.request.get<Request::Hello>();
  if (!hello) throw Error(fmt::format("{}: Hello expected", who));

  std::optional<registry::Admission> admitted;
  std::string refusal;
  try {
    admitted = h.state->read([&](const registry::Registry& r) {
      return r.authorize(hello->invite, hello->secret, registry::now());
    });
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (!admitted) {
    co_await refuse(conn, *first.send, who, std::move(refusal));
    co_return;
  }
  conn->admit();
  const auto& zadud = admitted->zadud;
  const auto& invite = admitted->invite;

  Response welcome{Response::Welcome{zadud.name, invite.browse, invite.download}};
  co_await proto::write_msg(*first.send, welcome);
  co_await finish_answer(*conn, *first.send);
  first.send.reset();
  first.recv.reset();
  logger()->info("{} connecté au partage « {} » via l'invitation « {} »", who,
                 core::escape_control(zadud.name), core::escape_control(invite.name));

  auto open_job = [path = zadud.path] {
    return std::make_shared<const fs::Root>(fs::Root::open(path));
  };
  std::shared_ptr<const fs::Root> root = co_await core::blocking(std::move(open_job));

  auto ex = co_await asio::this_coro::executor;
  core::spawn(ex, watch(conn, h.state, invite.id, invite.name, who), std::string(target),
              "surveillance de l'invitation");
  auto presence = h.activity->connect(invite.name, zadud.name);

  auto session = std::make_shared<Session>();
  Ctx& ctx = session->ctx;
  ctx.stun = h.state->read([](const registry::Registry& r) { return r.stun; });
  ctx.root = std::move(root);
  ctx.activity = h.activity;
  ctx.peer = presence.id();
  ctx.browse = invite.browse;
  ctx.download = invite.download;
  session->rtc = h.rtc ? h.rtc() : nullptr;
  session->who = who;
  session->listings = std::make_shared<core::Semaphore>(ex, listings_per_connection);
  std::shared_ptr<Signalling> rtc = session->rtc;
  std::shared_ptr<const Session> shared = std::move(session);

  // Until the connection ends: closed by the guest, by the watch, by us, or lost.
  auto serve_one = [conn, shared](p2p::BiStream bi) {
    return stream_task(conn, shared, std::move(bi));
  };
  co_await p2p::serve_streams(conn, serve_one, std::string(target), "requête");

  if (rtc) {
    try {
      co_await rtc->close_all();
    } catch (const std::exception&) {
      // A WebRTC connection that fails while closing is gone all the same.
    }
  }
}

}  // namespace

std::string peer_text(const std::exception& e) {
  if (auto sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
  if (auto err = dynamic_cast<const Error*>(&e)) {
    // The outer message is the most specific text; when it names a local path, the
    // innermost cause (the operating system's reason) is sent instead.
    for (const auto& m : err->messages()) {
      if (!has_absolute_path(m)) return m;
    }
    return "input/output error";
  }
  std::string text = e.what();
  return has_absolute_path(text) ? "input/output error" : text;
}

std::string peer_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return peer_text(x);
  } catch (...) {
    return "input/output error";
  }
}

std::optional<std::string_view> refusal(Rights rights, const Request& request) {
  using Why = std::optional<std::string_view>;
  constexpr std::string_view denied = "permission denied";
  auto unless = [&](bool right) { return right ? Why() : Why(denied); };
  return std::visit(
      [&]<class T>(const T&) -> Why {
        if constexpr (std::is_same_v<T, Request::List> || std::is_same_v<T, Request::Stat> ||
                      std::is_same_v<T, Request::Search>) {
          return unless(rights.browse);
        } else if constexpr (std::is_same_v<T, Request::Read>) {
          return unless(rights.download);
        } else if constexpr (std::is_same_v<T, Request::Hello>) {
          return "already authenticated";
        } else if constexpr (std::is_same_v<T, Request::Offer>) {
          return signalling_text;
        } else {
          // Family requests, and whatever request a later version adds, until it is
          // given a right here.
          return denied;
        }
      },
      request.v);
}

bool is_listing(const Request& request) {
  return request.get<Request::List>() || request.get<Request::Search>();
}

namespace {

std::atomic<std::size_t> building{0};
std::atomic<std::size_t> building_peak{0};

// A burst of large listings leaves the free pages of their small blocks in the allocator's
// arenas: once none is being built and enough was built since the last time, they go back
// to the system (one trim at a time; a trim walks every arena, too dear for each listing).
std::atomic<std::size_t> built_since_trim{0};
constexpr std::size_t trim_after = 8 << 20;

void give_back() {
  static std::atomic<bool> pending{false};
  if (built_since_trim.load() < trim_after || pending.exchange(true)) return;
  built_since_trim = 0;
  asio::post(core::blocking_pool(), [] {
    pending = false;
    ::malloc_trim(0);
  });
}

// The node's share of the blocking pool for listings and searches: one made per process,
// which is one node.
core::Semaphore& node_listings() {
  static core::Semaphore s(core::blocking_pool().get_executor(), listings_per_node);
  return s;
}

// A listing or search built and framed on the pool, within the node's share: its entries
// are made and freed on the thread that made them, and the frame is sent after the permit
// is given back, so that a slow peer holds only its own.
template <class F>
Task<core::Bytes> listing_frame(F job) {
  auto permit = co_await core::take(node_listings());
  struct Count {
    Count() {
      auto now = building.fetch_add(1) + 1;
      auto peak = building_peak.load();
      while (now > peak && !building_peak.compare_exchange_weak(peak, now)) {
      }
    }
    ~Count() {
      if (building.fetch_sub(1) == 1) give_back();
    }
  } counted;
  auto framed = [job = std::move(job)]() mutable -> core::Bytes {
    core::Bytes frame;
    try {
      frame = proto::to_frame(job());
    } catch (const std::exception& e) {
      frame = proto::to_frame(error(peer_text(e)));
    }
    built_since_trim += frame.size();
    return frame;
  };
  std::string failure;
  try {
    co_return co_await core::blocking(std::move(framed));
  } catch (const std::exception& e) {
    failure = peer_text(e);
  }
  co_return proto::to_frame(error(std::move(failure)));
}

}  // namespace

ListingWork listing_work() {
  return ListingWork{building.load(), building_peak.load()};
}

Task<void> respond(const Ctx& ctx, Request request, core::Writer& out) {
  Response answer;
  if (auto why = refusal(ctx.rights(), request)) {
    answer = error(std::string(*why));
  } else if (auto list = request.get<Request::List>()) {
    logger()->info("liste « {} »", core::escape_control(list->path));
    auto job = [root = ctx.root, path = list->path] {
      return Response{Response::Entries{root->list(path)}};
    };
    auto frame = co_await listing_frame(std::move(job));
    co_await out.write(frame);
    co_return;
  } else if (auto stat = request.get<Request::Stat>()) {
    // From the kernel's caches on this thread when they hold the path, else on the pool.
    std::optional<Response> now;
    try {
      if (auto entry = ctx.root->stat_cached(stat->path)) {
        now = Response{Response::Entry{std::move(*entry)}};
      }
    } catch (const std::exception& e) {
      now = error(peer_text(e));
    }
    if (now) {
      answer = std::move(*now);
    } else {
      auto job = [root = ctx.root, path = stat->path] {
        return Response{Response::Entry{root->stat(path)}};
      };
      answer = co_await blocking(std::move(job));
    }
  } else if (auto search = request.get<Request::Search>()) {
    logger()->info("recherche « {} » dans « {} »", core::escape_control(search->query),
                   core::escape_control(search->folder));
    auto deadline = std::chrono::steady_clock::now() + search_time;
    auto job = [root = ctx.root, folder = search->folder, query = search->query, deadline] {
      auto found = root->search(folder, query, search_limit, deadline);
      return Response{Response::Found{std::move(found.entries), found.complete}};
    };
    auto frame = co_await listing_frame(std::move(job));
    co_await out.write(frame);
    co_return;
  } else if (auto read = std::get_if<Request::Read>(&request.v)) {
    co_await read_file(ctx, std::move(*read), out);
    co_return;
  } else {
    answer = error("permission denied");
  }
  co_await proto::write_msg(out, answer);
}

void RegistryCopy::replace(registry::Registry r) {
  {
    std::unique_lock lock(mu_);
    registry_ = std::move(r);
    ++generation_;
  }
  waiters_.notify_all();
}

std::uint64_t RegistryCopy::generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

Task<void> RegistryCopy::replaced(std::uint64_t seen) {
  // Checked under the list's lock: a replacement either shows here or wakes this waiter.
  co_await waiters_.wait_until([this, seen] { return generation() != seen; });
}

Task<void> reload_loop(registry::Home home, State state, std::function<bool()> running) {
  // Nothing read yet: the first pass always parses.
  std::optional<registry::Stamp> last;
  while (running()) {
    co_await core::sleep(reload_interval);
    if (!running()) break;
    std::optional<registry::Loaded> fresh;
    std::exception_ptr failed;
    try {
      auto job = [home, last]() -> std::optional<registry::Loaded> {
        if (!last) return home.load_stamped();
        return home.load_if_changed(*last);
      };
      fresh = co_await core::blocking(std::move(job));
    } catch (...) {
      failed = std::current_exception();
    }
    if (fresh) {
      last = fresh->stamp;
      state->replace(std::move(fresh->registry));
    } else if (failed) {
      logger()->warn("registre illisible, conservé en mémoire : {}", core::chain(failed));
    }
  }
}

std::function<bool()> while_open(std::weak_ptr<p2p::Endpoint> endpoint) {
  return [endpoint = std::move(endpoint)] {
    auto e = endpoint.lock();
    return e && !e->is_closed();
  };
}

void give_large_buffers_back() {
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing the threshold also stops glibc from raising the one for trimming the heap's
    // top; at its 128 KiB default, frees would give pages back and fault them in again all
    // the time. Large bursts are trimmed on purpose instead.
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    return true;
  }();
  (void)done;
}

Handler::Handler(State state, std::shared_ptr<activity::Activity> activity, SignallingFactory rtc)
    : state(std::move(state)), activity(std::move(activity)), rtc(std::move(rtc)) {
  give_large_buffers_back();
}

Task<void> Handler::accept(std::shared_ptr<p2p::Connection> conn) {
  std::exception_ptr failed;
  try {
    Serving serving{state, activity, rtc};
    co_await serve(std::move(serving), conn);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) logger()->info("connexion terminée : {}", core::chain(failed));
}

std::ostream& operator<<(std::ostream& os, const Handler& h) {
  os << "Handler { state: ";
  h.state->read([&](const registry::Registry& r) -> void { os << r; });
  return os << ", activity: " << *h.activity << " }";
}

}  // namespace lumora::host

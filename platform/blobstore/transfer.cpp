/*
 * Both ends of a blob transfer over a p2p connection. A provider admits a connection, reads one
 * request per stream and streams back the encoded groups it holds; a fetch asks for the groups its
 * store lacks, decodes the answer and commits what it decoded. The owner takes part through
 * channels: events go out carrying a Decision, whose answer resumes the waiting coroutine, and
 * each request can have its own queue of transfer updates. The two ends share refused_code and
 * failed_code, which the fetch turns back into readable errors.
 */
#include "blobstore/transfer.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the wrong delete in some frames and
// warns about its own mistake.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "p2p/connection.hpp"

namespace lumora::blobstore {

namespace {

constexpr const char* log_target = "lumora_blobstore";
using BoolChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
// Bytes put on the stream at once.
constexpr std::size_t send_batch = 256 << 10;
// How much a fetch gathers before it syncs and records what it holds.
constexpr std::uint64_t commit_bytes = 256ull << 20;
// Tested only when a group arrives, so a stalled stream does not trigger a commit by itself.
constexpr auto commit_interval = std::chrono::seconds(2);

// Five bytes of the id, so ten hex digits, enough to tell peers apart in a log line.
std::string short_id(const p2p::NodeId& id) {
  return core::hex(std::span(id.bytes()).first(5));
}

// A connection error for a fetch: a refusal by the provider reads as one.
[[noreturn]] void rethrow_transfer(const std::exception_ptr& e) {
  // Rethrowing lets the handlers sort the error by type. An exception that matches none of them
  // leaves unchanged, so the function never returns.
  try {
    std::rethrow_exception(e);
  } catch (const p2p::ConnectionError& c) {
    if (c.reason().remote_application(refused_code)) {
      throw core::Error("connection refused by the provider", core::ErrorKind::permission_denied);
    }
    throw core::context("blob transfer failed", c);
  } catch (const p2p::StreamError& s) {
    if (s.kind() == p2p::StreamError::Kind::reset && s.code() == failed_code) {
      throw core::Error("the provider could not send the blob", core::ErrorKind::invalid_data);
    }
    throw core::context("blob transfer failed", s);
  } catch (const core::Error&) {
    throw;
  }
}

}  // namespace

// --- decisions and reports ---------------------------------------------------------------

struct Decision::State {
  // Room for one answer, so answering succeeds before anyone waits and needs no coroutine.
  explicit State(asio::any_io_executor ex) : ch(ex, 1) {}
  BoolChannel ch;
  std::atomic<bool> answered{false};
};

Decision::Decision(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

// A Decision dropped unanswered counts as a no; otherwise the coroutine in wait() would stay
// suspended. A moved-from one has no state and answers nothing.
Decision::~Decision() {
  if (state_) answer(false);
}

Decision& Decision::operator=(Decision&& o) noexcept {
  if (this != &o) {
    // The decision being overwritten may still have a waiter, so it is refused before its state is
    // let go.
    if (state_) answer(false);
    state_ = std::move(o.state_);
  }
  return *this;
}

void Decision::answer(bool yes) {
  // The exchange lets just the first answer through: after answer(true), the destructor's
  // answer(false) does nothing.
  if (state_ && !state_->answered.exchange(true))
    state_->ch.try_send(boost::system::error_code{}, yes);
}

// Takes the shared state rather than the Decision, which by then has been moved into the event and
// belongs to the owner. A channel error reads as a no.
core::Task<bool> Decision::wait(std::shared_ptr<State> state) {
  auto [ec, yes] = co_await state->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec && yes;
}

TransferUpdates::TransferUpdates(asio::any_io_executor ex)
    : ch_(std::make_shared<Channel>(ex, 64)) {}

TransferUpdates::~TransferUpdates() {
  ch_->close();
}

core::Task<std::optional<TransferUpdate>> TransferUpdates::next() {
  // The channel can still be open after the final report, so without this flag another call would
  // wait for an update that never comes.
  if (ended_) co_return std::nullopt;
  auto [ec, u] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  if (std::holds_alternative<TransferCompleted>(u) || std::holds_alternative<TransferAborted>(u)) {
    ended_ = true;
  }
  co_return u;
}

// Never waits: when the 64 slots are full the update is dropped. That costs little, since each one
// carries the running total and a later one makes up for it.
void TransferUpdates::progress(std::uint64_t bytes) {
  ch_->try_send(boost::system::error_code{}, TransferUpdate{TransferProgress{bytes}});
}

// Waits for room instead of dropping, as the start and end of a transfer must not be lost. The
// local copy of the pointer keeps the channel alive while suspended, and a closed channel just
// ends the wait.
core::Task<void> TransferUpdates::send(TransferUpdate u) {
  auto ch = ch_;
  co_await ch->async_send(boost::system::error_code{}, std::move(u),
                          asio::as_tuple(asio::use_awaitable));
}

core::Task<std::optional<ProviderEvent>> ProviderEvents::next() {
  auto [ec, e] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(e);
}

// --- provider ------------------------------------------------------------------------------

std::pair<std::shared_ptr<Provider>, std::shared_ptr<ProviderEvents>> Provider::create(
    std::shared_ptr<Store> store, ProviderOptions options) {
  // The capacity is raised to at least 1, so an option of 0 still gives a buffered channel.
  // Provider and ProviderEvents share it, and the provider's destructor closes it, which ends the
  // owner's loop with nullopt.
  auto ch = std::make_shared<ProviderEvents::Channel>(
      store->executor(), std::max<std::size_t>(1, options.event_capacity));
  std::shared_ptr<Provider> p(new Provider(std::move(store), options, ch));
  return {p, std::make_shared<ProviderEvents>(ch)};
}

Provider::Provider(std::shared_ptr<Store> store, ProviderOptions options,
                   std::shared_ptr<ProviderEvents::Channel> ch)
    : store_(std::move(store)), options_(options), events_(std::move(ch)) {}

Provider::~Provider() {
  events_->close();
}

std::string Provider::debug() const {
  return fmt::format("BlobProvider({})", store_->folder().string());
}

// Returns false both when the owner says no and when the event channel is closed, so with nobody
// listening the default is refusal.
core::Task<bool> Provider::ask(ProviderEvent event, std::shared_ptr<Decision::State> decision) {
  auto [ec] = co_await events_->async_send(boost::system::error_code{}, std::move(event),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  co_return co_await Decision::wait(std::move(decision));
}

core::Task<void> Provider::accept(std::shared_ptr<p2p::Connection> conn) {
  std::uint64_t id = conn->stable_id();
  auto who = short_id(conn->remote_node_id());
  if (options_.ask_connections) {
    Decision d(store_->executor());
    // Taken before the Decision is moved into the event; afterwards `d` no longer holds it.
    auto state = d.state();
    ProviderEvent ev{ClientConnected{id, conn->remote_node_id(), std::move(d)}};
    bool ok = co_await ask(std::move(ev), state);
    if (!ok) {
      // The fetching side recognises this code in rethrow_transfer and reports permission_denied.
      conn->close(refused_code, "connection refused");
      co_return;
    }
  }
  // Reached only once the owner has agreed, or when no question is asked. A refused connection
  // returns earlier and so gets no ConnectionClosed event.
  conn->admit();
  auto self = shared_from_this();
  auto serve_one = [self, conn](p2p::BiStream s) { return self->serve(conn, std::move(s)); };
  co_await p2p::serve_streams(conn, serve_one, std::string(log_target), "blob request",
                              store_->executor());
  if (options_.ask_connections) {
    ProviderEvent ev{ConnectionClosed{id}};
    co_await events_->async_send(boost::system::error_code{}, std::move(ev),
                                 asio::as_tuple(asio::use_awaitable));
  }
  (void)who;
}

namespace {

core::Task<void> write_status(p2p::SendStream& send, Status status) {
  std::uint8_t b = static_cast<std::uint8_t>(status);
  co_await send.write(std::span(&b, 1));
  co_await send.finish();
}

}  // namespace

core::Task<void> Provider::serve(std::shared_ptr<p2p::Connection> conn, p2p::BiStream stream) {
  auto who = short_id(conn->remote_node_id());
  Request req;
  try {
    auto bytes = co_await stream.recv->read_to_end(max_request_size);
    req = decode_request(bytes);
  } catch (const std::exception& e) {
    // A request that cannot be read gets no answer.
    core::log::get(log_target)
        ->warn("requête de blob illisible de {} : {}", who, core::escape_control(core::chain(e)));
    // The requester sees the same code as for a send that broke off, and reports that the provider
    // could not send the blob.
    stream.send->reset(failed_code);
    co_return;
  }
  std::uint64_t request = next_request_++;
  std::shared_ptr<TransferUpdates> updates;
  if (options_.ask_requests) {
    updates = std::make_shared<TransferUpdates>(store_->executor());
    Decision d(store_->executor());
    auto state = d.state();
    ProviderEvent ev{
        BlobRequested{conn->stable_id(), request, req.hash, req.chunks, std::move(d), updates}};
    bool ok = co_await ask(std::move(ev), state);
    if (!ok) {
      co_await write_status(*stream.send, Status::refused);
      co_return;
    }
  }
  // Once accepted, every path ends the request's reports: the owner shows the transfer
  // until they end.
  std::unique_ptr<Store::Reader> reader;
  std::string unusable = "blob not held";
  try {
    reader = store_->open_reader(req.hash);
  } catch (const std::exception& e) {
    unusable = core::chain(e);
  }
  if (!reader) {
    try {
      co_await write_status(*stream.send, Status::not_found);
    } catch (const std::exception& e) {
      // The requester is gone; the owner still learns that the transfer ended.
      unusable += "; " + core::chain(e);
    }
    TransferUpdate u = TransferAborted{unusable};
    if (updates) co_await updates->send(std::move(u));
    co_return;
  }
  std::uint64_t groups = group_count(reader->size());
  // Sends what is both asked for and held, plus the last group in any case, because that group is
  // what proves the blob's size to the fetch. With 100 groups, 0 to 49 and 99 held and 10 to 59
  // asked for, groups 10 to 49 and 99 go out.
  RangeSet send = groups_of_chunks(req.chunks, reader->size()).intersect(reader->groups());
  send.add(groups - 1, groups);
  if (updates) {
    TransferUpdate u = TransferStarted{reader->size()};
    co_await updates->send(std::move(u));
  }
  Encoder enc(*reader, send);
  std::vector<std::uint8_t> buf;
  // One batch plus a group and 64 bytes, 262144 + 16384 + 64 = 278592. clear() keeps the
  // allocation, so later rounds reuse it.
  buf.reserve(send_batch + group_size + 64);
  std::optional<std::string> failure;
  try {
    bool more = true;
    while (more) {
      buf.clear();
      more = enc.fill(buf, send_batch);
      co_await stream.send->write(buf);
      if (updates) updates->progress(enc.data_bytes());
    }
    co_await stream.send->finish();
  } catch (const std::exception& e) {
    // Only the text is kept here, because co_await is not allowed inside a handler and the abort
    // report has to be awaited.
    failure = core::chain(e);
  }
  if (failure) {
    stream.send->reset(failed_code);
    core::log::get(log_target)
        ->warn("envoi du blob {} à {} interrompu : {}", req.hash.hex(), who, *failure);
    TransferUpdate u = TransferAborted{*failure};
    if (updates) co_await updates->send(std::move(u));
    co_return;
  }
  if (updates) {
    TransferUpdate u = TransferCompleted{enc.data_bytes()};
    co_await updates->send(std::move(u));
  }
}

// --- fetch ---------------------------------------------------------------------------------

namespace {

// Bytes arriving on a stream, handed out in pieces of the size the decoder asks for.
class Inbox {
 public:
  // The buffer is 4 MiB and never grows, so a single fill() must not ask for more than that.
  explicit Inbox(p2p::RecvStream& recv) : recv_(recv), buf_(4 << 20) {}
  // Ensures `n` bytes are buffered; false when the stream ended first.
  core::Task<bool> fill(std::size_t n) {
    while (end_ - begin_ < n) {
      // Moves the unread bytes to the front when `n` would not fit behind begin_, or resets both
      // offsets when nothing is unread. With begin_ 1000 bytes before the end and n = 16384, the
      // tail is shifted first. This leaves free space after end_, so a read of 0 can only mean the
      // stream ended.
      if (buf_.size() - begin_ < n || begin_ == end_) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      std::size_t got = co_await recv_.read_some(std::span(buf_).subspan(end_));
      if (got == 0) co_return false;
      end_ += got;
    }
    co_return true;
  }
  // Needs a fill() of at least `n` beforehand. The span points into the buffer and holds only
  // until the next fill(), which may move or overwrite those bytes.
  std::span<const std::uint8_t> take(std::size_t n) {
    std::span<const std::uint8_t> s(buf_.data() + begin_, n);
    begin_ += n;
    return s;
  }
  bool empty() const { return begin_ == end_; }

 private:
  p2p::RecvStream& recv_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

core::Task<FetchResult> Store::fetch(std::shared_ptr<p2p::Connection> conn, Hash hash,
                                     FetchProgress progress) {
  // Runs on the store's own executor while the caller awaits the result. The captures keep the
  // store and connection alive, and co_spawn keeps the closure itself until the coroutine ends.
  auto work = [self = shared_from_this(), conn, hash, progress]() -> core::Task<FetchResult> {
    FetchResult result;
    auto entry = self->lease(hash);
    BlobStatus before = self->status(hash);
    if (before.complete) {
      result.complete = true;
      co_return result;
    }
    RangeSet held = self->held_groups(hash);
    // Without a known size the request is open-ended, and the decoder is given no size either.
    RangeSet all = before.size ? RangeSet::single(0, group_count(*before.size)) : RangeSet::all();
    RangeSet want = chunks_of_groups(all.minus(held));
    // A request carries at most max_ranges ranges, so a very fragmented blob is asked for in part.
    // Completeness is read from the store at the end, so such a fetch reports false and a later
    // one can go on from there.
    if (want.ranges().size() > max_ranges) {
      want =
          RangeSet(std::vector<Range>(want.ranges().begin(), want.ranges().begin() + max_ranges));
    }
    Writer writer(*self, entry);
    Decoder dec(hash, want, before.size);
    std::exception_ptr failure;
    try {
      auto s = co_await conn->open_bi();
      auto request = encode_request(Request{hash, want});
      co_await s.send->write(request);
      co_await s.send->finish();
      Inbox in(*s.recv);
      auto last_commit = std::chrono::steady_clock::now();
      while (!dec.done()) {
        std::size_t n = dec.wanted();
        if (!co_await in.fill(n)) {
          throw core::Error("blob answer ended early", core::ErrorKind::invalid_data);
        }
        auto item = dec.next(in.take(n));
        if (!item) continue;
        auto* g = std::get_if<Decoder::Group>(&*item);
        if (g == nullptr) continue;
        std::optional<std::uint64_t> proven;
        // Only the last group fixes the total size: index 2 with 5 bytes gives 2 * 16384 + 5 =
        // 32773.
        if (g->last) proven = g->index * group_size + g->data.size();
        writer.group(g->index, g->data, g->cv, proven);
        result.bytes_received += g->data.size();
        auto now = std::chrono::steady_clock::now();
        if (writer.pending_bytes() >= commit_bytes || now - last_commit >= commit_interval) {
          writer.commit_later();
          last_commit = now;
        }
        // Asked after the group has reached the writer, so stopping here still keeps that group
        // through the final commit.
        if (progress && !progress(result.bytes_received)) {
          result.stopped = true;
          s.recv->stop(0);
          break;
        }
      }
      // The decoder is done, so one more byte, buffered or still to arrive, is an error. A stopped
      // fetch skips this, having left the rest unread on purpose.
      if (!result.stopped && (!in.empty() || co_await in.fill(1))) {
        throw core::Error("blob answer has bytes after its end", core::ErrorKind::invalid_data);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // What was verified is kept whatever ended the fetch.
    try {
      writer.commit();
    } catch (const std::exception& e) {
      // The first failure wins: a commit error is thrown only if the transfer itself went well,
      // but it is logged either way.
      if (!failure) failure = std::current_exception();
      core::log::get(log_target)->warn("blob {} : {}", hash.hex(), core::chain(e));
    }
    if (failure) rethrow_transfer(failure);
    result.complete = self->status(hash).complete;
    co_return result;
  };
  return asio::co_spawn(ctx_->get_executor(), std::move(work), asio::use_awaitable);
}

}  // namespace lumora::blobstore

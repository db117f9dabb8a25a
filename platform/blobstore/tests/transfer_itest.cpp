// Two nodes on loopback over the real QUIC layer: one provides blobs from its store, the
// other fetches them, with the provider's owner deciding through the event channel.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "blobstore/transfer.hpp"
#include "core/error.hpp"
#include "p2p/tests/quic_support.hpp"
#include "store_support.hpp"

namespace lumora::blobstore {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using p2p::testing::direct_addr;
using p2p::testing::Endpoints;
using p2p::testing::loopback_builder;

// Both stores of a Pair are opened with these options, and so is the client store that the resume
// test opens a second time.
StoreOptions no_timer() {
  StoreOptions o;
  o.gc_interval = std::chrono::seconds(0);
  return o;
}

// Long enough that only a hang runs into it.
constexpr auto hang_limit = 30s;

// The provider's owner: decides by policy and records what it is told.
class Owner {
 public:
  // The event loop reads these flags on a runtime thread without taking mu_, so a test must set
  // them before it opens its first connection.
  bool accept_connections = true;
  bool accept_requests = true;
  // Requests wait for release() instead of being answered.
  bool hold_requests = false;

  // Call once, before connections can arrive. The loop is counted before it is spawned; counted
  // inside the coroutine, it could be missed by a wait_ended() that ran first and found zero.
  void start(asio::any_io_executor ex, std::shared_ptr<ProviderEvents> events) {
    ex_ = ex;
    started();
    core::spawn(ex, loop(ex, std::move(events)), "test", "owner");
  }

  // Waits until `done(log, updates)` holds; false when it still did not after a long time.
  // The owner hears of events in its own tasks, after the fetching side has seen their
  // effect.
  template <class F>
  bool wait_until(F done) const {
    // The predicate runs with mu_ held, so it must look only at the log and updates passed to it.
    // Calling log() or updates() from inside it would lock mu_ a second time and hang.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, hang_limit, [&] { return done(log_, updates_); });
  }
  // Accepts the requests held so far.
  void release() {
    // The held requests are moved out under the lock and answered after it is dropped, because
    // started() takes the same mutex.
    std::vector<BlobRequested> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& r : held) {
      started();
      // The watcher is started before the answer goes out, so the reports of the transfer have a
      // reader from the beginning.
      core::spawn(ex_, watch(r.updates), "test", "updates");
      r.decision.accept();
    }
  }
  // Waits until the event loop and every report watcher have ended: they hold channels of
  // the provider's store, which must not outlive it.
  bool wait_ended() const {
    std::unique_lock lock(mu_);
    // running_ counts the event loop plus one watcher for each accepted request, and drops as each
    // of them finishes.
    return changed_.wait_for(lock, hang_limit, [&] { return running_ == 0; });
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<RangeSet> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<TransferUpdate> updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  p2p::NodeId last_node() const {
    std::lock_guard lock(mu_);
    return node_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
    changed_.notify_all();
  }
  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mu_);
    --running_;
    changed_.notify_all();
  }

  core::Task<void> loop(asio::any_io_executor ex, std::shared_ptr<ProviderEvents> events) {
    // The event lives for one pass of the loop. A Decision still inside it at the end of the pass
    // is destroyed there and counts as a refusal, which is why a held request has to be moved out.
    // The loop ends once the provider has closed the channel.
    while (auto e = co_await events->next()) {
      if (auto* c = std::get_if<ClientConnected>(&*e)) {
        {
          // The lock has its own scope because note() locks mu_ again.
          std::lock_guard lock(mu_);
          node_ = c->node;
        }
        note("connected");
        if (accept_connections) c->decision.accept();
        // Refusing is done by dropping the decision.
      } else if (std::get_if<ConnectionClosed>(&*e)) {
        note("closed");
      } else if (auto* r = std::get_if<BlobRequested>(&*e)) {
        note("request");
        {
          // The chunks are recorded before the request is answered, so a test whose fetch has
          // returned can rely on finding its request in requests().
          std::lock_guard lock(mu_);
          requests_.push_back(r->chunks);
        }
        if (hold_requests) {
          std::lock_guard lock(mu_);
          // Moving the whole event keeps both its decision and its report channel alive until
          // release().
          held_.push_back(std::move(*r));
        } else if (accept_requests) {
          r->decision.accept();
          started();
          core::spawn(ex, watch(r->updates), "test", "updates");
        } else {
          r->decision.refuse();
        }
      }
    }
    ended();
  }

  // Collects the reports of one request until next() has nothing more to give, which is after the
  // completed or aborted report.
  core::Task<void> watch(std::shared_ptr<TransferUpdates> u) {
    while (auto x = co_await u->next()) {
      std::lock_guard lock(mu_);
      updates_.push_back(*x);
      changed_.notify_all();
    }
    // The channel is let go before the count drops. In the other order wait_ended() could return,
    // and the store be destroyed, while this task still held it.
    u.reset();
    ended();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int running_ = 0;
  asio::any_io_executor ex_;
  std::vector<BlobRequested> held_;
  std::vector<std::string> log_;
  std::vector<RangeSet> requests_;
  std::vector<TransferUpdate> updates_;
  p2p::NodeId node_;
};

// A providing node and a fetching node, each with its own store.
struct Pair {
  // Members are destroyed from last to first, so the order matters: the stores and endpoints go
  // before the runtime they run on, and the directory goes last, after the stores that keep their
  // files in it.
  TempDir dir;
  core::Runtime rt{4};
  Endpoints endpoints{rt.executor()};
  std::shared_ptr<Store> server_store = Store::open(dir / "server", no_timer());
  std::shared_ptr<Store> client_store = Store::open(dir / "client", no_timer());
  std::shared_ptr<p2p::Endpoint> server = endpoints.bind(loopback_builder().alpns({}));
  std::shared_ptr<p2p::Endpoint> client = endpoints.bind(loopback_builder());
  Owner owner;
  std::shared_ptr<p2p::Router> router;

  Pair() {
    auto [provider, events] = Provider::create(server_store);
    // The owner listens before the router accepts anything, so the first connection already finds
    // someone to answer it.
    owner.start(rt.executor(), events);
    router = p2p::Router::Builder(server).accept(std::string(alpn), provider).spawn();
  }
  ~Pair() {
    // The steps run from the outside in: the router stops, the endpoints close, the provider is
    // released and only then are the owner's tasks awaited. All of it happens while the member
    // stores still exist.
    p2p::testing::run(rt.executor(), router->shutdown());
    endpoints.close_all();
    // The provider goes with the router and closes its event channel, which ends the owner.
    router.reset();
    EXPECT_TRUE(owner.wait_ended()) << "the owner's tasks did not end";
  }
  std::shared_ptr<p2p::Connection> connect() {
    return p2p::testing::run(rt.executor(),
                             client->connect(direct_addr(*server), std::string(alpn)));
  }
  FetchResult fetch(std::shared_ptr<p2p::Connection> c, const Hash& h, FetchProgress p = {}) {
    return p2p::testing::run(rt.executor(), client_store->fetch(std::move(c), h, std::move(p)));
  }
  // Runs `fetch` and gives the error chain it ended with, or "" when it succeeded.
  std::string fetch_error(const Hash& h) {
    // Each call opens a new connection, so one failed fetch cannot affect the next through a
    // connection it left closed.
    try {
      fetch(connect(), h);
      return "";
    } catch (const std::exception& e) {
      return core::chain(e);
    }
  }
  Hash provide(const std::vector<std::uint8_t>& data, ImportMode mode, const std::string& name) {
    // In reference mode the provider goes on reading this very file, which lets a test change the
    // blob later by writing to dir / name. The name also forms the tag, so different blobs need
    // different names.
    write_file(dir / name, data);
    return import(*server_store, dir / name, mode, "t-" + name);
  }
};

TEST(Transfer, FullFetchWithMonotonicProgressAndReports) {
  Pair p;
  // This is 3158073 bytes: 192 full groups of 16384 and a last one of 12345, so the transfer
  // covers many groups and a partial end.
  auto data = pattern((3 << 20) + 12345, 1);
  Hash h = p.provide(data, ImportMode::reference, "big");
  std::vector<std::uint64_t> seen;
  auto conn = p.connect();
  auto r = p.fetch(conn, h, [&](std::uint64_t n) {
    seen.push_back(n);
    return true;
  });
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.bytes_received, data.size());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress went backwards";
  EXPECT_EQ(seen.back(), data.size());
  auto s = run(*p.client_store, p.client_store->info(h));
  EXPECT_TRUE(s.complete);
  run(*p.client_store, p.client_store->export_to(h, p.dir / "got", ExportMode::copy));
  EXPECT_EQ(read_all(p.dir / "got"), data);
  // A second fetch of a complete blob transfers nothing.
  EXPECT_EQ(p.fetch(conn, h).bytes_received, 0u);

  // The owner logs "closed" only when the connection ends, and conn would otherwise stay open
  // until the end of the test.
  conn->close(0, "done");
  // The log and the reports are filled by separate tasks, so either may be last; the wait covers
  // both.
  EXPECT_TRUE(p.owner.wait_until([](const auto& log, const auto& updates) {
    return !log.empty() && log.back() == "closed" && !updates.empty() &&
           std::holds_alternative<TransferCompleted>(updates.back());
  }));
  // A single "request" also proves that the second fetch sent nothing: it returned as soon as the
  // store reported the blob complete.
  EXPECT_EQ(p.owner.log(), (std::vector<std::string>{"connected", "request", "closed"}));
  EXPECT_EQ(p.owner.last_node(), p.client->node_id());
  auto updates = p.owner.updates();
  // Only the first and last reports are certain to arrive. Progress reports are dropped when their
  // channel is full, so their number is not checked.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(std::get<TransferStarted>(updates.front()).size, data.size());
  EXPECT_EQ(std::get<TransferCompleted>(updates.back()).bytes, data.size());
  std::uint64_t last = 0;
  for (const auto& u : updates) {
    if (auto* pr = std::get_if<TransferProgress>(&u)) {
      EXPECT_GE(pr->bytes, last) << "provider progress went backwards";
      last = pr->bytes;
    }
  }
}

TEST(Transfer, EmptyAndOneGroupBlobs) {
  Pair p;
  // An empty blob, a single byte and exactly one full group of 16 KiB: the sizes where the first
  // group is also the last.
  for (std::size_t size : {0UL, 1UL, 16384UL}) {
    SCOPED_TRACE(size);
    auto data = pattern(size, 2);
    Hash h = p.provide(data, ImportMode::copy, "f" + std::to_string(size));
    auto r = p.fetch(p.connect(), h);
    EXPECT_TRUE(r.complete);
    run(*p.client_store, p.client_store->export_to(h, p.dir / "out", ExportMode::copy));
    EXPECT_EQ(read_all(p.dir / "out"), data);
  }
}

TEST(Transfer, ResumesAfterMidTransferCloseAndRestart) {
  Pair p;
  auto data = pattern(24 << 20, 3);
  Hash h = p.provide(data, ImportMode::reference, "big");
  run(*p.client_store, p.client_store->set_tag("keep", h));
  auto conn = p.connect();
  bool closed = false;
  // The callback drops the connection once 6 of the 24 MiB have arrived but still returns true, so
  // the fetch must end by an exception and not as a stopped one. Data already buffered can bring
  // further calls, and the flag keeps them from closing again.
  EXPECT_THROW(p.fetch(conn, h,
                       [&](std::uint64_t n) {
                         if (n >= (6 << 20) && !closed) {
                           closed = true;
                           conn->close(0, "going away");
                         }
                         return true;
                       }),
               core::Error);
  ASSERT_TRUE(closed);
  auto held = run(*p.client_store, p.client_store->info(h)).bytes_held;
  EXPECT_GT(held, 0u) << "verified groups must be kept when the connection drops";
  EXPECT_LT(held, data.size());

  // A restart: the store is opened afresh and the fetch goes on from what it holds.
  p.client_store.reset();
  // The first store was released beforehand, so the count checked next comes from what was written
  // to disk and not from memory.
  p.client_store = Store::open(p.dir / "client", no_timer());
  EXPECT_EQ(run(*p.client_store, p.client_store->info(h)).bytes_held, held);
  auto r = p.fetch(p.connect(), h);
  EXPECT_TRUE(r.complete);
  // The extra group allows for the last one, which the provider sends whether or not it was asked
  // for. With 6 MiB held, for example, at most 18 MiB and 16 KiB may arrive.
  EXPECT_LE(r.bytes_received, data.size() - held + group_size)
      << "the resumed fetch asked again for bytes it held";
  auto second = p.owner.requests().back();
  EXPECT_FALSE(second.contains(0)) << "the resumed request named the first chunk again";
  run(*p.client_store, p.client_store->export_to(h, p.dir / "got", ExportMode::reference));
  EXPECT_EQ(read_all(p.dir / "got"), data);
}

// Every group verified before the stop is kept, also those still waiting for the disk in
// the writer's batches, so the next fetch asks for none of them again.
TEST(Transfer, StopKeepsWhatArrived) {
  Pair p;
  auto data = pattern(40 << 20, 4);
  Hash h = p.provide(data, ImportMode::copy, "big");
  auto r = p.fetch(p.connect(), h, [](std::uint64_t n) { return n < (21 << 20) + 3 * group_size; });
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.complete);
  auto s = run(*p.client_store, p.client_store->info(h));
  EXPECT_EQ(s.ranges, RangeSet::single(0, r.bytes_received)) << "verified groups were lost";
  auto rest = p.fetch(p.connect(), h);
  EXPECT_TRUE(rest.complete);
  EXPECT_EQ(rest.bytes_received, data.size() - s.bytes_held) << "kept groups came again";
  run(*p.client_store, p.client_store->export_to(h, p.dir / "got", ExportMode::copy));
  EXPECT_TRUE(read_all(p.dir / "got") == data);
}

TEST(Transfer, RefusalsEndTheFetchWithAnError) {
  struct Case {
    const char* what;
    bool connections;
    bool requests;
    const char* error;
  };
  // Each case closes one gate and leaves the other open, so the expected text shows which refusal
  // was met: the first closes the connection, the second answers with a status on the stream.
  for (const auto& c : {Case{"refused connection", false, true, "connection refused"},
                        Case{"refused request", true, false, "request refused"}}) {
    SCOPED_TRACE(c.what);
    // Every case needs a fresh pair, since the policy has to be set before connecting.
    Pair p;
    p.owner.accept_connections = c.connections;
    p.owner.accept_requests = c.requests;
    Hash h = p.provide(pattern(50000, 5), ImportMode::copy, "f");
    auto err = p.fetch_error(h);
    // The error is a whole chain of messages, so the test looks for a part of it.
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(run(*p.client_store, p.client_store->info(h)).bytes_held, 0u);
  }
}

TEST(Transfer, UnknownBlobIsNotFound) {
  Pair p;
  // The owner accepts this request by default; the failure comes afterwards, when the provider
  // looks for a blob that was never imported.
  auto err = p.fetch_error(hash_bytes(pattern(10, 6)));
  EXPECT_NE(err.find("blob not held by the provider"), std::string::npos) << err;
}

// A requester that leaves before its answer is written still ends the provider owner's
// report of the request, which would otherwise show a transfer forever.
TEST(Transfer, ARequesterGoneBeforeTheAnswerStillEndsTheReport) {
  Pair p;
  p.owner.hold_requests = true;
  auto conn = p.connect();
  // The request is written by hand because a real fetch would stay and wait for the answer. The
  // closure must outlive the run below, as the coroutine reaches conn through it.
  auto request = [&]() -> core::Task<void> {
    auto s = co_await conn->open_bi();
    // The provider holds no such blob, so after release() it takes the path that writes a "not
    // found" status to a requester already gone.
    auto bytes = encode_request(Request{hash_bytes(pattern(10, 11)), RangeSet::all()});
    co_await s.send->write(bytes);
    // The provider reads a request up to the end of the stream, so without this the owner would
    // not be asked.
    co_await s.send->finish();
  };
  p2p::testing::run(p.rt.executor(), request());
  // Having written the request does not mean the provider has read it. Closing before the owner
  // has logged it could lose the request.
  ASSERT_TRUE(p.owner.wait_until([](const auto& log, const auto&) {
    return std::find(log.begin(), log.end(), "request") != log.end();
  }));
  conn->close(0, "gone");
  // Waiting for "closed" makes sure the provider has noticed the departure before the request is
  // accepted.
  ASSERT_TRUE(p.owner.wait_until(
      [](const auto& log, const auto&) { return !log.empty() && log.back() == "closed"; }));
  p.owner.release();
  EXPECT_TRUE(p.owner.wait_until([](const auto&, const auto& updates) {
    return !updates.empty() && std::holds_alternative<TransferAborted>(updates.back());
  })) << "the report of a request whose requester left never ended";
}

// Keeps size and modification time, so only the provider's check of each group can tell.
void tamper_keeping_identity(const fs::path& f, std::size_t offset) {
  // The offset must lie inside the file. A failed assertion here leaves only this function, not
  // the test that called it.
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  auto data = read_all(f);
  // Flipping all eight bits guarantees that the byte differs, whatever it was.
  data[offset] ^= 0xff;
  write_file(f, data);
  // The order is fixed by utimensat: access time first, then modification time. Nanoseconds are
  // restored as well.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
}

TEST(Transfer, TamperedReferencedFileFailsTheRequest) {
  Pair p;
  auto data = pattern(40 * group_size, 7);
  Hash h = p.provide(data, ImportMode::reference, "ref");
  // The changed byte is the sixth of group 20 out of groups 0 to 39, so the provider starts
  // sending good groups before it meets the bad one.
  tamper_keeping_identity(p.dir / "ref", 20 * group_size + 5);
  auto err = p.fetch_error(h);
  EXPECT_NE(err.find("could not send"), std::string::npos) << err;
  auto s = run(*p.client_store, p.client_store->info(h));
  EXPECT_FALSE(s.complete);
  EXPECT_FALSE(s.ranges.intersects(20 * group_size, 21 * group_size))
      << "the tampered group must never be kept";
  // The provider resets the stream before it reports the abort, so the fetch can fail before its
  // owner has heard.
  EXPECT_TRUE(p.owner.wait_until([](const auto&, const auto& updates) {
    return !updates.empty() && std::holds_alternative<TransferAborted>(updates.back());
  })) << "the provider's owner never heard that the transfer was aborted";

  // A change the identity shows: the provider no longer holds the blob at all.
  write_file(p.dir / "ref", pattern(40 * group_size, 8));
  // The replacement has the same length as the original, so its size alone would not give it away.
  err = p.fetch_error(h);
  EXPECT_NE(err.find("blob not held by the provider"), std::string::npos) << err;
}

TEST(Transfer, ConcurrentFetchesOfOneHashAgree) {
  Pair p;
  auto data = pattern(12 << 20, 9);
  Hash h = p.provide(data, ImportMode::copy, "big");
  auto a = p.connect();
  auto b = p.connect();
  // Both fetches run at once on the same store over separate connections, and the operator waits
  // for both. An exception from either would fail the test.
  auto both = [&]() -> core::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (p.client_store->fetch(a, h) && p.client_store->fetch(b, h));
    // This leaves open which of the two finds the blob complete; the store's own status is checked
    // afterwards.
    EXPECT_TRUE(ra.complete || rb.complete);
  };
  p2p::testing::run(p.rt.executor(), both());
  EXPECT_TRUE(run(*p.client_store, p.client_store->info(h)).complete);
  run(*p.client_store, p.client_store->export_to(h, p.dir / "got", ExportMode::copy));
  EXPECT_EQ(read_all(p.dir / "got"), data);
}

TEST(Transfer, MalformedRequestGetsNoAnswerAndTheConnectionGoesOn) {
  Pair p;
  auto data = pattern(70000, 10);
  Hash h = p.provide(data, ImportMode::copy, "f");
  auto conn = p.connect();
  // Returns "answered" if the stream ends normally, even without any bytes, and the error text if
  // it is reset.
  auto bad = [&]() -> core::Task<std::string> {
    auto s = co_await conn->open_bi();
    std::vector<std::uint8_t> junk{0, 1, 2, 3};
    co_await s.send->write(junk);
    co_await s.send->finish();
    try {
      co_await s.recv->read_to_end(1024);
      co_return "answered";
    } catch (const std::exception& e) {
      co_return core::chain(e);
    }
  };
  auto outcome = p2p::testing::run(p.rt.executor(), bad());
  EXPECT_NE(outcome, "answered");
  // The same connection is used again: an unreadable request costs only its own stream.
  EXPECT_TRUE(p.fetch(conn, h).complete);
}

// Answers every request with the blob's encoding, one byte of group `bad` altered on the
// way: the proof nodes are the blob's own, the data is not.
class LyingProvider : public p2p::ProtocolHandler, Source {
 public:
  LyingProvider(std::vector<std::uint8_t> data, std::uint64_t bad)
      : data_(std::move(data)), tree_(hash_tree(data_, 1)), bad_(bad) {
    altered_.assign(data_.begin() + static_cast<std::ptrdiff_t>(bad * group_size),
                    data_.begin() + static_cast<std::ptrdiff_t>(bad * group_size +
                                                                group_length(data_.size(), bad)));
    altered_[7] ^= 0x01;
  }
  const Hash& hash() const { return tree_.root; }

  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    conn->admit();
    auto s = co_await conn->accept_bi();
    auto req = decode_request(co_await s.recv->read_to_end(max_request_size));
    RangeSet groups = groups_of_chunks(req.chunks, size());
    groups.add(group_count(size()) - 1, group_count(size()));
    auto answer = encode_all(*this, groups);
    co_await s.send->write(answer);
    co_await s.send->finish();
    co_await conn->closed();
  }

  std::uint64_t size() const override { return data_.size(); }
  Cv node(std::uint64_t i) override {
    Cv cv;
    std::memcpy(cv.data(), tree_.outboard.data() + 32 * i, 32);
    return cv;
  }
  std::span<const std::uint8_t> group(std::uint64_t g) override {
    if (g == bad_) return altered_;
    return std::span(data_).subspan(g * group_size, group_length(data_.size(), g));
  }

 private:
  std::vector<std::uint8_t> data_;
  Tree tree_;
  std::uint64_t bad_;
  std::vector<std::uint8_t> altered_;
};

// The store writes on a thread of its own in batches: a group that fails verification must
// still end the fetch with the error and never be kept, while the groups verified before it
// in the batches still waiting for the disk are.
TEST(Transfer, AGroupThatDoesNotVerifyIsRefusedAndWhatCameBeforeIsKept) {
  TempDir dir;
  core::Runtime rt{4};
  Endpoints endpoints{rt.executor()};
  auto data = pattern((30 << 20) + 777, 12);
  const std::uint64_t bad = 1500;  // in the third batch of the writer
  auto liar = std::make_shared<LyingProvider>(data, bad);
  auto server = endpoints.bind(loopback_builder().alpns({}));
  auto router = p2p::Router::Builder(server).accept(std::string(alpn), liar).spawn();
  auto client = endpoints.bind(loopback_builder());
  auto store = Store::open(dir / "client", no_timer());
  auto conn =
      p2p::testing::run(rt.executor(), client->connect(direct_addr(*server), std::string(alpn)));
  std::string err;
  try {
    p2p::testing::run(rt.executor(), store->fetch(conn, liar->hash()));
  } catch (const core::Error& e) {
    err = core::chain(e);
    EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data) << err;
  }
  EXPECT_FALSE(err.empty()) << "a blob with an altered group was taken";
  auto s = run(*store, store->info(liar->hash()));
  EXPECT_FALSE(s.complete);
  EXPECT_FALSE(s.ranges.intersects(bad * group_size, (bad + 1) * group_size))
      << "the altered group was kept";
  EXPECT_EQ(s.ranges, RangeSet::single(0, bad * group_size))
      << "groups verified before the altered one were lost";
  conn->close(0, "done");
  p2p::testing::run(rt.executor(), router->shutdown());
  endpoints.close_all();
}

// Holes spread over several write batches, a tail that is not a whole disk block, and
// groups already held on both sides of each hole.
TEST(Transfer, FillsHolesAcrossBatchesByteIdentical) {
  struct Case {
    const char* what;
    std::size_t size;
    std::vector<Range> held;  // groups
  };
  const std::vector<Case> cases{
      {"every third group held: batches of one group each", (20 << 20) + 777, {}},
      {"one hole over three batches", (40 << 20) + 5, {{0, 100}, {1400, 2561}}},
      {"only the last group held", (17 << 20) + 4095, {{1088, 1089}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto data = pattern(c.size, 13);
    Hash h = p.provide(data, ImportMode::copy, "big");
    RangeSet held;
    if (c.held.empty()) {
      for (std::uint64_t g = 0; g < group_count(c.size); g += 3) held.add(g, g + 1);
    } else {
      for (auto r : c.held) held.add(r.start, r.end);
    }
    keep_groups(*p.client_store, data, held);
    auto before = run(*p.client_store, p.client_store->info(h)).bytes_held;
    auto r = p.fetch(p.connect(), h);
    EXPECT_TRUE(r.complete);
    // The last group always comes again: it proves the size.
    std::uint64_t last = group_count(c.size) - 1;
    std::uint64_t again = held.contains(last) ? group_length(c.size, last) : 0;
    EXPECT_EQ(r.bytes_received, c.size - before + again) << "held groups were fetched again";
    run(*p.client_store, p.client_store->export_to(h, p.dir / "got", ExportMode::copy));
    EXPECT_TRUE(read_all(p.dir / "got") == data) << "the filled blob differs";
  }
}

// A disk that refuses a write (here a file size limit) ends the fetch with that error at
// once; the receiving side must not wait for the writer for ever.
TEST(Transfer, AWriteFailureEndsTheFetch) {
  Pair p;
  auto data = pattern(48 << 20, 14);
  Hash h = p.provide(data, ImportMode::copy, "big");
  auto conn = p.connect();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 12 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err;
  try {
    p.fetch(conn, h);
  } catch (const std::exception& e) {
    err = core::chain(e);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  EXPECT_NE(err.find("write failed"), std::string::npos) << err;
  auto s = run(*p.client_store, p.client_store->info(h));
  EXPECT_FALSE(s.complete);
  EXPECT_LE(s.bytes_held, std::uint64_t{12} << 20);
  // With room again the fetch finishes from what was kept.
  EXPECT_TRUE(p.fetch(p.connect(), h).complete);
  run(*p.client_store, p.client_store->export_to(h, p.dir / "got", ExportMode::copy));
  EXPECT_TRUE(read_all(p.dir / "got") == data);
}

}  // namespace
}  // namespace lumora::blobstore

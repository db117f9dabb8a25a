// The family loop and the direct read against members that answer as each test says, on
// the family protocol through a real relay: the loop's turns and its clock, the index
// exchange's limits, and the answers that a worker must not trust.
#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

// GCC 12 pairs Asio's coroutine frame allocator with the wrong delete in some frames and
// warns about its own mistake.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/blake3.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "family_client.hpp"
#include "family_directory.hpp"
#include "frame.hpp"
#include "host_node.hpp"
#include "i18n.hpp"

namespace lumora::family::testing {
namespace {

using namespace std::chrono_literals;
using guest::Guest;
using lumora::testing::eventually;
using lumora::testing::run;
using lumora::testing::TempDir;
using proto::Request;
using proto::Response;
namespace sfs = std::filesystem;

// One stream of a member: the request, and where the answer goes.
struct Stream {
  Request request;
  p2p::BiStream bi;
  // Kept beside the stream so that a script can close the member's whole connection, as the tests
  // of a dropped or revoked connection do.
  std::shared_ptr<p2p::Connection> conn;

  // Writes the framed message, then `raw` as plain bytes behind it, then ends the sending side.
  // `raw` is a view: the caller's buffer has to live until this task is done, which holds when the
  // caller keeps it in its own coroutine frame and awaits the answer.
  core::Task<void> answer(Response r, std::span<const std::uint8_t> raw = {}) {
    co_await proto::write_msg(*bi.send, r);
    if (!raw.empty()) co_await bi.send->write(raw);
    co_await bi.send->finish();
  }
};

// A member that answers FamilyShares from `shares` and everything else through `script`.
class Scripted : public p2p::ProtocolHandler {
 public:
  using Script = std::function<core::Task<void>(Stream&)>;

  Scripted(asio::any_io_executor ex, Script script) : ex_(ex), script_(std::move(script)) {}

  // Takes streams until the connection ends, whether accept_bi reports that by throwing or by
  // giving nothing. Each stream gets a task of its own, so a script that sleeps on one request
  // does not keep the next request of the same connection from being read.
  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    // Counted per connection, not per request: the loop tests tell a kept connection from a new
    // one by it.
    ++connections;
    for (;;) {
      std::optional<p2p::BiStream> bi;
      try {
        bi = co_await conn->accept_bi();
      } catch (const std::exception&) {
      }
      if (!bi) break;
      core::spawn(ex_, serve(conn, std::move(*bi)), "test", "member stream");
    }
  }

  // Returns a copy, so the lock is released before the answer is awaited and a test may change
  // `shares` between two syncs.
  std::vector<proto::ZadudInfo> offered() {
    std::lock_guard lock(mu);
    return shares;
  }

  std::atomic<int> connections{0};
  // Guards `shares` and `requests`, which stream tasks use on the runtime's threads while the test
  // reads or changes them on its own. SetUp fills `shares` without it because nothing is served
  // yet.
  std::mutex mu;
  std::vector<proto::ZadudInfo> shares;
  // Every request that was read whole, in the order the stream tasks recorded them, over all
  // connections of the test.
  std::vector<Request> requests;

 private:
  // The parameters are taken by value because the task goes on after the accept loop has moved to
  // the next stream.
  core::Task<void> serve(std::shared_ptr<p2p::Connection> conn, p2p::BiStream bi) {
    try {
      auto request = co_await proto::read_msg<Request>(*bi.recv);
      // The stream lives in this frame until the script returns, so scripts may hold it by
      // reference across their awaits.
      Stream s{std::move(request), std::move(bi), conn};
      {
        // Recorded before it is answered: a test that has an answer in hand finds its request in
        // the list.
        std::lock_guard lock(mu);
        requests.push_back(s.request);
      }
      // The share list is answered here, so even a script that stalls or refuses everything still
      // gets a client past this first exchange.
      if (std::get_if<Request::FamilyShares>(&s.request.v)) {
        Response shares{Response::Shares{offered()}};
        co_await s.answer(std::move(shares));
      } else {
        // What a script throws, such as a write on a connection it has closed, ends this stream
        // and no other.
        co_await script_(s);
      }
    } catch (const std::exception&) {
    }
  }
  asio::any_io_executor ex_;
  Script script_;
};

// A well-formed share id: the base58 text of six bytes, of which the first is the seed, so
// different seeds give different ids.
std::string share_id(std::uint8_t seed) {
  std::vector<std::uint8_t> b{seed, 9, 8, 7, 6, 5};
  return core::base58(b);
}

// The second term makes misplaced blocks visible. With i * 13 alone the bytes would repeat every
// 256, and two swapped 64 KiB chunks would compare equal; with it, byte 0 is 0 and byte 65536 is
// 65.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 1000) & 0xFF);
  return s;
}

// A view, not a copy: the string must outlive every write that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A client family in its own data folder, facing one scripted member behind the base fixture's
// endpoint. Tests change the member through `script`, `entries` and `file`, and drive the client
// either by whole turns of the loop or by queueing a file and running the worker for it.
struct Members : lumora::testing::HostOnRelay {
  TempDir client_dir;
  TempDir downloads;
  std::shared_ptr<Family> client;
  std::shared_ptr<p2p::Endpoint> client_ep;
  std::shared_ptr<Scripted> member;
  // Looked up again for each stream by the handler made in SetUp, so assigning it changes the
  // answers of a member that is already serving.
  Scripted::Script script;
  const std::string share = share_id(1);
  // The sizes here are what the client is told. The first is a placeholder until SetUp puts in the
  // length of `file`; a different number would make the index disagree with the bytes served.
  std::vector<proto::Entry> entries{{"f.bin", false, {0, 7}}, {"g.txt", false, {3, 9}}};
  // 12 MiB, so that reading it takes several requests of at most 4 MiB and a test can step in
  // between them.
  std::string file = pattern(12 << 20);
  // The loop's clock in seconds. It moves when a test adds to it, which lets the 300 s and 900 s
  // rules be checked without waiting.
  std::atomic<std::uint64_t> now_s{1'000'000};

  void SetUp() override {
    // Has to come before serve(), which hands `state` to the registry reload task.
    state = host::make_state(home.load());
    // The lambda goes through `this` to the current `script` instead of copying it, and it is
    // still empty here: it must be set before the first request arrives.
    member = std::make_shared<Scripted>(ex, [this](Stream& s) { return script(s); });
    member->shares = {{share, "Photos"}};
    entries[0].version.size = file.size();
    script = [this](Stream& s) { return serve_file(s, 0); };
    serve(std::string(proto::family_alpn), member);
    client_ep = new_endpoint();
    // The client knows the member from its own registry, with the relay through which it is
    // reached. The member's node needs no such entry, since it answers by script.
    registry::Home::open(client_dir.path()).update([&](registry::Registry& r) {
      r.families.push_back(registry::Family{"Famille", "F1", false, {host()}});
    });
    client = Family::create(ex, client_dir.path());
    i18n::set("en");
  }

  // The member as the client's registry lists it. The name does not get in the way of `host::` in
  // SetUp, because a name before `::` is looked up among namespaces and types, not functions.
  registry::Member host() {
    registry::Member m;
    m.name = "Hôte";
    m.node = host_ep->node_id().to_string();
    m.relays = {relay.url.to_string()};
    return m;
  }

  // The index of `entries`, its file reads at most 4 MiB at a time, `delay` between chunks.
  core::Task<void> serve_file(Stream& s, int delay_ms) {
    if (auto* ix = std::get_if<Request::Index>(&s.request.v)) {
      // The hash is taken over the same serialised bytes that are sent, so a client that hashes
      // what it received gets this value.
      auto bytes = proto::to_bytes(std::span<const proto::Entry>(entries));
      auto hash = core::blake3(bytes);
      // A first request carries no known hash and so gets the data. Once the client sends back the
      // hash it holds, it gets Unchanged until a test alters `entries`.
      if (ix->known == hash) {
        Response r{Response::Unchanged{}};
        co_await s.answer(std::move(r));
        co_return;
      }
      {
        Response r{Response::IndexData{hash, bytes.size(), true}};
        co_await s.answer(std::move(r), bytes);
        co_return;
      }
    }
    if (auto* st = std::get_if<Request::Stat>(&s.request.v)) {
      for (const auto& e : entries) {
        // Paths in requests start with the share's id, not its name: the id, a slash, then the
        // entry's name.
        if (st->path == share + "/" + e.name) {
          {
            Response r{Response::Entry{e}};
            co_await s.answer(std::move(r));
            co_return;
          }
        }
      }
      {
        Response r{Response::Error{"not found"}};
        co_await s.answer(std::move(r));
        co_return;
      }
    }
    // Answered with an error for any file, which leaves Read as this member's one way of giving
    // out contents.
    if (std::get_if<Request::Blob>(&s.request.v)) {
      {
        Response r{Response::Error{"multi-source downloads not available"}};
        co_await s.answer(std::move(r));
        co_return;
      }
    }
    if (auto* rd = std::get_if<Request::Read>(&s.request.v)) {
      // Cut at the end of the file: with 12 MiB, a request for 4 MiB at offset 10 MiB is answered
      // with 2 MiB. The path is not looked at, so every Read gets the bytes of `file`.
      auto end = std::min<std::uint64_t>(file.size(), rd->offset + rd->max.value_or(file.size()));
      auto len = end - rd->offset;
      Response head{Response::Data{len}};
      // The length goes out ahead of the bytes, so the reader knows what to expect while a slowed
      // answer is still arriving.
      co_await proto::write_msg(*s.bi.send, head);
      for (auto at = rd->offset; at < end;) {
        auto n = std::min<std::uint64_t>(65536, end - at);
        co_await s.bi.send->write(bytes_of(file).subspan(at, n));
        at += n;
        // Waiting after each 64 KiB chunk stretches the transfer evenly: at 20 ms, the 64 chunks
        // of a 4 MiB answer take about 1.3 s.
        if (delay_ms) co_await core::sleep(std::chrono::milliseconds(delay_ms));
      }
      co_await s.bi.send->finish();
    }
  }

  std::shared_ptr<Guest> conn() { return run(ex, client->connect(client_ep, host())); }

  std::shared_ptr<Loop> loop() {
    auto l = std::make_shared<Loop>();
    l->now = [this] { return now_s.load(); };
    // The coroutine reads `ep` from the lambda object stored in the Loop, so the Loop has to
    // outlive the call.
    l->endpoint = [ep = client_ep]() -> core::Task<std::shared_ptr<p2p::Endpoint>> {
      co_return ep;
    };
    // Stands in for the directory exchange: it counts that it was asked and returns false.
    l->directory = [this](Family&) {
      ++directory_calls;
      return false;
    };
    return l;
  }
  std::atomic<int> directory_calls{0};

  // Puts the member's index straight into the client's cache, so that family_download can find the
  // path without a sync before it. Returns how many files were queued: 1 for a file, 40 for a
  // folder of 40. `entries` must be final by now, because the cached copy does not follow later
  // changes.
  std::uint64_t queue(std::string path) {
    Cached c{"Photos", 1,
             Index{core::blake3(proto::to_bytes(std::span<const proto::Entry>(entries))), entries,
                   true}};
    {
      std::lock_guard lock(client->caches.mu);
      client->caches.value[{host().node, share}] = c;
    }
    return family_download(*client, downloads.path(), host().node, share, path);
  }
  // A copy taken under the lock. Call it again to see progress; an item taken from it earlier does
  // not change.
  std::vector<Item> items() {
    std::lock_guard lock(client->queue.mu);
    return client->queue.value;
  }
  // The worker on a new connection, within `limit`.
  void work(std::chrono::seconds limit = 60s) {
    {
      // The worker expects its member to be marked busy by whoever starts it and takes the mark
      // away when it ends, which is what tests wait for after starting one in the background.
      std::lock_guard lock(client->busy.mu);
      client->busy.value.insert(host().node);
    }
    core::block_on(ex, client->visit_member(host(), conn(), {}), limit);
  }
  // Counts the Reads asked for, answered or not, since the fixture was made.
  int reads() {
    std::lock_guard lock(member->mu);
    return static_cast<int>(std::count_if(
        member->requests.begin(), member->requests.end(),
        [](const Request& r) { return std::get_if<Request::Read>(&r.v) != nullptr; }));
  }
  std::vector<std::uint64_t> read_offsets() {
    std::lock_guard lock(member->mu);
    std::vector<std::uint64_t> out;
    for (const auto& r : member->requests) {
      if (auto* rd = std::get_if<Request::Read>(&r.v)) out.push_back(rd->offset);
    }
    return out;
  }
  sfs::path dest() { return downloads / "Lumora Zadud" / "Hôte" / "Photos" / "f.bin"; }
};

// --- the index exchange ---------------------------------------------------------------

TEST_F(Members, IndexAnswersThatAreNotTrusted) {
  struct Case {
    const char* label;
    std::uint64_t announced;  // 0: the length of what is sent
    std::size_t cut = 0;      // bytes left out at the end
    bool alter = false;       // one byte changed after hashing
    std::string error;        // empty: accepted
  };
  const Case cases[] = {
      {"an index as announced is cached", 0, 0, false, ""},
      {"one byte over the limit must be refused before anything is read", (128u << 20) + 1, 0,
       false, "index too large"},
      {"the limit itself is accepted, and then wants its bytes", 128u << 20, 0, false,
       "truncated index"},
      {"a stream that ends early must not be taken for the whole index", 0, 5, false,
       "truncated index"},
      {"one altered byte must not pass the hash", 0, 0, true, "corrupted index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // Without a cached index the client has no hash to send, and an empty cache after a refused
      // answer proves that this case stored nothing.
      std::lock_guard lock(client->caches.mu);
      client->caches.value.clear();
    }
    script = [&](Stream& s) -> core::Task<void> {
      auto bytes = proto::to_bytes(std::span<const proto::Entry>(entries));
      auto hash = core::blake3(bytes);
      // Changed after the hash was taken, with the length left alone, so the hash check is what
      // has to notice it.
      if (c.alter) bytes[3] ^= 1;
      // Settled before the cut below: with 5 bytes cut, the announcement is 5 more than what
      // arrives. The two cases at the limit announce 134217729 and 134217728 but send the same few
      // bytes, so the first must fail on the number alone and the second on the missing data.
      auto len = c.announced ? c.announced : bytes.size();
      bytes.resize(bytes.size() - c.cut);
      {
        Response r{Response::IndexData{hash, len, true}};
        co_await s.answer(std::move(r), bytes);
      }
    };
    auto g = conn();
    auto err = lumora::testing::run_error(ex, client->sync(host(), *g, registry::now));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << *err;
      std::lock_guard lock(client->caches.mu);
      ASSERT_EQ(client->caches.value.size(), 1u);
      EXPECT_EQ(client->caches.value.begin()->second.index.entries, entries);
      EXPECT_TRUE(sfs::exists(*Family::cache_path(client_dir.path(), host().node, share)));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.error);
      std::lock_guard lock(client->caches.mu);
      EXPECT_TRUE(client->caches.value.empty()) << "nothing is stored for that share";
    }
  }
}

TEST_F(Members, UnchangedRenewsTheCacheAndUnofferedSharesGo) {
  auto second = share_id(2);
  member->shares.push_back({second, "Musique"});
  auto g = conn();
  // Fixed clocks of 100 and then 200 make the renewed time in the cache recognisable.
  run(ex, client->sync(host(), *g, [] { return std::uint64_t{100}; }));
  ASSERT_EQ(client->caches.value.size(), 2u);
  run(ex, client->sync(host(), *g, [] { return std::uint64_t{200}; }));
  auto file = *Family::cache_path(client_dir.path(), host().node, share);
  // Read back from disk, since a renewal in memory alone would be lost at the next start.
  auto reread = Cached::from_json(core::json::parse(lumora::testing::read_file(file)));
  EXPECT_EQ(reread.at, 200u) << "an unchanged index renews its time, in the file too";
  EXPECT_EQ(reread.index.entries, entries);
  {
    std::lock_guard lock(member->mu);
    // A sync asks for the shares first and the indexes after, so the last request recorded is an
    // Index, here from the second sync.
    auto last = member->requests.back();
    auto* ix = std::get_if<Request::Index>(&last.v);
    ASSERT_TRUE(ix);
    EXPECT_TRUE(ix->known) << "the known hash is sent";
  }

  {
    std::lock_guard lock(member->mu);
    member->shares = {{share, "Photos"}};
  }
  run(ex, client->sync(host(), *g, registry::now));
  EXPECT_EQ(client->caches.value.size(), 1u);
  EXPECT_FALSE(sfs::exists(*Family::cache_path(client_dir.path(), host().node, second)));
  {
    std::lock_guard lock(member->mu);
    // An empty list is an answer like any other, and must not be taken for a member that could not
    // be asked.
    member->shares.clear();
  }
  run(ex, client->sync(host(), *g, registry::now));
  EXPECT_TRUE(client->caches.value.empty()) << "a member offering nothing loses every index";
  EXPECT_FALSE(sfs::exists(file));
}

TEST_F(Members, AShareIdNotOfItsFormNeverBecomesAPath) {
  {
    std::lock_guard lock(member->mu);
    // The bad id comes first, so the test also shows that skipping it does not end the sync before
    // the good share.
    member->shares = {{"../../../escape", "Evil"}, {share, "Photos"}};
  }
  auto g = conn();
  run(ex, client->sync(host(), *g, registry::now));
  EXPECT_EQ(client->caches.value.size(), 1u);
  // Two places outside the cache's own folder where a path built from this id could end up.
  EXPECT_FALSE(sfs::exists(client_dir / "escape.json"));
  EXPECT_FALSE(sfs::exists(client_dir.path().parent_path() / "escape.json"));
}

// --- the loop -------------------------------------------------------------------------

TEST_F(Members, TurnsFollowTheClockAndTheCredentials) {
  auto l = loop();
  run(ex, turn(client, l));
  EXPECT_EQ(directory_calls, 0) << "without credentials the directory is never asked";
  EXPECT_EQ(client->online.value.at(host().node), true);
  EXPECT_EQ(member->connections, 1);
  EXPECT_EQ(client->caches.value.size(), 1u) << "the first visit exchanges the indexes";

  Family::save_stored(client_dir.path(), {Stored{"key", "F1", {}}});
  // Asks for the directory without waiting for its interval; the turn after the next one shows
  // that the wish is used up.
  client->forced = true;
  run(ex, turn(client, l));
  EXPECT_EQ(directory_calls, 1) << "forced with credentials: asked at once";
  run(ex, turn(client, l));
  EXPECT_EQ(directory_calls, 1) << "300 s have not passed";
  EXPECT_EQ(member->connections, 1) << "the connection is kept between turns";
  const auto index_requests = [&] {
    std::lock_guard lock(member->mu);
    return std::count_if(member->requests.begin(), member->requests.end(), [](const Request& r) {
      return std::get_if<Request::Index>(&r.v) != nullptr;
    });
  };
  EXPECT_EQ(index_requests(), 1) << "900 s have not passed";

  // The clock is now 300 s past the last directory call, enough for the directory but not for the
  // indexes.
  now_s += 300;
  run(ex, turn(client, l));
  EXPECT_EQ(directory_calls, 2) << "300 s passed";
  // 600 s after the second directory call and 900 s after the first index exchange, so this one
  // turn owes both.
  now_s += 600;
  run(ex, turn(client, l));
  EXPECT_EQ(index_requests(), 2) << "900 s passed";
  EXPECT_EQ(directory_calls, 3);

  // A refresh during a turn ends the next wait at once and asks everything again.
  client->refresh();
  auto waited = std::chrono::steady_clock::now();
  // The refresh came before anyone waited, so the wake has to be remembered for this wait to end
  // early. The family is passed as a parameter and not captured: the lambda is a temporary, while
  // parameters live in the coroutine's frame.
  run(ex, [](std::shared_ptr<Family> f) -> core::Task<void> {
    co_await core::first_of(f->wake.notified(), core::sleep(60s));
  }(client));
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 10s);
  // The clock has not moved since the last turn, so the calls counted next come from the refresh
  // and not from an interval.
  client->refresh();
  run(ex, turn(client, l));
  EXPECT_EQ(directory_calls, 4) << "a refresh asks the directory again";
  EXPECT_EQ(index_requests(), 3) << "and every index, whatever the 900 s rule says";

  client->reconnect();
  run(ex, turn(client, l));
  EXPECT_EQ(member->connections, 2) << "after a reconnect the next visit connects anew";
}

TEST_F(Members, EachMemberOnceAndNeverThisComputer) {
  auto me = machine_id(client_dir.path());
  // Adds this computer to the first group, and the member a second time through another group.
  registry::Home::open(client_dir.path()).update([&](registry::Registry& r) {
    auto self = host();
    self.node = me;
    self.name = "Moi";
    r.families[0].members.push_back(self);
    r.families.push_back(registry::Family{"Amis", "F2", false, {host()}});
  });
  run(ex, turn(client, loop()));
  EXPECT_EQ(member->connections, 1) << "a member of two groups is visited once";
  EXPECT_FALSE(client->online.value.contains(me)) << "this computer is never visited";

  // No node: no visits, and nobody counts as reachable.
  auto l = loop();
  // The loop asks for its endpoint at each turn, so a null one is a node that is off.
  l->endpoint = []() -> core::Task<std::shared_ptr<p2p::Endpoint>> { co_return nullptr; };
  run(ex, turn(client, l));
  EXPECT_TRUE(client->online.value.empty());
}

TEST_F(Members, AStalledMemberDoesNotHoldTheLoop) {
  // A second member that takes the connection and its check, then never answers an index.
  auto stalled_ep = new_endpoint();
  // The sleep covers every request that reaches the script. The share list is answered before
  // that, so the member looks alive until its index is asked for.
  auto stalled = std::make_shared<Scripted>(
      ex, [](Stream&) -> core::Task<void> { co_await core::sleep(3600s); });
  stalled->shares = {{share_id(3), "Lent"}};
  auto stalled_router =
      p2p::Router::Builder(stalled_ep).accept(std::string(proto::family_alpn), stalled).spawn();
  registry::Home::open(client_dir.path()).update([&](registry::Registry& r) {
    auto m = host();
    m.name = "Lent";
    m.node = stalled_ep->node_id().to_string();
    // Put at the front, so that visits made one after another would meet the stalled member before
    // the good one.
    r.families[0].members.insert(r.families[0].members.begin(), m);
  });
  Family::save_stored(client_dir.path(), {Stored{"key", "F1", {}}});
  auto l = loop();
  // Cuts the stalled visit after 3 s of real time, where the script would keep it for an hour.
  l->visit_limit = 3s;
  auto started = std::chrono::steady_clock::now();
  core::block_on(ex, turn(client, l), 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(client->caches.value.count({host().node, share}), 1u) << "the other member is synced";
  // Not marked as synced, so its indexes remain due at a later visit.
  EXPECT_FALSE(client->synced.value.contains(stalled_ep->node_id().to_string()));
  client->forced = true;
  core::block_on(ex, turn(client, l), 60s);
  EXPECT_EQ(directory_calls, 2) << "the directory is asked again at the next turn";
  run(ex, stalled_router->shutdown());
}

// --- direct reads ----------------------------------------------------------------------

TEST_F(Members, AnswersOfTheWrongLengthFailTheItem) {
  struct Case {
    const char* label;
    // Gives the length to announce and send for the length the client asked for.
    std::function<std::uint64_t(std::uint64_t asked)> len;
  };
  const Case cases[] = {
      {"an answer of nothing must not loop the worker for ever", [](std::uint64_t) { return 0; }},
      {"an answer longer than asked must not make a longer file",
       [](std::uint64_t asked) { return asked + 1000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the failed item of the previous case, so that the same file can be queued again and
    // counts as 1.
    for (const auto& i : items()) client->cancel(i.id);
    script = [&](Stream& s) -> core::Task<void> {
      if (auto* rd = std::get_if<Request::Read>(&s.request.v)) {
        auto len = c.len(*rd->max);
        // For the longer answer the extra 1000 bytes are really sent, not just announced: 4 MiB
        // asked from offset 0 brings 4 MiB + 1000.
        auto bytes = bytes_of(file).subspan(rd->offset, std::min<std::uint64_t>(len, file.size()));
        {
          Response r{Response::Data{len}};
          co_await s.answer(std::move(r), bytes);
          co_return;
        }
      }
      co_await serve_file(s, 0);
    };
    ASSERT_EQ(queue("f.bin"), 1u);
    // The short limit turns a worker that keeps asking after an empty answer into a failure
    // instead of a hang.
    work(30s);
    auto i = items().back();
    EXPECT_EQ(i.state, Step::failed);
    EXPECT_EQ(i.error, "unexpected response");
    EXPECT_FALSE(sfs::exists(dest()));
    std::error_code ec;
    // When file_size fails it returns the largest value of its type, so this also requires the
    // part file to be there.
    EXPECT_LE(sfs::file_size(part_path(dest()), ec), 4u << 20);
  }
}

TEST_F(Members, CancellingARunningReadStopsBeforeTheNextRequest) {
  // Slow enough that the first request is still running when 1 MiB has arrived: its 4 MiB take
  // over a second.
  script = [this](Stream& s) { return serve_file(s, 20); };
  ASSERT_EQ(queue("f.bin"), 1u);
  const auto id = items().back().id;
  {
    std::lock_guard lock(client->busy.mu);
    client->busy.value.insert(host().node);
  }
  // Started in the background, because the test has to act while the transfer runs.
  core::spawn(ex, client->visit_member(host(), conn(), {}), "test", "worker");
  ASSERT_TRUE(eventually(
      [&] {
        auto list = items();
        return !list.empty() && list[0].done > (1u << 20);
      },
      20s));
  family_cancel(*client, id);
  EXPECT_EQ(items().size(), 1u) << "a running item stays until its transfer stops";
  ASSERT_TRUE(eventually([&] { return items().empty(); }, 30s));
  // The file needs further requests after the first, so a worker that missed the cancellation
  // would show more than one.
  EXPECT_EQ(reads(), 1) << "no request after the cancellation";
  // A cancelled item leaves no part file, unlike an interrupted one, whose part file is needed to
  // go on.
  EXPECT_FALSE(sfs::exists(part_path(dest())));
  EXPECT_TRUE(eventually([&] { return !client->busy.value.contains(host().node); }));
}

TEST_F(Members, ADroppedConnectionIsResumedFromThePartFile) {
  std::atomic<bool> dropped{false};
  script = [&](Stream& s) -> core::Task<void> {
    auto* rd = std::get_if<Request::Read>(&s.request.v);
    // The flag is exchanged for Reads alone, so other requests do not use it up; the first Read is
    // cut short and later ones are served whole.
    if (rd && !dropped.exchange(true)) {
      // Announces all that was asked and sends 1 MiB of it, so the client is in the middle of an
      // answer when the connection goes.
      Response head{Response::Data{*rd->max}};
      co_await proto::write_msg(*s.bi.send, head);
      co_await s.bi.send->write(bytes_of(file).subspan(0, 1 << 20));
      // Time for the sent bytes to arrive before the close; the part file's exact length is
      // checked below.
      co_await core::sleep(300ms);
      s.conn->close(0, "gone");
      co_return;
    }
    co_await serve_file(s, 0);
  };
  ASSERT_EQ(queue("f.bin"), 1u);
  work();
  auto i = items().back();
  EXPECT_EQ(i.state, Step::waiting) << "a lost connection puts the item back";
  EXPECT_EQ(i.error, "");
  EXPECT_TRUE(client->conns.value.empty()) << "and forgets the connection";
  EXPECT_EQ(sfs::file_size(part_path(dest())), 1u << 20) << "the part file stays";

  // The connection was forgotten, so this run makes a new one and goes on with the same queued
  // item.
  work();
  EXPECT_EQ(items().back().state, Step::done) << items().back().error;
  EXPECT_TRUE(lumora::testing::read_file(dest()) == file) << "byte-identical";
  auto offsets = read_offsets();
  ASSERT_GE(offsets.size(), 2u);
  // The first offset is that of the cut request; the second, from the new connection, shows that
  // the stored 1 MiB is not asked for again.
  EXPECT_EQ(offsets[1], 1u << 20) << "the rest is asked from the part file's length";
}

TEST_F(Members, TheMembersRefusalsAreTheItemsText) {
  script = [&](Stream& s) -> core::Task<void> {
    if (std::get_if<Request::Read>(&s.request.v)) {
      {
        Response r{Response::Error{"file changed on the owner's computer"}};
        co_await s.answer(std::move(r));
        co_return;
      }
    }
    co_await serve_file(s, 0);
  };
  ASSERT_EQ(queue("f.bin"), 1u);
  work();
  EXPECT_EQ(items().back().state, Step::failed);
  EXPECT_EQ(items().back().error, "file changed on the owner's computer");

  // A member that closes with 403 revokes our access: that is what the requests say.
  script = [&](Stream& s) -> core::Task<void> {
    // The close code carries the meaning: the client turns it into its own text, and the reason
    // given here is not what the caller sees.
    s.conn->close(guest::revoked_code, "family access revoked");
    co_return;
  };
  auto g = conn();
  auto err = lumora::testing::run_error(ex, g->stat(share + "/f.bin"));
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "access revoked by the owner");
}

// --- several items of one member in flight -------------------------------------------

// A member's folder of many files, each with its own bytes, whose reads wait `delay` before
// answering and count how many are open at once.
struct Window : Members {
  std::map<std::string, std::string> files;  // path in the share -> bytes
  std::atomic<int> open{0};
  // The highest value `open` has reached, compared with the client's limits once the worker is
  // done.
  std::atomic<int> most_open{0};
  // Stat requests, which show how often the client asked about a file again.
  std::atomic<int> stats{0};
  std::chrono::milliseconds delay{30};
  // Reads of these paths are answered with an error text.
  std::map<std::string, std::string> refused;

  // Fills the share with n files that all differ: file k has size + k bytes and starts with byte
  // k. In folder(40, 1000), s/f07 is 1007 bytes and begins with 7, so contents that end up under
  // another file's name fail the comparison.
  void folder(int n, std::size_t size) {
    entries.clear();
    files.clear();
    for (int k = 0; k < n; ++k) {
      auto name = fmt::format("s/f{:02}", k);
      auto bytes = pattern(size + static_cast<std::size_t>(k));
      bytes[0] = static_cast<char>(k);
      entries.push_back({name, false, {bytes.size(), 7}});
      files[name] = std::move(bytes);
    }
    // Set here because SetUp has already installed the base's script, which gives the same bytes
    // for every path.
    script = [this](Stream& s) { return serve(s); };
  }

  // Answers Reads file by file and leaves the rest to serve_file, which sees the same `entries`.
  // It hides the base fixture's serve() for Window, but SetUp's call was bound inside Members and
  // still reaches that one.
  core::Task<void> serve(Stream& s) {
    if (std::get_if<Request::Stat>(&s.request.v)) ++stats;
    auto* rd = std::get_if<Request::Read>(&s.request.v);
    if (!rd) {
      co_await serve_file(s, 0);
      co_return;
    }
    // Drops the share id and the slash, leaving the name used as key in `files` and `refused`.
    const auto path = rd->path.substr(share.size() + 1);
    struct Open {
      Window& w;
      explicit Open(Window& w) : w(w) {
        auto now = ++w.open;
        // Raises the maximum without a lock. A failed exchange reloads m, and the loop stops once
        // m is no longer below now: with 5 open and a stored 3, another task storing 4 first
        // causes a retry, while one storing 6 ends it.
        for (auto m = w.most_open.load(); now > m && !w.most_open.compare_exchange_weak(m, now);) {
        }
      }
      ~Open() { --w.open; }
    };
    // Counted until the last byte is written: the reader cannot have its answer before.
    std::optional<Open> counted;
    counted.emplace(*this);
    // Holds the read open while counted, so that requests sent side by side overlap in the count.
    co_await core::sleep(delay);
    if (auto r = refused.find(path); r != refused.end()) {
      Response e{Response::Error{r->second}};
      co_await s.answer(std::move(e));
      co_return;
    }
    // An unknown path throws here, and the stream then ends without an answer.
    const auto& bytes = files.at(path);
    auto end = std::min<std::uint64_t>(bytes.size(), rd->offset + rd->max.value_or(bytes.size()));
    Response head{Response::Data{end - rd->offset}};
    co_await proto::write_msg(*s.bi.send, head);
    for (auto at = rd->offset; at < end;) {
      // No pause before the first chunk, so small files wait just the initial delay. With a delay
      // of 100 ms, the 64 chunks of 4 MiB take about 0.7 s in all.
      if (at > rd->offset) co_await core::sleep(delay / 10);
      auto n = std::min<std::uint64_t>(65536, end - at);
      co_await s.bi.send->write(bytes_of(bytes).subspan(at, n));
      at += n;
    }
    // Taken off the count before the end of the stream is sent. Otherwise the client could start
    // its next read while this one still counted, and the maximum would pass the window.
    counted.reset();
    co_await s.bi.send->finish();
  }

  sfs::path dest_of(const std::string& path) {
    return downloads / "Lumora Zadud" / "Hôte" / "Photos" / path;
  }
};

TEST_F(Window, SmallFilesTravelSideBySideAndOneFailureStaysItsOwn) {
  folder(40, 1000);
  refused["s/f07"] = "no longer shared";
  // Naming the folder queues each file below it as an item of its own.
  ASSERT_EQ(queue("s"), 40u);
  work();
  EXPECT_GT(most_open.load(), 1) << "several reads of one member at once";
  EXPECT_LE(most_open.load(), static_cast<int>(client->window)) << "never more than the window";
  for (const auto& i : items()) {
    SCOPED_TRACE(i.path);
    if (i.path == "s/f07") {
      EXPECT_EQ(i.state, Step::failed) << "a refused file fails alone";
      EXPECT_EQ(i.error, "no longer shared");
      EXPECT_FALSE(sfs::exists(i.dest));
      continue;
    }
    EXPECT_EQ(i.state, Step::done) << i.error;
    EXPECT_TRUE(lumora::testing::read_file(i.dest) == files.at(i.path)) << "byte-identical";
    EXPECT_FALSE(sfs::exists(part_path(i.dest)));
  }
  // One Read per file as it stands; only the refused one asks what became of the file.
  EXPECT_EQ(reads(), 41);
  // The 41 Reads are one for each of the 40 files and one more for the refused file, which is the
  // file behind this single Stat.
  EXPECT_EQ(stats.load(), 1);
  EXPECT_TRUE(eventually([&] { return !client->busy.value.contains(host().node); }));
}

TEST_F(Window, LargeFilesAreFewAtOnceAndACancelledOneStopsAlone) {
  // Files of two requests each, read directly (no blob store), slowed down per chunk.
  folder(4, (4u << 20) + 100'000);
  delay = 100ms;
  // Set before the worker starts, and below the number of files, so that some have to wait.
  client->large_window = 2;
  ASSERT_EQ(queue("s"), 4u);
  {
    std::lock_guard lock(client->busy.mu);
    client->busy.value.insert(host().node);
  }
  core::spawn(ex, client->visit_member(host(), conn(), {}), "test", "worker");
  std::uint64_t first = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // Items are in the order of `entries`, so the first one is s/f00, and over 1 MiB of it
        // means that its first request is well under way.
        auto list = items();
        if (list[0].done <= (1u << 20)) return false;
        first = list[0].id;
        return true;
      },
      20s));
  EXPECT_EQ(items()[1].state, Step::running) << "two large files at once";
  EXPECT_EQ(items()[2].state, Step::waiting) << "and no more";
  family_cancel(*client, first);
  // The mark goes when the worker ends, so after this the queue is at rest.
  ASSERT_TRUE(eventually([&] { return !client->busy.value.contains(host().node); }, 60s));
  auto list = items();
  ASSERT_EQ(list.size(), 3u) << "the cancelled item alone is gone";
  EXPECT_FALSE(sfs::exists(part_path(dest_of("s/f00"))));
  EXPECT_FALSE(sfs::exists(dest_of("s/f00")));
  for (const auto& i : list) {
    SCOPED_TRACE(i.path);
    EXPECT_EQ(i.state, Step::done) << i.error;
    EXPECT_TRUE(lumora::testing::read_file(i.dest) == files.at(i.path));
  }
  EXPECT_LE(most_open.load(), static_cast<int>(client->large_window));
  int first_reads = 0;
  {
    std::lock_guard lock(member->mu);
    for (const auto& r : member->requests) {
      auto* rd = std::get_if<Request::Read>(&r.v);
      if (rd && rd->path == share + "/s/f00") ++first_reads;
    }
  }
  // Each file needs a second request for its last 100 000 bytes or so, which the cancelled one
  // must not send.
  EXPECT_EQ(first_reads, 1) << "no request for the cancelled file after the cancellation";
}

TEST_F(Window, ALostConnectionPutsEveryItemInFlightBackAndTheSavedQueueIsTrue) {
  folder(60, 3000);
  delay = 40ms;
  std::atomic<int> seen{0};
  std::atomic<int> parked{0};
  std::atomic<bool> closed{false};
  // Filled by the script in the middle of the transfer and checked once the worker has returned.
  std::optional<std::vector<Item>> saved;
  script = [&](Stream& s) -> core::Task<void> {
    if (!std::get_if<Request::Read>(&s.request.v)) {
      co_await serve(s);
      co_return;
    }
    // Numbers the Reads by arrival, whichever file they are for: 1 to 39 are served, and from 40
    // on they are parked.
    auto k = ++seen;
    if (k < 40) {
      co_await serve(s);
      co_return;
    }
    // The reads from the 40th on are held, so that a full window is in flight when the
    // connection drops; what the queue file holds then is what a crash would leave.
    ++parked;
    if (k == 40) {
      // Long compared with the 40 ms of a served read, so the 39 earlier ones finish and the rest
      // of the window fills with parked reads.
      co_await core::sleep(300ms);
      // A second Family on the same folder loads the queue as it is on disk, while the first is
      // still working.
      saved = Family::create(ex, client_dir.path())->queue.value;
      s.conn->close(0, "gone");
      // Lets the parked reads go once the connection is closed; they return without an answer.
      closed = true;
    }
    while (!closed) co_await core::sleep(5ms);
    --parked;
  };
  ASSERT_EQ(queue("s"), 60u);
  work();
  int done = 0;
  for (const auto& i : items()) {
    SCOPED_TRACE(i.path);
    EXPECT_NE(i.state, Step::failed) << i.error;
    EXPECT_NE(i.state, Step::running) << "no item is left running";
    if (i.state == Step::waiting) {
      EXPECT_EQ(i.error, "") << "a lost connection is no failure";
      EXPECT_FALSE(sfs::exists(i.dest)) << "no final name before the file is complete";
    } else {
      // An item that is neither failed, running nor waiting is done, and its file has to be whole.
      ++done;
      EXPECT_TRUE(lumora::testing::read_file(i.dest) == files.at(i.path));
    }
  }
  EXPECT_EQ(done, 39) << "the reads answered before the drop, and no other";
  EXPECT_TRUE(client->conns.value.empty()) << "the lost connection is forgotten";
  EXPECT_TRUE(eventually([&] { return !client->busy.value.contains(host().node); }));

  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 60u);
  for (const auto& i : *saved) {
    SCOPED_TRACE(i.path);
    // Checked in this direction alone: a file may be complete on disk before the saved queue says
    // so, but not the other way round.
    if (i.state == Step::done) {
      EXPECT_TRUE(lumora::testing::read_file(i.dest) == files.at(i.path))
          << "a file saved as done is complete under its name";
    }
  }

  // The parked coroutines still use the captures of the lambda held in `script`, so it may not be
  // replaced before the last of them has gone.
  ASSERT_TRUE(eventually([&] { return parked == 0; }));
  script = [this](Stream& s) { return serve(s); };
  // A new connection fetches the 21 files that were put back, and the 39 finished ones stay as
  // they are.
  work();
  for (const auto& i : items()) {
    SCOPED_TRACE(i.path);
    EXPECT_EQ(i.state, Step::done) << i.error;
    EXPECT_TRUE(lumora::testing::read_file(i.dest) == files.at(i.path));
  }
}

}  // namespace
}  // namespace lumora::family::testing

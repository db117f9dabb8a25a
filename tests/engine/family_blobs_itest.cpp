// Multi-source family downloads end to end: three member nodes with real blob stores,
// family handlers and blob providers on their routers, reaching each other through a real
// relay on loopback, with real shared folders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

#include "blobs.hpp"
#include "core/log.hpp"
#include "family.hpp"
#include "guest.hpp"
#include "nodes.hpp"
#include "p2p/router.hpp"
#include "relay/testing.hpp"
#include "testing.hpp"

namespace lumora::blobs {
namespace {

using namespace std::chrono_literals;
using lumora::testing::b3sum;
using lumora::testing::bind;
using lumora::testing::eventually;
using lumora::testing::loopback_builder;
using lumora::testing::read_file;
using lumora::testing::run;
using lumora::testing::run_error;
using lumora::testing::TempDir;
using lumora::testing::write_file;

// The standard fixes the sequence of std::mt19937, so one seed gives the same bytes on each run.
// Two seeds with the same `n` give files that differ in content but not in size, which the
// swapped-file test needs.
std::string bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Uses stat, not lstat, so a symlink yields the size and time of its target; the swapped-file test
// relies on this. Throws when the path does not exist, so a caller that computes a version as an
// argument fails before any request goes out.
proto::Version version_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat");
  return fs::version(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

// Registers the relay as the one way to reach the member; a direct address has to be added to the
// p2p::Addr by the test that wants one.
registry::Member member(std::string name, std::string node, const p2p::RelayUrl& relay) {
  registry::Member m;
  m.name = std::move(name);
  m.node = std::move(node);
  m.relays = {relay.to_string()};
  return m;
}

// One member's computer: data folder, registry, blob list, and a router serving the family
// protocol (with blob preparation) and the blob provider.
struct Node {
  TempDir data;
  TempDir share;
  // Opened from data.path() by its initialiser, so `data` must stay declared above it.
  registry::Home home = registry::Home::open(data.path());
  // Set by the test before start(): the router is built on it, and its node id must already be in
  // the registries.
  std::shared_ptr<p2p::Endpoint> ep;
  std::shared_ptr<activity::Activity> activity = activity::Activity::create();
  std::shared_ptr<Blobs> blobs;
  host::State state;
  std::shared_ptr<p2p::Router> router;
  std::string node;

  // Call after the registry has been written and `ep` bound: the state is loaded from the registry
  // here, once. The handler and the provider share the same Blobs, so a blob prepared for a family
  // request is the one the provider can then send.
  void start(asio::any_io_executor ex) {
    state = host::make_state(home.load());
    blobstore::StoreOptions o;
    o.threads = 2;
    blobs = Blobs::open(data.path(), o);
    auto handler = family::Handler::create(
        state, activity, [] {},
        [](const std::string&, const proto::Chat&) -> core::Task<bool> { co_return true; }, blobs);
    router = p2p::Router::Builder(ep)
                 .accept(std::string(family::alpn), handler)
                 .accept(std::string(alpn), Blobs::protocol(blobs, activity))
                 .spawn();
    // Later home.update() calls reach `state` through this loop, hence with a delay. A test that
    // depends on a registry change in the family handler must poll the state first, as the
    // photo-library test does.
    core::spawn(ex, host::reload_loop(home, state, host::while_open(ep)), "test", "reload");
  }
  // Relay only: transfers to this address start through the relay unless the test fills in
  // `direct`.
  p2p::Addr addr(const p2p::RelayUrl& relay) const { return member_addr(node, {relay.text}); }
  // True for a family connection even when it is idle; serving() also asks for a file being read.
  bool has_family_peer() const {
    auto peers = activity->peers();
    return std::any_of(peers.begin(), peers.end(), [](const auto& p) { return p.family; });
  }
  // A member is fetching a blob from this node right now.
  bool serving() const {
    auto peers = activity->peers();
    return std::any_of(peers.begin(), peers.end(),
                       [](const auto& p) { return p.family && !p.reading.empty(); });
  }
};

class MultiSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // All endpoints are bound before any registry is written, because each of the three registries
    // lists the node ids of all three members.
    for (auto* n : {&anne, &bruno, &chloe}) {
      n->ep = bind(ex, loopback_builder({relay.url}, relay.trust));
      n->node = n->ep->node_id().to_string();
    }
    // 12 << 20 is 12,582,912 bytes, enough for progress reports to arrive part-way, so that tests
    // can cancel, kill a source or wait at a third, three tenths or half of the file.
    big = bytes(12 << 20, 1);
    write_file(anne.share / "big.bin", big);
    write_file(anne.share / "small.txt", "alpha");
    std::filesystem::create_directories(anne.share / "folder");
    for (auto* n : {&anne, &bruno, &chloe}) {
      n->home.update([&](registry::Registry& r) {
        r.families.push_back(registry::Family{
            "Famille",
            "F1",
            true,
            {member("Anne", anne.node, relay.url), member("Bruno", bruno.node, relay.url),
             member("Chloé", chloe.node, relay.url)}});
        // Bruno is in two families under two names, and nobody is in F3. The tests use this to
        // check which groups a blob gets, which name is shown, and what happens when a share moves
        // to a group without Bruno.
        r.families.push_back(
            registry::Family{"Amis", "F2", false, {member("Bruno B.", bruno.node, relay.url)}});
        r.families.push_back(registry::Family{"Voisins", "F3", false, {}});
        // Anne alone owns shares. Both point at the same folder and differ in the family flag, so
        // a refusal on `hidden` can come from visibility and not from a file that is absent.
        if (n == &anne) {
          r.add_zadud(anne.share.path(), "Partage");
          r.shares.back().family = true;
          share = r.shares.back().id;
          r.add_zadud(anne.share.path(), "Privé");
          hidden = r.shares.back().id;
        }
      });
    }
    // Started last, since start() loads the registry written just above.
    for (auto* n : {&anne, &bruno, &chloe}) n->start(ex);
  }
  void TearDown() override {
    // Routers stop first, then the additional endpoints, and the stores are waited for at the end.
    // The Node members themselves are destroyed after this, with the fixture.
    for (auto* n : {&anne, &bruno, &chloe}) run(ex, n->router->shutdown());
    for (auto& ep : extra) {
      ep->close();
      run(ex, ep->closed());
    }
    // The provider's event task and transfer reports run on the store's threads: they must
    // have ended before the store goes, or their frames would be left behind.
    for (auto* n : {&anne, &bruno, &chloe}) {
      n->router.reset();
      EXPECT_TRUE(eventually([&] { return n->activity->peers().empty(); }));
      // A count of 1 means that Node::blobs is the last owner: handler, provider and running tasks
      // have let go. A test that kept its own shared_ptr to a node's Blobs in the fixture would
      // make this check fail.
      EXPECT_TRUE(eventually([&] { return n->blobs.use_count() == 1; }));
    }
  }

  // Opens a new family connection on each call; a test that checks one connection across several
  // requests must keep the returned guest.
  std::shared_ptr<guest::Guest> to_anne(Node& from) {
    return run(ex, guest::Guest::family(from.ep, anne.addr(relay.url)));
  }
  // `path` is relative to Anne's visible share, and the version defaults to what is on disk at the
  // time of the call. Requests with malformed paths or other shares have to go through Guest::blob
  // directly, since the share id is always prefixed here.
  proto::Response::Blob ask_blob(Node& from, std::string path,
                                 std::optional<proto::Version> v = std::nullopt,
                                 std::optional<std::string> owner = std::nullopt) {
    auto g = to_anne(from);
    auto version = v ? *v : version_of(anne.share / path);
    return run(ex, g->blob(std::move(owner), share + "/" + path, version));
  }
  BlobInfo info_of(const proto::Response::Blob& b) { return BlobInfo{b.groups, b.hash, b.size}; }
  // Returns nullopt on success and the error text otherwise. The path and version handed over are
  // those of big.bin whatever `info` describes; the blob is chosen by the hash in `info`. A test
  // in which the recorded path matters calls Blobs::fetch itself, as the empty-file test does.
  std::optional<std::string> fetch(Node& to, std::vector<p2p::Addr> sources, const BlobInfo& info,
                                   Progress progress = {}, std::optional<std::string> owner = {}) {
    return run_error(ex, to.blobs->fetch(to.ep, std::move(sources), info,
                                         owner ? *owner : anne.node, share + "/big.bin",
                                         version_of(anne.share / "big.bin"), std::move(progress)));
  }
  // With `reference` true the entry stays and points at the exported file; with false the entry
  // and its tag are dropped after the export. Reading the target back lets callers compare it with
  // `big` byte for byte.
  std::string export_copy(Node& n, const BlobInfo& info, bool reference) {
    auto target = n.data / "Downloads/Famille/big.bin";
    run(ex, n.blobs->export_(info.hash, target, reference));
    return read_file(target);
  }

  // Declared first and so destroyed last: the relay, the nodes and the endpoints below run on its
  // executor and must go before it.
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  relay::testing::TestRelay relay = relay::testing::TestRelay::start(ex);
  Node anne, bruno, chloe;
  // Endpoints outside the three nodes. TearDown closes whatever is put here and waits for it.
  std::vector<std::shared_ptr<p2p::Endpoint>> extra;
  std::string share, hidden;
  std::string big;
  core::log::Capture logs;
};

TEST_F(MultiSource, BlobRequestAnswersTheB3sumHashAndTheMembersGroupsOnce) {
  auto b = ask_blob(bruno, "big.bin");
  EXPECT_EQ(blobstore::Hash{b.hash}.hex(), b3sum(anne.share / "big.bin"));
  EXPECT_EQ(b.size, big.size());
  // Bruno is listed in F1 and F2, and the share admits every group; F3 lacks him.
  EXPECT_EQ(b.groups, (std::vector<std::string>{"F1", "F2"}));
  // Chloé is in F1 alone, yet she gets F1 and F2: the groups were settled when Bruno asked first.
  // In the member-fetch test she asks first and the result is F1.
  auto c = ask_blob(chloe, "big.bin");
  EXPECT_EQ(c, b) << "the stored groups are answered, not the asker's";
  ASSERT_EQ(anne.blobs->items().size(), 1u);
  int hashed = 0;
  // The import writes this log line when it has computed a hash, so two requests for the unchanged
  // file must leave exactly one.
  for (const auto& r : logs.records()) {
    if (r.text.find("empreinte de « " + share + "/big.bin » calculée") != std::string::npos) {
      ++hashed;
    }
  }
  EXPECT_EQ(hashed, 1) << "a repeated request must not import again";
}

TEST_F(MultiSource, BlobRequestRefusals) {
  auto small = version_of(anne.share / "small.txt");
  auto g = to_anne(bruno);
  struct Case {
    const char* label;
    std::optional<std::string> owner;
    std::string path;
    proto::Version version;
    std::string error;
  };
  // The hidden share and the unknown id give the same text, so the asker cannot tell that a hidden
  // share exists. The folder is sent with an empty version and still answers "not a file", so its
  // kind is looked at before its version. For the older version, one nanosecond of difference at
  // equal size is enough to refuse.
  Case cases[] = {
      {"a path without '/'", std::nullopt, "nosplit", small, "invalid path"},
      {"a share hidden from the family", std::nullopt, hidden + "/small.txt", small,
       "zadud not visible to the family"},
      {"an unknown share", std::nullopt, "zzzzzzzz/small.txt", small,
       "zadud not visible to the family"},
      {"a folder", std::nullopt, share + "/folder", {}, "not a file"},
      {"a missing file", std::nullopt, share + "/missing.txt", small, "No such file or directory"},
      {"an older version",
       std::nullopt,
       share + "/small.txt",
       {small.size, small.mtime_ns + 1},
       "file changed on the owner's computer"},
      {"a copy nobody fetched", anne.node, share + "/small.txt", small, "file not kept here"},
      {"the owner's own file is no copy of it", anne.node, share + "/small.txt", small,
       "file not kept here"},
  };
  // The last case must not be answered from Anne's own entry once it exists.
  run(ex, g->blob(std::nullopt, share + "/small.txt", small));
  // All refusals use the one connection `g`, so a refusal that closed it would make the cases
  // after it fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_error(ex, g->blob(c.owner, c.path, c.version)), c.error);
  }
  EXPECT_TRUE(anne.blobs->store()) << "the connection stays usable after refusals";
  // Anne has two shares; the one hidden from the family is not listed.
  EXPECT_EQ(run(ex, g->shares()).size(), 1u);
}

TEST_F(MultiSource, ChangedFileIsRefusedAndItsNewVersionPreparedAfresh) {
  // Must be read before the file is rewritten. The new text has 6 bytes where "alpha" had 5, so
  // the version changes even if both writes fall on the same file-system timestamp.
  auto old_version = version_of(anne.share / "small.txt");
  auto first = ask_blob(bruno, "small.txt");
  write_file(anne.share / "small.txt", "bravo!");
  auto g = to_anne(bruno);
  EXPECT_EQ(run_error(ex, g->blob(std::nullopt, share + "/small.txt", old_version)),
            "file changed on the owner's computer");
  // ask_blob() takes the version from disk again, so this request names the new content.
  auto second = ask_blob(bruno, "small.txt");
  EXPECT_NE(second.hash, first.hash);
  EXPECT_EQ(blobstore::Hash{second.hash}.hex(), b3sum(anne.share / "small.txt"));
  // The new preparation's trim dropped the stale entry and its tag.
  ASSERT_EQ(anne.blobs->items().size(), 1u);
  EXPECT_EQ(anne.blobs->items()[0].hash, second.hash);
  EXPECT_EQ(run(ex, anne.blobs->store()->tags(std::string(tag_prefix))).size(), 1u);
}

class FakePhotos : public fs::Photos {
 public:
  explicit FakePhotos(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<const std::vector<proto::Entry>> entries(std::string_view) override {
    // The size 9 is the length of "photo-jpg", which export_file() writes. The time is 1 second in
    // nanoseconds, and the request in the test must name this same pair.
    return std::make_shared<const std::vector<proto::Entry>>(
        std::vector<proto::Entry>{proto::Entry{"p.jpg", false, {9, 1'000'000'000}}});
  }
  std::filesystem::path export_file(std::string_view, std::string_view) override {
    // Each export gets its own file, export-0, export-1 and so on, so the test can delete whatever
    // was exported by walking the directory.
    auto out = dir_ / ("export-" + std::to_string(exports++));
    write_file(out, "photo-jpg");
    return out;
  }
  std::atomic<int> exports{0};

 private:
  std::filesystem::path dir_;
};

TEST_F(MultiSource, PhotoLibraryFileIsImportedByCopy) {
  TempDir lib;
  auto photos = std::make_shared<FakePhotos>(lib.path());
  fs::LIBRARY.set(photos);
  std::string album;
  anne.home.update([&](registry::Registry& r) {
    // A copy of the visible share, so the album inherits its family flag and groups; the "photos:"
    // path is what sends its reads to the library instead of a folder.
    registry::Zadud z = r.shares.front();
    z.id = "PhotoAlbum1";
    z.name = "Album";
    z.path = "photos:Album";
    r.shares.push_back(z);
    album = z.id;
  });
  // Three shares are the two from SetUp and the album. Without this wait the request could reach a
  // handler whose state does not have the album yet and be refused as not visible.
  ASSERT_TRUE(eventually([&] {
    return anne.state->read([&](const registry::Registry& r) { return r.shares.size() == 3; });
  }));
  auto g = to_anne(bruno);
  auto b = run(ex, g->blob(std::nullopt, album + "/p.jpg", {9, 1'000'000'000}));
  // The library is global to the process. It is put back before the checks below because a failed
  // ASSERT returns at once and would leave it set for later tests.
  fs::LIBRARY.set(nullptr);
  EXPECT_EQ(b.size, 9u);
  auto items = anne.blobs->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].file) << "a photo-library import keeps no file";
  EXPECT_TRUE(items[0].fresh());
  // By copy: the store holds the whole blob even once the exported file is gone.
  for (const auto& e : std::filesystem::directory_iterator(lib.path())) {
    std::filesystem::remove(e.path());
  }
  // A store that merely referred to the exported file could not pass this once the file is
  // deleted.
  EXPECT_TRUE(run(ex, anne.blobs->store()->info(blobstore::Hash{b.hash})).complete);
}

TEST_F(MultiSource, MemberFetchShowsInActivityAndExportsByteIdentical) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  std::atomic<bool> seen_during{false};
  auto err = fetch(chloe, {anne.addr(relay.url)}, info, [&](std::uint64_t held) {
    // Past half, here 6,291,456 bytes, Anne is certainly sending. Once she has been seen serving,
    // the flag makes later reports skip the wait.
    if (held > info.size / 2 && !seen_during) {
      // The fetch waits here, so the provider cannot finish meanwhile.
      seen_during = eventually([&] { return anne.serving(); });
    }
    return true;
  });
  ASSERT_EQ(err, std::nullopt);
  EXPECT_TRUE(seen_during.load());
  // Anne notes the transfer on her own side, which may happen after Chloé's fetch has returned, so
  // the record is polled for.
  ASSERT_TRUE(eventually([&] { return !anne.activity->recent().empty(); }));
  auto sent = anne.activity->recent().front();
  EXPECT_EQ(sent.invite, "Chloé");
  EXPECT_EQ(sent.path, "big.bin");
  EXPECT_EQ(sent.size, big.size());
  EXPECT_TRUE(sent.family);
  EXPECT_TRUE(eventually([&] { return !anne.has_family_peer(); }));

  auto items = chloe.blobs->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].owner, anne.node);
  EXPECT_TRUE(items[0].complete);
  // F1 is what Anne answered and the fetch stored with the entry; it is the one group that Chloé,
  // who asked first, shares with Anne's folder.
  EXPECT_EQ(items[0].groups, (std::vector<std::string>{"F1"}));
  EXPECT_EQ(export_copy(chloe, info, true), big);
}

TEST_F(MultiSource, EmptyFileTravelsLikeAnyOther) {
  write_file(anne.share / "empty.txt", "");
  auto b = ask_blob(chloe, "empty.txt");
  EXPECT_EQ(blobstore::Hash{b.hash}.hex(), b3sum(anne.share / "empty.txt"));
  EXPECT_EQ(b.size, 0u);
  auto info = info_of(b);
  // Called directly because the fixture's fetch() would record big.bin's path and version. An
  // empty Progress is accepted.
  ASSERT_EQ(run_error(ex, chloe.blobs->fetch(chloe.ep, {anne.addr(relay.url)}, info, anne.node,
                                             share + "/empty.txt",
                                             version_of(anne.share / "empty.txt"), {})),
            std::nullopt);
  auto target = chloe.data / "Downloads/empty.txt";
  run(ex, chloe.blobs->export_(info.hash, target, true));
  EXPECT_EQ(read_file(target), "");
}

TEST_F(MultiSource, MemberOfTwoFamiliesIsReportedByTheFirstFamilysName) {
  auto info = info_of(ask_blob(bruno, "small.txt"));
  ASSERT_EQ(fetch(bruno, {anne.addr(relay.url)}, info), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !anne.activity->recent().empty(); }));
  // Anne's registry lists him as "Bruno" in F1 and as "Bruno B." in F2; F1 comes first.
  EXPECT_EQ(anne.activity->recent().front().invite, "Bruno");
  // Bruno's side named the file big.bin through the fetch() helper, so this path comes from Anne's
  // own entry for the hash.
  EXPECT_EQ(anne.activity->recent().front().path, "small.txt");
}

TEST_F(MultiSource, NonMembersAndMembersWhoLostTheShareAreRefused) {
  auto info = info_of(ask_blob(bruno, "big.bin"));
  // Bound to the same relay but listed in no registry, which is the one thing that sets it apart
  // from a member.
  extra.push_back(bind(ex, loopback_builder({relay.url}, relay.trust)));
  auto stranger = extra.back();
  // The lambda is a temporary that lives until the end of this full expression, and run_error()
  // waits for the task within it. Keeping the task and running it in a later statement would leave
  // its captures dangling.
  auto err = run_error(ex, [&]() -> core::Task<void> {
    auto conn = co_await stranger->connect(anne.addr(relay.url), std::string(alpn));
    TempDir d;
    auto store = blobstore::Store::open(d.path());
    co_await store->fetch(conn, blobstore::Hash{info.hash});
  }());
  EXPECT_EQ(err, "connection refused by the provider");

  // Bruno loses the share: Anne's provider decides with a fresh read of registry.json.
  anne.home.update([&](registry::Registry& r) { r.shares.front().groups = {"F3"}; });
  auto refused = fetch(bruno, {anne.addr(relay.url)}, info);
  EXPECT_EQ(refused, "no member could send the file: request refused by the provider")
      << "a member still connects, but the request is decided afresh";
  EXPECT_FALSE(run(ex, bruno.blobs->store()->info(blobstore::Hash{info.hash})).complete);
  // Neither the stranger's attempt nor the refused request counts as a transfer.
  EXPECT_TRUE(anne.activity->recent().empty());
}

TEST_F(MultiSource, LosingTheServingSourceLetsTheNextFinishFromWhereItStopped) {
  auto info = info_of(ask_blob(bruno, "big.bin"));
  // Gives Bruno a complete copy, so that two sources can serve Chloé.
  ASSERT_EQ(fetch(bruno, {anne.addr(relay.url)}, info), std::nullopt);

  std::mutex mu;
  std::vector<std::uint64_t> counts;
  std::atomic<bool> killed{false};
  Node* victim = nullptr;
  // The order is random, so the callback has to find out which source is sending before it closes
  // one.
  auto err = fetch(chloe, shuffled({anne.addr(relay.url), bruno.addr(relay.url)}), info,
                   [&](std::uint64_t held) {
                     std::lock_guard lock(mu);
                     counts.push_back(held);
                     // Multiplied before dividing, since 3 / 10 alone is 0 in integers. For
                     // 12,582,912 bytes the limit is 3,774,873.
                     if (!killed && held > info.size * 3 / 10) {
                       if (anne.serving()) victim = &anne;
                       if (bruno.serving()) victim = &bruno;
                       // Neither node shows a reader at this instant; returning true carries on,
                       // and the next report tries again.
                       if (victim == nullptr) return true;
                       victim->ep->close();
                       killed = true;
                     }
                     return true;
                   });
  ASSERT_EQ(err, std::nullopt);
  ASSERT_TRUE(killed.load()) << "the serving source was never seen";
  // `killed` is set after a push_back, so the assertion above also guarantees that `counts` is not
  // empty here.
  EXPECT_GT(counts.back(), info.size * 3 / 10);
  // The bytes held never fall back: the second source starts from what the first sent.
  auto resumed =
      std::adjacent_find(counts.begin(), counts.end(), [](auto a, auto b) { return b < a; });
  // adjacent_find looks for a pair where the later count is smaller: 4,000,000 followed by 0 would
  // be found, and would mean a restart from nothing.
  EXPECT_EQ(resumed, counts.end());
  EXPECT_EQ(export_copy(chloe, info, false), big);
}

// The family client adds the address its member connection runs on: the fetch dials it
// first, and the relay only when that address no longer answers.
TEST_F(MultiSource, SourcesAreDialledAtTheirKnownDirectAddressFirst) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  // Port 0 makes the system pick a free port; it is read while the socket is open.
  auto gone = [&] {
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint();  // closed on return: nothing answers there
  }();
  struct Case {
    const char* what;
    std::vector<std::string> relays;
    bool direct_works;
  };
  const std::vector<Case> cases{
      {"a relay that carries nothing must not hold up a member reached directly",
       {"https://127.0.0.1:1"},
       true},
      {"a direct address gone stale must fall back to the relay", {relay.url.text}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new node per case starts with an empty store. A reused one could finish from data it
    // already holds without dialling anyone.
    auto fetcher = std::make_unique<Node>();
    fetcher->ep = bind(ex, loopback_builder({relay.url}, relay.trust));
    fetcher->node = fetcher->ep->node_id().to_string();
    // Denis must be on Anne's list before he fetches, or her provider turns him away. The family
    // check reads the registry afresh, so no polling is needed.
    anne.home.update([&](registry::Registry& r) {
      r.families.front().members.push_back(member("Denis", fetcher->node, relay.url));
    });
    fetcher->start(ex);
    auto source = member_addr(anne.node, c.relays);
    // member_addr() was given relays alone; the direct part is either Anne's real endpoints or the
    // closed port.
    source.direct =
        c.direct_works ? anne.ep->addr().direct : std::vector<asio::ip::udp::endpoint>{gone};
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(*fetcher, {source}, info), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, connect_timeout)
        << "the fetch waited for the whole connection time-out";
    EXPECT_EQ(export_copy(*fetcher, info, false), big);
    // TearDown covers just the three fixture nodes, so this one has to stop its router and wait
    // for its store to be released before it goes out of scope.
    run(ex, fetcher->router->shutdown());
    fetcher->router.reset();
    EXPECT_TRUE(eventually([&] { return fetcher->blobs.use_count() == 1; }));
  }
}

TEST_F(MultiSource, SilentSourceTimesOutAsUnreachable) {
  auto info = info_of(ask_blob(chloe, "small.txt"));
  // A node id that nobody holds: the relay has no one to pass the packets to.
  auto nobody = member_addr(p2p::SecretKey::generate().public_key().to_string(), {relay.url.text});
  auto err = fetch(chloe, {nobody}, info);
  EXPECT_EQ(err, "no member could send the file: member unreachable");
}

TEST_F(MultiSource, EmptySourcesWithAndWithoutLocalData) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  // Without sources the fetch fails, but it creates the entry before it does, and the next fetch
  // completes that same entry.
  EXPECT_EQ(fetch(chloe, {}, info), "no member could send the file: no source");
  ASSERT_EQ(chloe.blobs->items().size(), 1u) << "the incomplete entry stays for a resumption";
  EXPECT_FALSE(chloe.blobs->items()[0].complete);
  ASSERT_EQ(fetch(chloe, {anne.addr(relay.url)}, info), std::nullopt);
  int calls = 0;
  // The same content as another owner's file: the copy held is reused.
  Progress count = [&](std::uint64_t) {
    ++calls;
    return true;
  };
  // No source is given and the owner is Bruno, so success is possible only from the data Chloé
  // already holds under the same hash.
  EXPECT_EQ(fetch(chloe, std::vector<p2p::Addr>{}, info, count, std::optional(bruno.node)),
            std::nullopt);
  // Nothing was transferred, so no progress is reported.
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(chloe.blobs->items().size(), 1u) << "the copy's entry is reused, none added";
  EXPECT_EQ(chloe.blobs->items()[0].owner, anne.node);
}

TEST_F(MultiSource, CancelledFetchResumesFromTheBytesHeld) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  auto err = fetch(chloe, {anne.addr(relay.url)}, info,
                   [&](std::uint64_t held) { return held < info.size / 3; });
  EXPECT_EQ(err, "download cancelled");
  auto items = chloe.blobs->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].complete);
  // The unfinished entry keeps its one tag in the store, and the tag's name ties the two together.
  // After a copy export the tag is gone and the collector frees the data.
  auto tags = run(ex, chloe.blobs->store()->tags(std::string(tag_prefix)));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, items[0].tag);

  // Holds the first count reported by the second fetch; a start from nothing would show up as 0.
  std::optional<std::uint64_t> first;
  ASSERT_EQ(fetch(chloe, {anne.addr(relay.url)}, info,
                  [&](std::uint64_t held) {
                    if (!first) first = held;
                    return true;
                  }),
            std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0u) << "the second fetch starts from what the first kept";
  EXPECT_EQ(chloe.blobs->items().size(), 1u);
  EXPECT_EQ(export_copy(chloe, info, true), big);
}

TEST_F(MultiSource, CopyExportDropsTheEntryAndGcFreesTheData) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  ASSERT_EQ(fetch(chloe, {anne.addr(relay.url)}, info), std::nullopt);
  EXPECT_EQ(export_copy(chloe, info, false), big);
  EXPECT_TRUE(chloe.blobs->items().empty());
  EXPECT_TRUE(run(ex, chloe.blobs->store()->tags(std::string(tag_prefix))).empty());
  // The data can go because entry and tag were both dropped by the export; collection is run by
  // hand so the check does not depend on its timing.
  run(ex, chloe.blobs->store()->gc_now());
  auto st = run(ex, chloe.blobs->store()->info(blobstore::Hash{info.hash}));
  EXPECT_FALSE(st.complete);
  EXPECT_EQ(st.bytes_held, 0u);
}

TEST_F(MultiSource, ReferenceExportFollowsTheDownloadedFile) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  ASSERT_EQ(fetch(chloe, {anne.addr(relay.url)}, info), std::nullopt);
  EXPECT_EQ(export_copy(chloe, info, true), big);
  auto target = chloe.data / "Downloads/Famille/big.bin";
  auto items = chloe.blobs->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].file, target);
  // `seen` is the version of the exported file. fresh() and trim() turn on whether the file still
  // matches it.
  EXPECT_EQ(items[0].seen, version_of(target));
  EXPECT_TRUE(items[0].fresh());
  // The first trim finds the file unchanged and must keep the entry; the one after the edit must
  // drop it along with its tag.
  chloe.blobs->trim(registry::now());
  EXPECT_EQ(chloe.blobs->items().size(), 1u);

  // Bruno may now fetch it from Chloé alone.
  ASSERT_EQ(fetch(bruno, {chloe.addr(relay.url)}, info), std::nullopt);

  // 18 bytes in place of 12,582,912, so the version differs by size whatever the clock says.
  write_file(target, "edited by the user");
  chloe.blobs->trim(registry::now());
  EXPECT_TRUE(chloe.blobs->items().empty());
  EXPECT_TRUE(run(ex, chloe.blobs->store()->tags(std::string(tag_prefix))).empty());
}

TEST_F(MultiSource, StaleCompleteCopyIsFetchedAgainNotTrusted) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  ASSERT_EQ(fetch(chloe, {anne.addr(relay.url)}, info), std::nullopt);
  EXPECT_EQ(export_copy(chloe, info, true), big);
  write_file(chloe.data / "Downloads/Famille/big.bin", "edited by the user");
  // No trim in between: the edited download must not pass for the blob.
  ASSERT_EQ(fetch(chloe, {anne.addr(relay.url)}, info), std::nullopt);
  EXPECT_TRUE(run(ex, chloe.blobs->store()->info(blobstore::Hash{info.hash})).complete);
  // Had the edited file passed for the blob, the second fetch would have had nothing to do and
  // this would read the user's text instead of `big`.
  EXPECT_EQ(export_copy(chloe, info, false), big);
}

// A shared file swapped for a link to a file outside the share, with the same size and
// time, must never be served: the store knows the file it hashed by device and inode.
TEST_F(MultiSource, SwappedSharedFileIsNeverServed) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  TempDir outside;
  auto secret = outside / "secret.bin";
  // Same length and another seed: the size matches and the content does not.
  write_file(secret, bytes(big.size(), 2));
  auto v = version_of(anne.share / "big.bin");
  // Splits nanoseconds into seconds and remainder: 5,000,000,123 becomes 5 s and 123 ns. The first
  // element is the access time, the second the modification time, which is the one version_of()
  // reads.
  struct timespec ts[2] = {
      {static_cast<time_t>(v.mtime_ns / 1'000'000'000),
       static_cast<long>(v.mtime_ns % 1'000'000'000)},
      {static_cast<time_t>(v.mtime_ns / 1'000'000'000),
       static_cast<long>(v.mtime_ns % 1'000'000'000)},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, secret.c_str(), ts, 0), 0);
  std::filesystem::remove(anne.share / "big.bin");
  std::filesystem::create_symlink(secret, anne.share / "big.bin");
  // Makes sure the test checks what it means to: stat follows the link and sees the same version,
  // so size and time cannot give the swap away.
  ASSERT_EQ(version_of(anne.share / "big.bin"), v);

  auto err = fetch(chloe, {anne.addr(relay.url)}, info);
  EXPECT_EQ(err, "no member could send the file: blob not held by the provider");
  // Not one byte of the outside file may arrive, so the count is checked and not just
  // completeness.
  EXPECT_EQ(run(ex, chloe.blobs->store()->info(blobstore::Hash{info.hash})).bytes_held, 0u);
}

// The same file rewritten in place with other bytes, its size and time put back: each
// group is checked against the tree before it is sent.
TEST_F(MultiSource, RewrittenSharedFileFailsItsGroupCheck) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  auto file = anne.share / "big.bin";
  auto v = version_of(file);
  {
    // "r+b" writes into the existing file and keeps its inode and length; "wb" would cut it to
    // nothing first.
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // 5 << 20 is 5,242,880, well inside the file, so the 8 bytes of "tampered" replace others and
    // the size stays the same.
    std::fseek(f, 5 << 20, SEEK_SET);
    std::fputs("tampered", f);
    // Flushes the buffered bytes. It has to come before utimensat, since a later write would move
    // the modification time again.
    std::fclose(f);
  }
  struct timespec ts[2] = {
      {static_cast<time_t>(v.mtime_ns / 1'000'000'000),
       static_cast<long>(v.mtime_ns % 1'000'000'000)},
      {static_cast<time_t>(v.mtime_ns / 1'000'000'000),
       static_cast<long>(v.mtime_ns % 1'000'000'000)},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  ASSERT_EQ(version_of(file), v);
  auto err = fetch(chloe, {anne.addr(relay.url)}, info);
  EXPECT_EQ(err, "no member could send the file: the provider could not send the blob");
  // Groups ahead of the altered one may have arrived and been kept, so the check is that the blob
  // is incomplete, not that nothing is held.
  EXPECT_FALSE(run(ex, chloe.blobs->store()->info(blobstore::Hash{info.hash})).complete);
}

TEST_F(MultiSource, ReferenceExportOfAnOwnFileLeavesTheShareAlone) {
  auto info = info_of(ask_blob(chloe, "big.bin"));
  auto out = anne.data / "out/big.bin";
  // Anne's entry for this hash refers to her shared file itself, so a reference export must write
  // a separate file and not move or retarget the original.
  run(ex, anne.blobs->export_(info.hash, out, true));
  EXPECT_EQ(read_file(out), big);
  EXPECT_EQ(read_file(anne.share / "big.bin"), big) << "the user's shared file stays in place";
  // Still fresh, so the entry goes on matching its file and Anne can keep serving the blob; at(0)
  // would throw if the export had dropped it.
  EXPECT_TRUE(anne.blobs->items().at(0).fresh());
}

}  // namespace
}  // namespace lumora::blobs

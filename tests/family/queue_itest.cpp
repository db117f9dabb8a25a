// The download queue against a member running the real family handler through a real
// relay, with real file trees: what family_download queues, where the files land, the
// direct read resumed from its part file, cancelling and opening.
#include <sys/stat.h>

#include <algorithm>

#include "family_client.hpp"
#include "family_nodes.hpp"
#include "i18n.hpp"

namespace lumora::family::testing {
namespace {

namespace sfs = std::filesystem;

// Fixture for a client whose own home directory holds one group with the host as its single
// member. A test normally calls sync() to get the file list, queue() to add items, sometimes
// alters the disk or the queue, then work() to transfer, and reads the result through items() or
// item().
struct Queue : FamilyNode {
  TempDir client_dir;
  TempDir downloads;
  std::shared_ptr<Family> client;
  std::vector<std::string> notes;
  std::mutex notes_mu;

  void SetUp() override {
    FamilyNode::SetUp();
    // "a" and "ab" start alike, so a match on the bare text "a" would also take ab/z.txt; the
    // queue has to match at a path separator.
    write_file(folder / "a/x.txt", "in a");
    write_file(folder / "a/b/y.txt", "deeper in a");
    write_file(folder / "ab/z.txt", "beside a");
    write_file(folder / "empty.bin", "");
    write_file(folder / "bad:name.txt", "refused");
    write_file(folder / "big.bin", pattern(5 << 20));
    registry::Home::open(client_dir.path()).update([&](registry::Registry& r) {
      r.families.push_back(registry::Family{"Famille", "F1", false, {host()}});
    });
    client = Family::create(ex, client_dir.path());
    // The language is fixed because the tests compare error texts and notifications word for word.
    i18n::set("en");
  }

  // The i / 4096 term makes 4096-byte blocks within one MiB differ, so a block written at
  // another's place shows up. Without it the bytes would repeat every 256: byte 4096 gives 28672 +
  // 1, which is 1 after the mask, while byte 0 is 0.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return s;
  }

  // The node id is what ties this member to the registry, the queue and the busy set. The name
  // decides the folder under downloads, so share_folder() has to spell the default the same way.
  registry::Member host(std::string name = "Hôte") {
    registry::Member m;
    m.name = std::move(name);
    m.node = host_ep->node_id().to_string();
    m.relays = {relay.url.to_string()};
    return m;
  }
  std::shared_ptr<Guest> conn() { return run(ex, client->connect(member_ep, host())); }
  void sync() { run(ex, client->sync(host(), *conn(), registry::now)); }
  // An empty share stands for the visible one, and an empty path for the whole share. The result
  // is the number of items newly queued.
  std::uint64_t queue(std::string path, std::string share = {}) {
    return family_download(*client, downloads.path(), host().node, share.empty() ? visible : share,
                           path);
  }
  // A call that succeeds gives "no error", so a refusal that doesn't happen fails the comparison
  // instead of passing unseen.
  std::string queue_error(std::string path) {
    try {
      queue(std::move(path));
      return "no error";
    } catch (const std::exception& e) {
      return core::chain(e);
    }
  }
  // The member's worker, run to its end.
  void work() {
    Notifier n = [this](std::string text) {
      std::lock_guard lock(notes_mu);
      notes.push_back(std::move(text));
    };
    {
      // The visit starts with the node already marked busy, and takes the mark away when it ends.
      // The inner block lets go of the lock before the visit runs.
      std::lock_guard lock(client->busy.mu);
      client->busy.value.insert(host().node);
    }
    run(ex, client->visit_member(host(), conn(), n));
  }
  // Returns a copy taken under the lock, so a test can loop over it without holding the queue.
  std::vector<Item> items() {
    std::lock_guard lock(client->queue.mu);
    return client->queue.value;
  }
  // An unknown id records a failure and gives a default Item, so the test carries on with empty
  // fields instead of stopping.
  Item item(std::uint64_t id) {
    for (auto& i : items()) {
      if (i.id == id) return i;
    }
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  sfs::path share_folder() { return downloads / "Lumora Zadud" / "Hôte" / "Photos"; }
};

TEST_F(Queue, QueuesWhatThePathNames) {
  sync();
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"a folder takes every file below it at any depth, and not its neighbour with a longer "
       "name",
       "a",
       {"a/b/y.txt", "a/x.txt"}},
      {"a file path takes exactly that file", "ab/z.txt", {"ab/z.txt"}},
      {"a path that names nothing queues nothing", "nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Nothing is downloaded between cases, so items pile up: the first case adds two, and the
    // second starts reading at index 2.
    const auto before = items().size();
    EXPECT_EQ(queue(c.path), c.queued.size());
    std::vector<std::string> got;
    for (std::size_t i = before; i < items().size(); ++i) got.push_back(items()[i].path);
    // Sorted because the order within one call isn't part of what is checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.queued);
  }
}

TEST_F(Queue, TheWholeShareOnceAndNamesThatAreRefused) {
  sync();
  const auto n = queue("");
  std::set<std::string> paths;
  for (const auto& i : items()) paths.insert(i.path);
  EXPECT_FALSE(paths.contains("bad:name.txt")) << "a refused name is skipped";
  EXPECT_FALSE(paths.contains("a")) << "a folder is never queued itself";
  EXPECT_TRUE(paths.contains("docs/b.txt"));
  // The set folds repeats together, so a path queued twice would make it smaller than n.
  EXPECT_EQ(n, paths.size());
  EXPECT_EQ(queue(""), 0u) << "waiting duplicates are not queued again";
  EXPECT_EQ(queue_error("bad:name.txt"), "file name refused");
  EXPECT_EQ(queue_error("../a.txt"), "file name refused");
  for (const auto& i : items()) {
    // rfind with position 0 can only match at the start, so this tests that the destination begins
    // with the share's folder.
    EXPECT_EQ(i.dest.parent_path().string().rfind(share_folder().string(), 0), 0u) << i.dest;
  }
  // Saved as it is in memory.
  EXPECT_TRUE(
      eventually([&] { return Family::create(ex, client_dir.path())->queue.value.size() == n; }));
}

TEST_F(Queue, RefusalsOfTheCommand) {
  // Has to come before sync(), which fills the cache this refusal depends on.
  EXPECT_EQ(queue_error("a.txt"), "no file list received yet from this computer")
      << "no index cached yet";
  sync();
  try {
    family_download(*client, std::nullopt, host().node, visible, "a.txt");
    ADD_FAILURE() << "no download folder";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unknown path");
  }
  try {
    family_download(*client, downloads.path(), std::string(64, 'e'), visible, "a.txt");
    ADD_FAILURE() << "a node of no group";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no file list received yet from this computer");
  }
}

TEST_F(Queue, DownloadsByteIdenticalAndNotifies) {
  sync();
  queue("big.bin");
  queue("empty.bin");
  queue("a");
  work();
  for (const auto& i : items()) {
    SCOPED_TRACE(i.path);
    EXPECT_EQ(i.state, Step::done) << i.error;
    EXPECT_EQ(lumora::testing::read_file(i.dest), lumora::testing::read_file(folder / i.path));
    EXPECT_FALSE(sfs::exists(part_path(i.dest)));
  }
  EXPECT_EQ(lumora::testing::read_file(share_folder() / "big.bin"), pattern(5 << 20));
  EXPECT_TRUE(sfs::is_regular_file(share_folder() / "empty.bin")) << "a 0-byte file is made";
  std::lock_guard lock(notes_mu);
  // One note per file, none per folder: big.bin, empty.bin and the two files under "a".
  ASSERT_EQ(notes.size(), 4u);
  // Files travel side by side: they arrive, and are told, in the order they end.
  EXPECT_NE(std::find(notes.begin(), notes.end(), i18n::t().file_received("big.bin", "Hôte")),
            notes.end());
}

TEST_F(Queue, WhateverEscapesAnItemLeavesTheWorkerAndTheMemberFree) {
  sync();
  queue("a.txt");
  queue("docs/b.txt");
  {
    std::lock_guard lock(client->busy.mu);
    client->busy.value.insert(host().node);
  }
  // Throws at each notification. work() installs its own notifier, so the busy mark is set by hand
  // here. Both items must still end as done, which shows that a throw for one doesn't stop the
  // other.
  Notifier throwing = [](std::string) { throw std::runtime_error("no notification today"); };
  run(ex, client->visit_member(host(), conn(), throwing));
  for (const auto& i : items()) {
    SCOPED_TRACE(i.path);
    EXPECT_EQ(i.state, Step::done) << "a finished item stays done";
    EXPECT_EQ(lumora::testing::read_file(i.dest), lumora::testing::read_file(folder / i.path));
  }
  EXPECT_FALSE(client->busy.value.contains(host().node)) << "the member is free for a worker";
}

TEST_F(Queue, PartFilesAndVersions) {
  sync();
  // The resumed case fills its part file with 'x' instead of the real first 3 MiB. The expected
  // result keeps those bytes, so a download restarted from zero would fail the case.
  struct Case {
    const char* label;
    std::string part;  // what the part file holds before the worker starts
    bool change_version;
    std::string expected;
  };
  const auto big = pattern(5 << 20);
  const Case cases[] = {
      // Its bytes are taken as they are: only the rest is asked for.
      {"a shorter part file is resumed at its length", std::string(3 << 20, 'x'), false,
       std::string(3 << 20, 'x') + big.substr(3 << 20)},
      {"a part file longer than the file is started again", big + "tail", false, big},
      {"a part file of another version is dropped", std::string(1 << 20, 'x'), true, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a fresh start: the done item of the case before is cleared, and then its
    // file, so that big.bin gets its plain name again.
    for (const auto& i : items()) client->cancel(i.id);
    sfs::remove_all(downloads / "Lumora Zadud");
    ASSERT_EQ(queue("big.bin"), 1u);
    auto id = items().back().id;
    if (c.change_version) {
      // The index said another time: the member's Stat gives the current version.
      std::lock_guard lock(client->queue.mu);
      // One nanosecond is enough to make the queued version differ from the member's. The item
      // must then report changed and drop the 1 MiB already there.
      client->queue.value.back().mtime_ns += 1;
    }
    sfs::create_directories(share_folder());
    write_file(part_path(item(id).dest), c.part);
    work();
    auto done = item(id);
    EXPECT_EQ(done.state, Step::done) << done.error;
    EXPECT_EQ(done.changed, c.change_version);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of content.
    EXPECT_TRUE(lumora::testing::read_file(done.dest) == c.expected);
  }
}

TEST_F(Queue, DestinationsKeepWhatWeDidNotWrite) {
  sync();
  sfs::create_directories(share_folder());
  // This file wasn't written by the queue, so the download must step aside to "a (2).txt".
  write_file(share_folder() / "a.txt", "the user's own file");
  queue("a.txt");
  work();
  EXPECT_EQ(lumora::testing::read_file(share_folder() / "a.txt"), "the user's own file");
  EXPECT_EQ(lumora::testing::read_file(share_folder() / "a (2).txt"), "alpha");

  // A done item queued again is a new item, which replaces what the first one wrote.
  const auto first = items().back().id;
  // Only waiting items block a duplicate; a done one doesn't. The new item reuses "a (2).txt"
  // rather than moving on to a third name, because the queue wrote that file itself.
  ASSERT_EQ(queue("a.txt"), 1u);
  EXPECT_EQ(items().back().dest, share_folder() / "a (2).txt");
  work();
  EXPECT_EQ(item(items().back().id).state, Step::done);
  // Cancelling a done item removes just its record, unlike a waiting item, whose part file is
  // deleted as well.
  client->cancel(first);
  EXPECT_EQ(items().size(), 1u) << "clearing a done item removes it";
  EXPECT_TRUE(sfs::exists(share_folder() / "a (2).txt")) << "and keeps its file";
}

TEST_F(Queue, MembersWhoseNamesReadAlikeGetTheirOwnFolders) {
  // A second member whose name is the first one's once made safe.
  auto twin = host("Hôte");
  twin.node = marie;
  registry::Home::open(client_dir.path()).update([&](registry::Registry& r) {
    // The slash in "A/B" becomes an underscore, which gives the twin's literal name. The folder
    // follows the registry's name: host() still says "Hôte", yet the destination below is under
    // A_B.
    r.families[0].members[0].name = "A/B";
    twin.name = "A_B";
    r.families[0].members.push_back(twin);
  });
  sync();
  {
    std::lock_guard lock(client->caches.mu);
    // No sync is made with the twin, so the host's list is copied under the twin's key; without a
    // cached list family_download would refuse.
    client->caches.value[{marie, visible}] = client->caches.value.at({host().node, visible});
  }
  ASSERT_EQ(family_download(*client, downloads.path(), host().node, visible, "a.txt"), 1u);
  ASSERT_EQ(family_download(*client, downloads.path(), marie, visible, "a.txt"), 1u);
  auto list = items();
  EXPECT_EQ(list[0].dest, downloads / "Lumora Zadud" / "A_B" / "Photos" / "a.txt");
  // The clash is settled by adding the first ten characters of the node id to the folder name.
  EXPECT_EQ(list[1].dest, downloads / "Lumora Zadud" / ("A_B (" + marie.substr(0, 10) + ")") /
                              "Photos" / "a.txt");
}

TEST_F(Queue, CancelAndOpen) {
  sync();
  queue("big.bin");
  auto id = items().back().id;
  sfs::create_directories(share_folder());
  // No worker has run, so the part file is made by hand to give the cancel something to delete.
  write_file(part_path(item(id).dest), "part");
  std::vector<sfs::path> opened;
  auto opener = [&](const sfs::path& p) { opened.push_back(p); };
  try {
    family_open(*client, id, opener);
    ADD_FAILURE() << "a waiting item cannot be opened";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no file list received yet from this computer");
  }
  family_cancel(*client, id);
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(sfs::exists(part_path(share_folder() / "big.bin"))) << "its part file goes too";

  queue("a.txt");
  work();
  family_open(*client, items().back().id, opener);
  // A count of one also proves that the refused call above never reached the opener.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], share_folder() / "a.txt");
}

TEST_F(Queue, AFileThatBecameAFolderOrGoneFailsWithTheMembersText) {
  sync();
  queue("a.txt");
  queue("docs/b.txt");
  // The files change after queueing, so the cached list still names them and the trouble only
  // appears when the worker asks the member.
  sfs::remove(folder / "a.txt");
  sfs::create_directories(folder / "a.txt");
  sfs::remove(folder / "docs/b.txt");
  work();
  auto list = items();
  EXPECT_EQ(list[0].state, Step::failed);
  EXPECT_EQ(list[0].error, "not a file");
  EXPECT_EQ(list[1].state, Step::failed);
  // For the missing file only the presence of a text is checked, not its wording.
  EXPECT_FALSE(list[1].error.empty());
}

}  // namespace
}  // namespace lumora::family::testing

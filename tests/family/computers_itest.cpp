// Three computers of one family as the program starts them (their data folders, their node
// with the blob store, the family loop on it) through a real relay: a file fetched as a
// blob, continued from another member when the one serving it goes away, and fetched from a
// member holding a copy while its owner is off.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app.hpp"
#include "app_family.hpp"
#include "blobs.hpp"
#include "desktop_testing.hpp"
#include "family_client.hpp"
#include "family_directory.hpp"
#include "i18n.hpp"
#include "node_start.hpp"
#include "relay/testing.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using family::Item;
using family::Step;
using testing::TempDir;
namespace sfs = std::filesystem;

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(120));
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 65536) & 0xFF);
  return s;
}

// One computer: its data folder, its App with the family client, its node.
struct Computer {
  Computer(std::string name, asio::any_io_executor ex, const relay::testing::TestRelay& relay)
      : name(std::move(name)), ex(ex) {
    app = std::make_shared<App>(data.path(), activity::Activity::create(), ex);
    app->family = family::Family::create(ex, data.path());
    app->relay_trust = relay.trust;
    node = family::machine_id(data.path());
    relays = {relay.url.text};
  }
  void start() {
    run(ex, start_host(app, [](const std::string&, const proto::Chat&) -> core::Task<bool> {
          co_return true;
        }));
    ASSERT_TRUE(app->router) << name;
  }
  void stop() {
    if (!app->router) return;
    run(ex, app->router->shutdown());
    app->router = nullptr;
  }
  registry::Member member() const {
    registry::Member m;
    m.name = name;
    m.node = node;
    m.relays = relays;
    return m;
  }
  std::shared_ptr<const family::Loop> loop() {
    return family_loop(app, [this](std::string text) {
      std::lock_guard lock(mu);
      notes.push_back(std::move(text));
    });
  }
  void turn() { run(ex, family::turn(app->family, loop())); }
  std::vector<Item> items() {
    std::lock_guard lock(app->family->queue.mu);
    return app->family->queue.value;
  }

  std::string name;
  asio::any_io_executor ex;
  TempDir data;
  TempDir downloads;
  std::shared_ptr<App> app;
  std::string node;
  std::vector<std::string> relays;
  std::mutex mu;
  std::vector<std::string> notes;
};

class Computers : public ::testing::Test {
 public:
  void SetUp() override {
    i18n::set("en");
    testing::write_text(shared.path() / "film.bin", film);
    testing::write_text(shared.path() / "note.txt", note);
    testing::write_text(shared.path() / "small.txt", "a small note");
    std::vector<registry::Member> members{a.member(), b.member(), c.member()};
    for (auto* pc : {&a, &b, &c}) {
      registry::Home::open(pc->data.path()).update([&](registry::Registry& r) {
        r.relays = pc->relays;
        r.families.push_back(registry::Family{"Famille", "F1", pc == &a, members});
        if (pc == &a) {
          auto z = r.add_zadud(shared.path(), "Films");
          r.shares.back().family = true;
          share = z.id;
        }
      });
    }
    for (auto* pc : {&a, &b, &c}) pc->start();
  }
  void TearDown() override {
    for (auto* pc : {&a, &b, &c}) pc->stop();
  }

  // `who` has A's index and queues `path`.
  std::uint64_t queue(Computer& who, const std::string& path) {
    who.turn();
    return family::family_download(*who.app->family, who.downloads.path(), a.node, share, path);
  }
  // The worker of `who` for A's files, as a visit starts it, to its end.
  void work(Computer& who) {
    auto f = who.app->family;
    auto conn = run(ex, f->connect(who.app->router->endpoint(), a.member()));
    {
      std::lock_guard lock(f->busy.mu);
      f->busy.value.insert(a.node);
    }
    run(ex, f->visit_member(a.member(), conn, {}));
  }
  sfs::path dest(Computer& who, const std::string& file) {
    return who.downloads / "Lumora Zadud" / "A" / "Films" / file;
  }

  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  relay::testing::TestRelay relay = relay::testing::TestRelay::start(ex);
  TempDir shared;
  const std::string film = pattern(96 << 20);
  const std::string note = pattern(1 << 20);
  std::string share;
  Computer a{"A", ex, relay};
  Computer b{"B", ex, relay};
  Computer c{"C", ex, relay};
};

TEST_F(Computers, TheLoopBringsAQueuedFileAsABlob) {
  // The download folder is the one the desktop's user directories name.
  TempDir config;
  testing::write_text(config / "user-dirs.dirs",
                      "XDG_DOWNLOAD_DIR=\"" + b.downloads.path().string() + "\"\n");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ASSERT_EQ(download_folder(), b.downloads.path());

  // Through the loop alone: the turn syncs, the queued file wakes it, the next turn starts
  // the worker.
  b.turn();
  ASSERT_EQ(family::family_download(*b.app->family, download_folder(), a.node, share, "note.txt"),
            1u);
  b.turn();
  ASSERT_TRUE(testing::eventually([&] { return b.items()[0].state == Step::done; }, 60s))
      << b.items()[0].error;
  EXPECT_TRUE(testing::read_text(dest(b, "note.txt")) == note);
  auto held = (*b.app->family->blob_store.get())->items();
  ASSERT_EQ(held.size(), 1u) << "fetched as a blob";
  EXPECT_EQ(held[0].owner, a.node);
  EXPECT_EQ(held[0].file, dest(b, "note.txt")) << "the exported file holds the copy";
  std::lock_guard lock(b.mu);
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_EQ(b.notes[0], i18n::t().file_received("note.txt", "A"));
}

TEST_F(Computers, AFetchCutShortIsFinishedFromAHolderWithNothingFetchedTwice) {
  ASSERT_EQ(queue(b, "film.bin"), 1u);
  work(b);
  ASSERT_EQ(b.items()[0].state, Step::done) << b.items()[0].error;

  // C knows only A as reachable: the fetch starts from the owner, which goes away.
  ASSERT_EQ(queue(c, "film.bin"), 1u);
  {
    std::lock_guard lock(c.app->family->online.mu);
    c.app->family->online.value.clear();
  }
  auto f = c.app->family;
  auto conn = run(ex, f->connect(c.app->router->endpoint(), a.member()));
  {
    std::lock_guard lock(f->busy.mu);
    f->busy.value.insert(a.node);
  }
  core::spawn(ex, f->visit_member(a.member(), conn, {}), "test", "worker");
  std::uint64_t held = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // The transfer waits for the progress report while the queue is held, so the owner
        // goes away in the middle of it.
        std::unique_lock lock(f->queue.mu);
        held = f->queue.value[0].done;
        if (held == 0 || held >= film.size()) return false;
        a.stop();
        return true;
      },
      60s));
  ASSERT_TRUE(testing::eventually([&] { return c.items()[0].state != Step::running; }, 60s));
  EXPECT_EQ(c.items()[0].state, Step::waiting) << "a lost member puts the item back";
  EXPECT_TRUE(testing::eventually([&] { return !f->busy.value.contains(a.node); }));
  held = c.items()[0].done;
  ASSERT_LT(held, film.size());

  const auto sent_before = b.app->activity->bytes.load();
  c.turn();  // A is off: its visit fails, B holds a copy, the offline worker fetches from it
  ASSERT_TRUE(testing::eventually([&] { return c.items()[0].state == Step::done; }, 60s))
      << c.items()[0].error;
  EXPECT_TRUE(testing::read_text(dest(c, "film.bin")) == film) << "byte-identical";
  const auto sent = b.app->activity->bytes.load() - sent_before;
  EXPECT_LE(sent + held, film.size() + (64u << 10)) << "no byte fetched twice";
  // The last progress report may lag the groups already stored by a chunk or so.
  EXPECT_GE(sent + held + (1u << 20), film.size());
}

TEST_F(Computers, ASmallFileIsReadDirectly) {
  ASSERT_EQ(queue(b, "small.txt"), 1u);
  work(b);
  ASSERT_EQ(b.items()[0].state, Step::done) << b.items()[0].error;
  EXPECT_EQ(testing::read_text(dest(b, "small.txt")), "a small note");
  EXPECT_TRUE((*b.app->family->blob_store.get())->items().empty()) << "no blob for it";
}

TEST_F(Computers, AnOfflineOwnersFileComesFromAHolder) {
  ASSERT_EQ(queue(b, "note.txt"), 1u);
  work(b);
  ASSERT_EQ(b.items()[0].state, Step::done);
  ASSERT_EQ(queue(c, "note.txt"), 1u);
  a.stop();
  c.turn();
  ASSERT_TRUE(testing::eventually([&] { return c.items()[0].state == Step::done; }, 60s))
      << c.items()[0].error;
  EXPECT_TRUE(testing::read_text(dest(c, "note.txt")) == note);
  EXPECT_FALSE(c.app->family->online.value.at(a.node));
}

}  // namespace
}  // namespace lumora::desktop

/*
 * Exercises the live record of connected guests. Guards returned by connect, add and read keep an
 * entry listed while they live; sent and finished feed the totals and a bounded list of recent
 * transfers. The tests hold guards in local variables and compare the copies returned by peers()
 * and recent() around a release, so the scope and destruction order of those variables are part of
 * what is tested. The JSON tests pin the exact written form and the strict reading of the records.
 * The stress test makes the same calls from sixteen threads beside a copying reader and checks the
 * totals after the joins.
 */
#include "activity.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/json.hpp"

namespace lumora::activity {
namespace {

// The three loop guards take ids 0, 1 and 2 and are dropped at the end of their turn. The fourth
// still gets 3, which leaves `next` at 4, the id of the guest after it.
TEST(Activity, IdsCountUpFromZeroAndAreNeverReused) {
  auto a = Activity::create();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto g = a->connect("inv", "share");
    ids.push_back(g.id());
  }
  // Every guard above was dropped at once; a reused id would confuse the watch loop's
  // arrival and departure notifications.
  auto g = a->connect("inv", "share");
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(g.id(), 3u);
  EXPECT_EQ(a->next.load(), 4u);
}

// The inner braces end the guard's life before the last check, so an empty list there can come
// from the destructor alone.
TEST(Activity, GuestIsListedUntilItsGuardIsDropped) {
  auto a = Activity::create();
  {
    auto g = a->connect("Marie", "Photos");
    auto peers = a->peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].invite, "Marie");
    EXPECT_EQ(peers[0].zadud, "Photos");
    EXPECT_FALSE(peers[0].family);
    EXPECT_TRUE(peers[0].reading.empty());
    EXPECT_EQ(peers[0].left, 0u);
    EXPECT_EQ(peers[0].sent, 0u);
    // A lower bound that a wall clock in Unix seconds passes, while zero or a count since process
    // start would not.
    EXPECT_GT(peers[0].since, 1600000000u);
  }
  EXPECT_TRUE(a->peers().empty());
}

TEST(Activity, PeersConnectedInTheSameSecondAreListedByArrival) {
  auto a = Activity::create();
  std::vector<PeerGuard> guards;
  // The guards are stored so that all fifty guests are still connected when the list is copied.
  for (int i = 0; i < 50; ++i) guards.push_back(a->connect("i" + std::to_string(i), "z"));
  auto peers = a->peers();
  ASSERT_EQ(peers.size(), 50u);
  for (std::size_t i = 1; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(peers[i - 1].since, peers[i].since);
    // The loop may cross a second boundary, so equal times are not assumed; where they do tie, the
    // id has to break the tie.
    if (peers[i - 1].since == peers[i].since) {
      EXPECT_LT(peers[i - 1].id, peers[i].id);
    }
  }
  EXPECT_EQ(peers.front().invite, "i0");
  // Sorting ties by invite text would put "i9" last, so "i49" at the back also rules that order
  // out.
  EXPECT_EQ(peers.back().invite, "i49");
}

TEST(Activity, AddKeepsTheCallersFamilyRecord) {
  auto a = Activity::create();
  Peer p;
  p.invite = "Papa";
  p.family = true;
  p.id = 99;    // replaced
  p.since = 1;  // replaced
  auto g = a->add(p);
  auto peers = a->peers();
  ASSERT_EQ(peers.size(), 1u);
  // The first id of a fresh Activity is 0, so the caller's 99 was overwritten; the same goes for
  // the start time below.
  EXPECT_EQ(peers[0].id, 0u);
  EXPECT_NE(peers[0].since, 1u);
  EXPECT_EQ(peers[0].invite, "Papa");
  EXPECT_EQ(peers[0].zadud, "");
  EXPECT_TRUE(peers[0].family);
}

TEST(Activity, OverlappingReadsOfOnePathShowItOnceUntilBothEnd) {
  auto a = Activity::create();
  auto g = a->connect("i", "z");
  auto other = a->read(g.id(), "b.txt", 7);
  // Held in optionals so that each read can be ended by reset() in the middle of the test, in a
  // chosen order.
  std::optional<ReadGuard> first = a->read(g.id(), "a.txt", 100);
  std::optional<ReadGuard> second = a->read(g.id(), "a.txt", 40);
  auto peers = a->peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].reading, (std::vector<std::string>{"a.txt", "b.txt"}));
  // 40 from the second read of a.txt plus 7 from b.txt; adding both reads of a.txt would give 147,
  // keeping the first 107.
  EXPECT_EQ(peers[0].left, 47u) << "the later read of a path decides its bytes left";

  // Two reads of a.txt were counted, so ending one leaves the path listed; ending the second
  // removes it along with its bytes left.
  first.reset();
  peers = a->peers();
  EXPECT_EQ(peers[0].reading, (std::vector<std::string>{"a.txt", "b.txt"}));
  second.reset();
  peers = a->peers();
  EXPECT_EQ(peers[0].reading, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(peers[0].left, 7u);
}

TEST(Activity, ReadingIsSortedByBytes) {
  auto a = Activity::create();
  auto g = a->connect("i", "z");
  std::vector<ReadGuard> reads;
  // The accented name starts with byte 0xc3, which sorts after the ASCII letters only when bytes
  // compare as unsigned; uppercase comes before lowercase for the same reason.
  for (const char* p : {"b", "a", "B", "\xc3\xa9t\xc3\xa9", "Z"})
    reads.push_back(a->read(g.id(), p, 1));
  EXPECT_EQ(a->peers()[0].reading,
            (std::vector<std::string>{"B", "Z", "a", "b", "\xc3\xa9t\xc3\xa9"}));
}

TEST(Activity, MovedGuardsReleaseOnce) {
  auto a = Activity::create();
  PeerGuard outer;
  {
    auto g = a->connect("i", "z");
    // The moved-from `g` is destroyed at the closing brace and must release nothing, or the guest
    // would vanish while `outer` still stands for it.
    outer = std::move(g);
  }
  EXPECT_EQ(a->peers().size(), 1u);
  ReadGuard r1 = a->read(outer.id(), "x", 1);
  ReadGuard r2 = a->read(outer.id(), "x", 1);
  ReadGuard moved = std::move(r1);
  r2 = std::move(moved);  // drops r2's own read, keeps r1's
  EXPECT_EQ(a->peers()[0].reading, (std::vector<std::string>{"x"}));
  // Assigning an empty guard releases the one held. This was the last of the two reads of "x", so
  // the path goes.
  r2 = ReadGuard();
  EXPECT_TRUE(a->peers()[0].reading.empty());
  outer = PeerGuard();
  EXPECT_TRUE(a->peers().empty());
}

TEST(Activity, SentCountsPerPeerAndInTotal) {
  // Starts from saved totals, 5 files and 1000 bytes. The sends add 10 + 5 + 7, giving 1022, and
  // leave the file count alone, since finished is not called.
  auto a = Activity::create(5, 1000);
  auto g1 = a->connect("one", "z");
  auto g2 = a->connect("two", "z");
  a->sent(g1.id(), 10);
  a->sent(g1.id(), 5);
  a->sent(g2.id(), 7);
  auto peers = a->peers();
  EXPECT_EQ(peers[0].sent, 15u);
  EXPECT_EQ(peers[1].sent, 7u);
  EXPECT_EQ(a->bytes.load(), 1022u);
  EXPECT_EQ(a->files.load(), 5u);
}

TEST(Activity, DepartedPeerStillCountsTotalsButRecordsNothing) {
  auto a = Activity::create();
  auto g = a->connect("i", "z");
  std::uint64_t id = g.id();
  auto read = a->read(id, "f", 10);
  // Drops the guest while `read` is still alive, the reverse of the usual order, so the calls
  // below use an id that is no longer listed.
  g = PeerGuard();
  a->sent(id, 64);
  a->finished(id, "f", 64);
  // The 64 bytes come from sent alone: finished also receives 64 but adds one file and no bytes.
  EXPECT_EQ(a->bytes.load(), 64u);
  EXPECT_EQ(a->files.load(), 1u);
  EXPECT_TRUE(a->recent().empty());
  // A read that outlives its peer, and a read of an unknown peer, change nothing.
  read = ReadGuard();
  auto stray = a->read(12345, "f", 1);
  EXPECT_TRUE(a->peers().empty());
}

TEST(Activity, FinishedKeepsTheTwentyNewest) {
  auto a = Activity::create();
  Peer fam;
  fam.invite = "Tonton";
  fam.family = true;
  auto g = a->connect("Marie", "Photos");
  auto f = a->add(fam);
  // Even turns belong to Marie and odd ones to Tonton. Of f0 to f20 the oldest, f0, falls out,
  // leaving f20 (Marie) in front, f19 (Tonton) next and f1 at the back.
  for (int i = 0; i < 21; ++i) a->finished(i % 2 ? f.id() : g.id(), "f" + std::to_string(i), i);
  auto recent = a->recent();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().path, "f20");
  EXPECT_EQ(recent.back().path, "f1");
  EXPECT_EQ(recent.front().invite, "Marie");
  EXPECT_EQ(recent.front().zadud, "Photos");
  EXPECT_FALSE(recent.front().family);
  EXPECT_EQ(recent[1].invite, "Tonton");
  EXPECT_TRUE(recent[1].family);
  EXPECT_EQ(recent.front().size, 20u);
  EXPECT_GT(recent.front().at, 1600000000u);
  // The file total counts all 21 transfers; the limit of twenty applies to the list alone.
  EXPECT_EQ(a->files.load(), 21u);
}

TEST(Activity, SavedRecentListIsKeptWholeUntilTheNextTransfer) {
  auto a = Activity::create();
  std::vector<Sent> saved(25);
  for (int i = 0; i < 25; ++i) saved[i].path = "old" + std::to_string(i);
  a->set_recent(saved);
  // 25 entries exceed the limit of twenty, yet set_recent leaves them uncut.
  EXPECT_EQ(a->recent(), saved);
  auto g = a->connect("i", "z");
  a->finished(g.id(), "new", 1);
  auto recent = a->recent();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().path, "new");
  // The new entry takes one of twenty places, so old0 to old18 fill the other nineteen and old19
  // to old24 are cut.
  EXPECT_EQ(recent.back().path, "old18");
}

TEST(ActivityJson, PeerAndSentForms) {
  Peer p{7, "Marie \"M\"", "Photos", 1700000000, 42, {"a", "b/c"}, 9, false};
  // Compared as text, so the order of the keys is fixed along with their names and the escaping of
  // quotes.
  EXPECT_EQ(core::json::dump(p.to_json()),
            R"({"id":7,"invite":"Marie \"M\"","zadud":"Photos","since":1700000000,"sent":42,)"
            R"("reading":["a","b/c"],"left":9,"family":false})");
  Sent s{"Marie", "Photos", "a/b.jpg", 123, 1700000001, true};
  EXPECT_EQ(core::json::dump(s.to_json()),
            R"({"invite":"Marie","zadud":"Photos","path":"a/b.jpg","size":123,)"
            R"("at":1700000001,"family":true})");
  EXPECT_EQ(Sent::from_json(core::json::parse(core::json::dump(s.to_json()))), s);
}

TEST(ActivityJson, SentReading) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
  };
  // Each refused row departs from a valid record in one respect, apart from the last, which is no
  // object at all. The oversized number is 2^64, one more than an unsigned 64-bit field can hold.
  const Case cases[] = {
      {"all keys in another order",
       R"({"family":false,"at":2,"size":1,"path":"p","zadud":"z","invite":"i"})", true},
      {"extra key skipped",
       R"({"invite":"i","zadud":"z","path":"p","size":1,"at":2,"family":false,"x":[1]})", true},
      {"family missing", R"({"invite":"i","zadud":"z","path":"p","size":1,"at":2})", false},
      {"invite missing", R"({"zadud":"z","path":"p","size":1,"at":2,"family":true})", false},
      {"negative size", R"({"invite":"i","zadud":"z","path":"p","size":-1,"at":2,"family":false})",
       false},
      {"fractional at", R"({"invite":"i","zadud":"z","path":"p","size":1,"at":2.5,"family":false})",
       false},
      {"size above 64 bits",
       R"({"invite":"i","zadud":"z","path":"p","size":18446744073709551616,"at":2,"family":false})",
       false},
      {"family as a number", R"({"invite":"i","zadud":"z","path":"p","size":1,"at":2,"family":0})",
       false},
      {"path null", R"({"invite":"i","zadud":"z","path":null,"size":1,"at":2,"family":false})",
       false},
      {"not an object", R"(["i","z"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.ok) {
      EXPECT_NO_THROW(Sent::from_json(core::json::parse(c.text)));
    } else {
      EXPECT_THROW(Sent::from_json(core::json::parse(c.text)), core::Error);
    }
  }
  // A repeated key is refused by the strict reader before the record sees it.
  EXPECT_THROW(
      core::json::parse(
          R"({"invite":"i","invite":"j","zadud":"z","path":"p","size":1,"at":2,"family":false})"),
      core::Error);
}

TEST(ActivityText, DiagnosticFormsNameTheFields) {
  auto a = Activity::create();
  auto g = a->connect("Marie", "Photos");
  std::ostringstream os;
  os << *a;
  EXPECT_NE(os.str().find("Activity { next: 1"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("invite: \"Marie\""), std::string::npos) << os.str();
}

// Many tasks write at once while readers copy: the totals must add up exactly and every
// guard must undo its own count (run under the sanitizers to catch data races).
TEST(ActivityStress, SixteenThreads) {
  auto a = Activity::create();
  constexpr int threads = 16;
  constexpr int rounds = 2000;
  std::atomic<bool> stop{false};
  // A failed ASSERT returns from this lambda only, so the thread ends early and the join below
  // still works.
  std::thread reader([&] {
    while (!stop.load()) {
      // One guest reads at most "shared" and its own path at a time; a copy taken between calls
      // may show fewer.
      for (const auto& p : a->peers()) ASSERT_LE(p.reading.size(), 2u);
      ASSERT_LE(a->recent().size(), Activity::recent_limit);
    }
  });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Locals are destroyed in reverse order, so both reads end before their guest leaves.
        auto g = a->connect("t" + std::to_string(t), "z");
        auto r1 = a->read(g.id(), "shared", 10);
        auto r2 = a->read(g.id(), "own" + std::to_string(t), 5);
        a->sent(g.id(), 3);
        a->finished(g.id(), "shared", 3);
      }
    });
  }
  // The writers are joined before the reader is told to stop, so that copying overlaps their whole
  // run.
  for (auto& th : pool) th.join();
  stop = true;
  reader.join();
  EXPECT_TRUE(a->peers().empty());
  // 3 bytes in each of 16 × 2000 rounds make 96000; files and ids each come to 32000, far above
  // the limit of the recent list, which therefore ends full.
  EXPECT_EQ(a->bytes.load(), std::uint64_t{3} * threads * rounds);
  EXPECT_EQ(a->files.load(), std::uint64_t{threads} * rounds);
  EXPECT_EQ(a->next.load(), std::uint64_t{threads} * rounds);
  EXPECT_EQ(a->recent().size(), Activity::recent_limit);
}

}  // namespace
}  // namespace lumora::activity

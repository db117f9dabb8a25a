// The update schedule with a faked world: the clock, the checks, the peers and the restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <future>

#include "app.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "desktop_testing.hpp"
#include "i18n.hpp"
#include "update.hpp"

namespace lumora::desktop {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Ends a schedule that would otherwise run for ever.
struct Stop {};

// Every other field keeps its default, so the peers in these tests differ only in the family flag.
activity::Peer peer(bool family) {
  activity::Peer p;
  p.family = family;
  return p;
}

// The faked install reads nothing but the version, so the address is never fetched. Each version
// offered in these tests is higher than the current one given here.
Update offer(std::string version) {
  Update u;
  u.version = std::move(version);
  u.url = "https://example.org/build";
  u.current_version = "1.1.13";
  return u;
}

// One check of the schedule: the time it happens at and what the server says.
struct Step {
  Step() = default;
  // The two texts choose the stage that fails: `error` makes the check throw, while
  // `install_error` lets the check succeed and makes the installation throw. Rows that leave them
  // out get empty texts, which mean success.
  Step(std::uint64_t now, std::optional<Update> found, std::string error = {},
       std::string install_error = {})
      : now(now),
        found(std::move(found)),
        error(std::move(error)),
        install_error(std::move(install_error)) {}
  std::uint64_t now = 0;
  std::optional<Update> found;
  std::string error;  // the check fails with this
  std::string install_error;
};

// Runs the schedule against a script. Each check takes the next step into `current`, and that step
// then supplies the clock and the outcome of an installation until the following check. What the
// code does through the hooks is recorded in the vectors below, and Stop ends the run from inside
// a hook.
class Schedule : public ::testing::Test {
 protected:
  // The expected notification is the English text, so the language is fixed before each test.
  void SetUp() override { i18n::set("en"); }

  // The hooks capture `this`, so the returned world must not outlive the fixture.
  UpdateWorld world() {
    UpdateWorld w;
    w.app = &app;
    w.check = [this]() -> core::Task<std::optional<Update>> {
      // A backstop: in the loop, the hourly wait in the sleep hook normally ends the run before a
      // check finds the script empty.
      if (steps.empty()) throw Stop{};
      // Taken before the error is thrown, so that a failed check also moves the clock to its own
      // time.
      current = steps.front();
      steps.pop_front();
      ++checks;
      if (!current.error.empty()) throw core::Error(current.error);
      co_return current.found;
    };
    w.install = [this](const Update& u) -> core::Task<void> {
      // Thrown before the version is recorded, so `installs` holds successful installations only.
      if (!current.install_error.empty()) throw core::Error(current.install_error);
      installs.push_back(u.version);
      co_return;
    };
    // The clock stands still between checks; it jumps when a check takes its step.
    w.now = [this] { return current.now; };
    // An empty script means that nobody is connected. Otherwise each read takes one entry, but the
    // last one stays: with three entries, a fourth read returns the third again.
    w.peers = [this] {
      ++peer_reads;
      if (peer_script.empty()) return std::vector<activity::Peer>{};
      auto p = peer_script.front();
      if (peer_script.size() > 1) peer_script.pop_front();
      return p;
    };
    w.notify = [this](std::string body) { notes.push_back(std::move(body)); };
    // The fake returns to its caller, so whatever the code does after a restart still shows up in
    // the records.
    w.restart = [this] { restarts.push_back(checks); };
    w.sleep = [this](std::chrono::seconds d) -> core::Task<void> {
      // Recorded before the throw below, so the wait that ends the run is counted in `sleeps` too.
      sleeps.push_back(d.count());
      // After a restart nothing else may happen; before, the hourly wait ends the test
      // once the scripted checks run out.
      if (!restarts.empty() || (d.count() == 3600 && steps.empty())) throw Stop{};
      co_return;
    };
    w.print = [this](std::string line) { printed.push_back(std::move(line)); };
    return w;
  }

  // A core::Error that escapes the loop, or a loop that returns, fails here: failures have to be
  // handled inside the loop.
  void run_loop() {
    EXPECT_THROW(core::run_sync<void>([this] { return update_loop(world()); }), Stop);
  }

  std::optional<std::string> shown() {
    std::lock_guard lock(app.update_mu);
    return app.update;
  }

  TempDir dir;
  asio::io_context ctx;
  // Built from `dir` and `ctx`, so it must stay declared after both: members are initialised in
  // this order and destroyed in reverse.
  App app{dir.path(), activity::Activity::create(0, 0), ctx.get_executor()};
  std::deque<Step> steps;
  Step current{};
  int checks = 0;
  int peer_reads = 0;
  std::deque<std::vector<activity::Peer>> peer_script;
  std::vector<std::string> installs, notes, printed;
  std::vector<int> restarts;  // the check count at each restart
  std::vector<long> sleeps;
};

// The file holds one line, a version and the time it was first seen. A line that does not match
// exactly counts as a new sighting: the call answers with the current time and overwrites the
// line.
TEST(FirstSeen, Table) {
  struct Case {
    const char* label;
    std::optional<std::string> file;
    std::string version;
    std::uint64_t expected;                 // with now = 5000
    std::optional<std::string> file_after;  // nothing: as before
  };
  // The near misses matter most. "1.2.1" against "1.2" catches a comparison by prefix, in both
  // directions, and 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {"missing file", std::nullopt, "1.2.0", 5000, "1.2.0 5000"},
      {"the same version", "1.2.0 100", "1.2.0", 100, std::nullopt},
      {"surrounding whitespace", "  1.2.0 100\n", "1.2.0", 100, std::nullopt},
      {"one leading plus", "1.2.0 +5", "1.2.0", 5, std::nullopt},
      {"the largest 64-bit time", "1.2.0 18446744073709551615", "1.2.0", UINT64_MAX, std::nullopt},
      {"another version", "1.1.0 100", "1.2.0", 5000, "1.2.0 5000"},
      {"not a number", "1.2.0 x", "1.2.0", 5000, "1.2.0 5000"},
      {"a version then a longer one", "1.2.1 100", "1.2", 5000, "1.2 5000"},
      {"a shorter version", "1.2 100", "1.2.1", 5000, "1.2.1 5000"},
      {"two spaces", "1.2.0  100", "1.2.0", 5000, "1.2.0 5000"},
      {"a sign other than plus", "1.2.0 -5", "1.2.0", 5000, "1.2.0 5000"},
      {"two pluses", "1.2.0 ++5", "1.2.0", 5000, "1.2.0 5000"},
      {"past 64 bits", "1.2.0 18446744073709551616", "1.2.0", 5000, "1.2.0 5000"},
      {"a version alone", "1.2.0", "1.2.0", 5000, "1.2.0 5000"},
      {"a version and a space", "1.2.0 ", "1.2.0", 5000, "1.2.0 5000"},
      {"empty", "", "1.2.0", 5000, "1.2.0 5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.file) write_text(dir.path() / "update-seen", *c.file);
    EXPECT_EQ(first_seen(dir.path(), c.version, 5000), c.expected);
    // Without `file_after` the file must still hold its original text, so the whitespace row also
    // shows that a readable line is not rewritten in a tidier form.
    EXPECT_EQ(read_text(dir.path() / "update-seen"), c.file_after.value_or(c.file.value_or("")));
  }
}

// With nowhere to store the first time, each call answers with its own clock, so the age of the
// update stays at zero.
TEST(FirstSeen, AnUnwritableFolderCountsAsSeenNowEveryTime) {
  TempDir dir;
  auto gone = dir.path() / "missing";
  EXPECT_EQ(first_seen(gone, "1.2.0", 100), 100u);
  EXPECT_EQ(first_seen(gone, "1.2.0", 200), 200u);
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// A FIFO named update-seen held the update task for ever: reading it waited for a writer,
// and writing it for a reader.
TEST(FirstSeen, AFifoIsKeptAsideAndReplacedWithoutWaiting) {
  TempDir dir;
  auto path = dir.path() / "update-seen";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto held = dir.path() / "held-fifo";
  // The second name keeps the FIFO reachable after first_seen has moved or replaced the first one.
  ASSERT_EQ(::link(path.c_str(), held.c_str()), 0);
  ::testing::internal::CaptureStderr();
  // Runs on its own thread so that a blocked call can be timed. The future's destructor waits for
  // that thread, so a blocked call has to be released before this test may return.
  auto seen = std::async(std::launch::async, [&] { return first_seen(dir.path(), "1.2.0", 5000); });
  auto status = seen.wait_for(std::chrono::seconds(10));
  // Let a stuck open go, whichever side it waits on, so that the test ends.
  core::Fd reader(::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Opened after the reader, because a non-blocking open for writing fails on a FIFO that has no
  // reader.
  core::Fd writer(::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(status, std::future_status::ready) << "first_seen waits on the FIFO";
  EXPECT_EQ(seen.get(), 5000u);
  // Read after get(), when the call has finished and its message is complete.
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mise à jour : update-seen is not a regular file"), std::string::npos) << err;
  EXPECT_EQ(read_text(path), "1.2.0 5000");
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("update-seen.unreadable-")) {
      ++aside;
      EXPECT_TRUE(std::filesystem::is_fifo(e.path()));
    }
  }
  EXPECT_EQ(aside, 1u);
}

TEST_F(Schedule, InstallsOnlyAfterTwentyFourHoursThenRestarts) {
  // The ages at the three checks are 0, 86399 and 86400 seconds: one second short of a day must
  // not install, exactly a day must.
  steps = {
      {1000, offer("1.2.0")}, {1000 + 86'399, offer("1.2.0")}, {1000 + 86'400, offer("1.2.0")}};
  run_loop();
  EXPECT_EQ(installs, std::vector<std::string>{"1.2.0"});
  EXPECT_EQ(read_text(dir.path() / "update-seen"), "1.2.0 1000");
  EXPECT_EQ(notes, std::vector<std::string>{
                       "Update 1.2.0 installed, restarting as soon as no guest is connected"});
  EXPECT_EQ(restarts, std::vector<int>{3});
  EXPECT_EQ(sleeps.front(), 3600);
  EXPECT_EQ(sleeps.size(), 3u) << "two hourly waits, then the one after the restart";
  EXPECT_EQ(shown(), "1.2.0") << "the installed version stays offered until the restart";
  EXPECT_TRUE(printed.empty());
}

TEST_F(Schedule, OffersAtOnceAndANewerVersionStartsItsOwnWait) {
  // At the last check 1.2.0 would be a full day old, but 1.3.0 is only 87400 - 50000 = 37400
  // seconds old, so nothing is installed.
  steps = {{1000, offer("1.2.0")}, {50'000, offer("1.3.0")}, {1000 + 86'400, offer("1.3.0")}};
  std::vector<std::optional<std::string>> seen_after;
  run_loop();
  EXPECT_TRUE(installs.empty()) << "1.3.0 was first seen at 50000";
  EXPECT_EQ(read_text(dir.path() / "update-seen"), "1.3.0 50000");
  EXPECT_EQ(shown(), "1.3.0");
  EXPECT_TRUE(restarts.empty());
}

TEST_F(Schedule, AClockBeforeTheFirstSightingCountsAsNoAge) {
  // The clock reads 100, far before 900000. A plain unsigned subtraction would wrap to a huge age
  // and install at once.
  write_text(dir.path() / "update-seen", "1.2.0 900000");
  steps = {{100, offer("1.2.0")}};
  run_loop();
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(read_text(dir.path() / "update-seen"), "1.2.0 900000");
}

TEST_F(Schedule, FailuresArePrintedAndEmptyTheOffer) {
  // The fourth check comes 89000 seconds after the first sighting, so an installation is attempted
  // and fails. That only happens if the failed check at 2000 left the stored time alone.
  steps = {
      {1000, offer("1.2.0")},
      {2000, std::nullopt, "the update server answered status 500: down"},
      {3000, offer("1.2.0")},
      {90'000, offer("1.2.0"), "", "the update's signature does not match the downloaded file"},
      {95'000, std::nullopt}};
  run_loop();
  EXPECT_EQ(printed,
            (std::vector<std::string>{
                "mise à jour : the update server answered status 500: down",
                "mise à jour : the update's signature does not match the downloaded file"}));
  EXPECT_FALSE(shown()) << "the server stopped offering the update";
  EXPECT_EQ(read_text(dir.path() / "update-seen"), "1.2.0 1000") << "the old line stays";
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(restarts.empty());
  // A failure neither shortens nor lengthens the wait for the next check.
  EXPECT_EQ(sleeps, (std::vector<long>{3600, 3600, 3600, 3600, 3600}));
}

TEST_F(Schedule, TheRestartWaitsForGuestsButNotForFamily) {
  struct Case {
    const char* label;
    std::deque<std::vector<activity::Peer>> peers;
    std::size_t polls;  // 10-second waits before the restart
  };
  // In the last case the reads find a guest, then a guest with family, then family alone: two
  // waits of 10 seconds and three reads.
  const Case cases[] = {
      {"nobody connected", {{}}, 0},
      {"family members only", {{peer(true), peer(true)}}, 0},
      {"a guest, then the guest leaves",
       {{peer(false)}, {peer(false), peer(true)}, {peer(true)}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // First seen at 0, so the single check at 86400 is already old enough to install.
    write_text(dir.path() / "update-seen", "1.2.0 0");
    steps = {{86'400, offer("1.2.0")}};
    peer_script = c.peers;
    // All cases share one fixture, so the records have to be emptied. A restart left over from the
    // previous case would make the sleep hook stop the run at the first wait.
    restarts.clear();
    sleeps.clear();
    notes.clear();
    peer_reads = 0;
    checks = 0;
    run_loop();
    ASSERT_EQ(restarts, std::vector<int>{1});
    EXPECT_EQ(notes.size(), 1u) << "the user is told before the wait";
    // The extra sleep is the one after the restart, which throws Stop.
    EXPECT_EQ(sleeps.size(), c.polls + 1);
    for (std::size_t i = 0; i < c.polls; ++i) EXPECT_EQ(sleeps[i], 10);
    EXPECT_EQ(peer_reads, static_cast<int>(c.polls + 1));
    EXPECT_EQ(checks, 1) << "no check while waiting for the guests";
  }
}

// One peer outside the family is enough, whoever else is connected.
TEST(GuestConnected, Table) {
  EXPECT_FALSE(guest_connected({}));
  EXPECT_FALSE(guest_connected({peer(true)}));
  EXPECT_TRUE(guest_connected({peer(true), peer(false)}));
}

TEST_F(Schedule, UpdateNow) {
  // Nothing on offer: the offer is emptied and the command answers null.
  {
    // The block releases the mutex before the command runs; shown() takes the same one.
    std::lock_guard lock(app.update_mu);
    app.update = "1.2.0";
  }
  steps = {{1000, std::nullopt}};
  auto r = core::run_sync<shell::Answer>([this] { return update_now(world()); });
  EXPECT_TRUE(r.is_null());
  EXPECT_FALSE(shown());

  // A failed check fails the command with its text and leaves the offer alone.
  {
    std::lock_guard lock(app.update_mu);
    app.update = "1.2.0";
  }
  steps = {{1000, std::nullopt, "the update server could not be reached: refused"}};
  try {
    core::run_sync<shell::Answer>([this] { return update_now(world()); });
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "the update server could not be reached: refused");
  }
  // The failed check could not tell whether 1.2.0 is still offered, so it stays.
  EXPECT_EQ(shown(), "1.2.0");

  // A failed installation fails the command too.
  steps = {{1000, offer("1.3.0"), "", "invalid update key: none is configured"}};
  try {
    core::run_sync<shell::Answer>([this] { return update_now(world()); });
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "invalid update key: none is configured");
  }
  EXPECT_TRUE(restarts.empty());

  // An update is installed at once and the program restarts without answering; the
  // 24-hour file is neither read nor written and nobody is told.
  steps = {{1000, offer("1.3.0")}, {2000, std::nullopt}};
  // One step is left over, so a second check would be answered rather than throw; Stop comes from
  // the sleep that follows the restart.
  EXPECT_THROW(core::run_sync<shell::Answer>([this] { return update_now(world()); }), Stop);
  EXPECT_EQ(installs, std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(restarts.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "update-seen"));
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace lumora::desktop

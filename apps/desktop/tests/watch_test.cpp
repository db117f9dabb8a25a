// The watch loop's decisions tick by tick, keep-awake with a real child process, and the
// saved totals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app.hpp"
#include "desktop_testing.hpp"
#include "i18n.hpp"
#include "watch.hpp"

namespace lumora::desktop {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// The `invite` field takes the name that the notes quote, and `sent` is the byte count quoted when
// the peer leaves.
activity::Peer guest(std::uint64_t id, std::string who, std::string share, std::uint64_t sent = 0) {
  activity::Peer p;
  p.id = id;
  p.invite = std::move(who);
  p.zadud = std::move(share);
  p.sent = sent;
  return p;
}

// No share is set here, so the expected arrival note names none. Being family also counts towards
// keep-awake, even with no valid invitation.
activity::Peer member(std::uint64_t id, std::string who) {
  activity::Peer p;
  p.id = id;
  p.invite = std::move(who);
  p.family = true;
  return p;
}

// A registry with `valid` valid invitations, one expired and one whose share is gone.
registry::Registry with_invites(int valid, std::uint64_t now) {
  registry::Registry r;
  registry::Zadud z;
  z.id = "share1";
  z.name = "Docs";
  r.shares.push_back(z);
  auto add = [&](std::string id, std::string share, std::optional<std::uint64_t> expires) {
    registry::Invite i;
    i.id = std::move(id);
    i.zadud = std::move(share);
    i.name = i.id;
    i.expires_at = expires;
    r.invites.push_back(i);
  };
  // The expiry is relative to the `now` passed in, and the table rebuilds the registry at each
  // tick, so these invitations stay valid however many steps a case has.
  for (int k = 0; k < valid; ++k) add("valid" + std::to_string(k), "share1", now + 10);
  add("expired", "share1", now);  // the expiry itself is no longer valid
  // Without an expiry, this one can only be ruled out because no share has the id "removed". Both
  // extra invitations are in each registry, so a tooltip count above `valid` means one of them was
  // counted.
  add("orphan", "removed", std::nullopt);
  return r;
}

// The expected notes and tooltips are English text, so the language is set before the first tick.
TEST(WatchTick, Table) {
  i18n::set("en");
  const std::uint64_t t0 = 1'700'000'000;
  // Input and expected output of one tick. `peers` is the full list of connected peers at that
  // moment, not a change, and `totals` are running totals; arrivals, departures and saves must
  // come from comparing with the tick before.
  struct Step {
    std::vector<activity::Peer> peers;
    int valid;
    Totals totals;
    std::vector<std::string> notes;
    std::string tooltip;
    bool awake;
    bool save;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  // Peers are told apart by id, not by name: when Marie's id goes from 1 to 2 within one tick,
  // both notes are due, the arrival first. Her 1536 bytes divided by 1024 give "1.5 KB".
  // Keep-awake is expected with a valid invitation or a connected family member; a guest alone is
  // not enough.
  const Case cases[] = {
      {"The first tick announces every peer already connected, and no departure",
       {{{guest(4, "Marie", "Docs"), member(7, "Paul")},
         0,
         {},
         {"Marie opened “Docs”", "Paul (family) is browsing your shares"},
         "Lumora Zadud: 2 guests connected",
         true,
         false}}},
      {"A peer that leaves and comes back is a departure and an arrival",
       {{{guest(1, "Marie", "Docs", 1536)},
         1,
         {},
         {"Marie opened “Docs”"},
         "Lumora Zadud: 1 guest connected",
         true,
         false},
        {{guest(2, "Marie", "Docs")},
         1,
         {},
         {"Marie opened “Docs”", "Marie disconnected, 1.5 KB sent"},
         "Lumora Zadud: 1 guest connected",
         true,
         false},
        {{},
         1,
         {},
         {"Marie disconnected, 0 B sent"},
         "Lumora Zadud: 1 active invitation",
         true,
         false}}},
      {"Two connections with one invitation are two peers",
       {{{guest(1, "Marie", "Docs"), guest(2, "Marie", "Docs")},
         0,
         {},
         {"Marie opened “Docs”", "Marie opened “Docs”"},
         "Lumora Zadud: 2 guests connected",
         false,
         false}}},
      {"A family member leaves like a guest",
       {{{member(3, "Paul")},
         0,
         {},
         {"Paul (family) is browsing your shares"},
         "Lumora Zadud: 1 guest connected",
         true,
         false},
        {{},
         0,
         {},
         {"Paul disconnected, 0 B sent"},
         "Lumora Zadud: 0 active invitations",
         false,
         false}}},
      {"Tooltip counts valid invitations only; none valid and a guest: no keep-awake",
       {{{}, 2, {}, {}, "Lumora Zadud: 2 active invitations", true, false},
        {{}, 0, {}, {}, "Lumora Zadud: 0 active invitations", false, false},
        {{guest(9, "X", "Docs")},
         0,
         {},
         {"X opened “Docs”"},
         "Lumora Zadud: 1 guest connected",
         false,
         false}}},
      {"The totals are saved only when they change",
       {{{}, 0, {0, 0}, {}, "Lumora Zadud: 0 active invitations", false, false},
        {{}, 0, {0, 10}, {}, "Lumora Zadud: 0 active invitations", false, true},
        {{}, 0, {0, 10}, {}, "Lumora Zadud: 0 active invitations", false, false},
        {{}, 0, {1, 10}, {}, "Lumora Zadud: 0 active invitations", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Watch for each case keeps peers and totals from leaking into the next one. It starts
    // from zero totals, so a first tick with zero totals asks for no save.
    Watch w(t0, {});
    std::uint64_t now = t0;
    int n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("tick " + std::to_string(++n));
      // The registry and the tick share the same `now`, which puts the "expired" invitation
      // exactly on its limit.
      auto plan = w.tick(now, s.peers, with_invites(s.valid, now), s.totals);
      EXPECT_EQ(plan.notes, s.notes);
      EXPECT_EQ(plan.tooltip, s.tooltip);
      EXPECT_EQ(plan.keep_awake, s.awake);
      EXPECT_EQ(plan.save, s.save);
      ++now;
    }
  }
}

// Plural rules differ by language: French uses the singular for 0, where English says "0 active
// invitations". French also puts a space before the colon.
TEST(WatchTick, TooltipInFrenchAndSpanish) {
  const std::uint64_t t0 = 1'700'000'000;
  struct Case {
    const char* lang;
    int valid;
    std::size_t guests;
    std::string tooltip;
  };
  const Case cases[] = {
      {"fr", 0, 0, "Lumora Zadud : 0 invitation active"},
      {"fr", 2, 0, "Lumora Zadud : 2 invitations actives"},
      {"fr", 0, 2, "Lumora Zadud : 2 invités connectés"},
      {"es", 1, 0, "Lumora Zadud: 1 invitación activa"},
      {"es", 0, 1, "Lumora Zadud: 1 invitado conectado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    i18n::set(c.lang);
    Watch w(t0, {});
    std::vector<activity::Peer> peers;
    // The loop index serves as the id, so guests with the same name still count separately.
    for (std::size_t i = 0; i < c.guests; ++i) peers.push_back(guest(i, "g", "Docs"));
    EXPECT_EQ(w.tick(t0, peers, with_invites(c.valid, t0), {}).tooltip, c.tooltip);
  }
  // The language set in the loop outlasts it, so English is restored for tests that run later in
  // the same process.
  i18n::set("en");
}

TEST(WatchTick, WakeUpGap) {
  const std::uint64_t t0 = 1'700'000'000;
  Watch w(t0, {});
  EXPECT_FALSE(w.woke(t0 + 30)) << "exactly 30 s is no sleep";
  EXPECT_TRUE(w.woke(t0 + 31));
  // In unsigned arithmetic, (t0 - 100) - t0 wraps to a huge number, so a plain subtraction would
  // look like a long sleep.
  EXPECT_FALSE(w.woke(t0 - 100)) << "a clock set backwards never restarts";
  // Moves the reference time to t0 + 31. The next check is then 9 s later; measured from t0 it
  // would be 40 s and count as a wake-up.
  w.tick(t0 + 31, {}, {}, {});
  EXPECT_FALSE(w.woke(t0 + 40)) << "the tick's time counts from now on";
}

// A keep-awake stand-in: writes its arguments to a file named by its process id, then
// waits to be killed.
struct FakeCommand {
  // `$$` is the shell's process id, and `exec` keeps it for `sleep`. The pid held by the caller
  // therefore names the arguments file and is also the process that a signal ends.
  FakeCommand() {
    testing::write_text(
        path, "#!/bin/sh\necho \"$@\" > \"" + dir.path().string() + "/args.$$\"\nexec sleep 600\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string args(pid_t pid) const {
    return testing::read_text(dir.path() / ("args." + std::to_string(pid)));
  }
  // Must stay declared before `path`, whose initializer reads it; members are initialised in
  // declaration order.
  TempDir dir;
  std::filesystem::path path = dir.path() / "keep-awake";
};

// 'Z' once the process has ended and is not reaped, nothing once it is reaped.
std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
  // Searching from the end finds the real one: in "12 (sh) Z 1" the state is two characters after
  // it.
  auto close = text.rfind(')');
  // Also covers a file that could not be opened: the text is empty and no ')' is found.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

TEST(KeepAwake, SpawnRespawnKillAndReap) {
  FakeCommand cmd;
  std::mutex mu;
  std::optional<pid_t> child;

  keep_awake(mu, child, true, cmd.path);
  ASSERT_TRUE(child);
  const pid_t first = *child;
  // The script runs on its own after the spawn, so its output has to be waited for. The
  // redirection creates the file before `echo` fills it, hence the test for content.
  ASSERT_TRUE(testing::eventually([&] { return !cmd.args(first).empty(); }));
  EXPECT_EQ(cmd.args(first), "-i -w " + std::to_string(::getpid()) + "\n");

  keep_awake(mu, child, true, cmd.path);
  EXPECT_EQ(child, first) << "a running process is kept";

  // It ends on its own: the next wanted tick starts a new one and the old one is reaped.
  ::kill(first, SIGTERM);
  // State 'Z' means the process has ended but nobody has waited for it. Calling keep_awake earlier
  // could find it still running and keep it.
  ASSERT_TRUE(testing::eventually([&] { return proc_state(first) == 'Z'; }));
  keep_awake(mu, child, true, cmd.path);
  ASSERT_TRUE(child);
  const pid_t second = *child;
  EXPECT_NE(second, first);
  EXPECT_FALSE(proc_state(first)) << "the ended process was reaped";

  // The checks below do not poll, so the kill and the wait must both be finished when this call
  // returns.
  keep_awake(mu, child, false, cmd.path);
  EXPECT_FALSE(child);
  EXPECT_FALSE(proc_state(second)) << "killed and reaped at once";

  keep_awake(mu, child, false, cmd.path);
  EXPECT_FALSE(child);
}

// A failed start must leave `child` empty without throwing, since an empty `child` is what lets
// the next call try again.
TEST(KeepAwake, MissingCommandIsRetriedAtTheNextTick) {
  FakeCommand cmd;
  std::mutex mu;
  std::optional<pid_t> child;
  auto later = cmd.dir.path() / "appears-later";
  keep_awake(mu, child, true, later);
  EXPECT_FALSE(child);
  keep_awake(mu, child, true, later);
  EXPECT_FALSE(child);
  std::filesystem::copy_file(cmd.path, later);
  ::chmod(later.c_str(), 0755);
  keep_awake(mu, child, true, later);
  ASSERT_TRUE(child);
  keep_awake(mu, child, false, later);
  EXPECT_FALSE(child);
}

TEST(SaveTotals, WritesBothFiles) {
  TempDir dir;
  save_totals(dir.path(), {7, 12345});
  EXPECT_EQ(testing::read_text(dir.path() / "stats"), "7 12345");
  EXPECT_EQ(read_stats(dir.path()), (std::pair<std::uint64_t, std::uint64_t>{7, 12345}));
  auto a = activity::Activity::create();
  auto peer = a->connect("Marie", "Docs");
  a->finished(peer.id(), "a/b.txt", 42);
  save_recent(dir.path(), *a);
  auto text = testing::read_text(dir.path() / "recent.json");
  // None of the saved names contains a space, so a space here could only come from JSON
  // formatting.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  auto back = read_recent(dir.path());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].path, "a/b.txt");
  EXPECT_EQ(back[0].invite, "Marie");
  // With nothing finished, the file is still rewritten, replacing the earlier entry with an empty
  // list.
  auto empty = activity::Activity::create();
  save_recent(dir.path(), *empty);
  EXPECT_EQ(testing::read_text(dir.path() / "recent.json"), "[]");
}

}  // namespace
}  // namespace lumora::desktop

/*
 * Supervises the running program, with a pause of one second between rounds. A round restarts the
 * node if the clock shows a sleep, gathers peers, registry and counters, and passes them to Watch,
 * which compares them with the previous round and returns a plan. The loop then carries the plan
 * out: notifications, tooltip, keep-awake process and saved files. The keep-awake child is held in
 * App behind a mutex, the rest of the state in Watch.
 */
#include "watch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "app.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "i18n.hpp"
#include "node_start.hpp"

extern char** environ;

namespace lumora::desktop {

namespace {

std::uint64_t valid_invites(const registry::Registry& r, std::uint64_t now) {
  std::uint64_t n = 0;
  for (const auto& i : r.invites) n += r.is_valid(i.id, now) ? 1 : 0;
  return n;
}

std::optional<pid_t> start(const std::string& command) {
  std::vector<std::string> args = {command, "-i", "-w", std::to_string(::getpid())};
  // posix_spawn takes a null-terminated array of pointers. They point into `args`, which must stay
  // unchanged until the call returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The command is used as a path, with no search through PATH. The call returns an error number
  // instead of setting errno.
  if (::posix_spawn(&pid, command.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

TickPlan Watch::tick(std::uint64_t now, const std::vector<activity::Peer>& peers,
                     const registry::Registry& registry, Totals totals) {
  const auto& d = i18n::t();
  TickPlan plan;
  // `woke` measures from this mark, so the loop has to ask it before calling tick.
  last_tick_ = now;
  for (const auto& p : peers) {
    if (previous_.count(p.id)) continue;
    plan.notes.push_back(p.family ? d.family_browsing(p.invite) : d.opened(p.invite, p.zadud));
  }
  std::set<std::uint64_t> current;
  for (const auto& p : peers) current.insert(p.id);
  for (const auto& [id, p] : previous_) {
    // The amount comes from the peer as it stood at the previous tick, the last one that saw it.
    if (!current.count(id)) plan.notes.push_back(d.disconnected(p.invite, human(p.sent)));
  }
  // Rebuilt in full, so that peers still connected carry their newest `sent` into a later
  // departure note.
  previous_.clear();
  for (const auto& p : peers) previous_[p.id] = p;

  auto valid = valid_invites(registry, now);
  plan.tooltip = peers.empty() ? d.tip_invites(valid) : d.tip_guests(peers.size());
  bool family_peer = false;
  for (const auto& p : peers) family_peer = family_peer || p.family;
  // A connected family member keeps the computer awake even without a valid invitation; a guest
  // alone does not.
  plan.keep_awake = valid > 0 || family_peer;
  if (totals != saved_) {
    // Marked as saved when the save is asked for: if writing fails, the next attempt comes when
    // the totals change again.
    saved_ = totals;
    plan.save = true;
  }
  return plan;
}

void keep_awake(std::mutex& mu, std::optional<pid_t>& child, bool want,
                const std::string& command) {
  std::lock_guard lock(mu);
  if (child) {
    int status = 0;
    // With WNOHANG, 0 means still running, the child's id means it ended and is now reaped, and -1
    // means there is no such child.
    pid_t r = ::waitpid(*child, &status, WNOHANG);
    if (r == 0) {
      if (want) return;
      // Still ours and running: end it and reap it.
      ::kill(*child, SIGKILL);
      // A signal can interrupt the wait; without the retry the killed child could stay behind as a
      // zombie.
      while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
      }
      child.reset();
      return;
    }
    // Ended (and reaped just now) or no longer ours: its id may already name another
    // process, so it is never signalled.
    child.reset();
  }
  if (want) child = start(command);
}

void save_totals(const std::filesystem::path& dir, Totals totals) {
  try {
    core::save_atomic(dir / "stats", fmt::format("{} {}", totals.files, totals.bytes), std::nullopt,
                      dir / "stats.tmp");
  } catch (const std::exception& e) {
    print_line(fmt::format("cumul des envois : {}", e.what()));
  }
}

void save_recent(const std::filesystem::path& dir, const activity::Activity& activity) {
  std::string bytes;
  try {
    auto list = core::json::Ordered::array();
    for (const auto& s : activity.recent()) list.push_back(s.to_json());
    bytes = list.dump();
  } catch (const std::exception&) {
    bytes.clear();
  }
  try {
    core::save_atomic(dir / "recent.json", bytes, std::nullopt, dir / "recent.json.tmp");
  } catch (const std::exception& e) {
    print_line(fmt::format("derniers envois : {}", e.what()));
  }
}

core::Task<void> watch(shell::App handle, std::optional<shell::Tray> tray) {
  auto app = handle.state<App>();
  auto counters = [&] { return Totals{app->activity->files.load(), app->activity->bytes.load()}; };
  // The totals at the start count as saved, so nothing is written until something more is sent.
  Watch w(registry::now(), counters());
  std::optional<registry::Home> home;
  for (;;) {
    if (w.woke(registry::now())) {
      co_await start_host(handle);
      app->family->reconnect();
    }
    // Read again after a possible restart, so that the time it took does not count towards the
    // next sleep gap.
    auto now = registry::now();
    auto peers = app->activity->peers();
    registry::Registry r;
    try {
      // Opened once and kept; a failed opening is tried again in the next round. An unreadable
      // registry counts as empty, so there are no valid invitations and only a family peer keeps
      // the computer awake.
      if (!home) home = registry::Home::open(app->dir);
      r = home->load();
    } catch (const std::exception&) {
      r = registry::Registry{};
    }
    auto totals = counters();
    auto plan = w.tick(now, peers, r, totals);
    for (auto& note : plan.notes) notify(handle, std::move(note));
    if (tray) tray->set_tooltip(plan.tooltip);
    keep_awake(app->awake_mu, app->awake, plan.keep_awake, app->keep_awake_command);
    if (plan.save) {
      save_totals(app->dir, totals);
      save_recent(app->dir, *app->activity);
    }
    co_await core::sleep(std::chrono::seconds(1));
  }
}

}  // namespace lumora::desktop

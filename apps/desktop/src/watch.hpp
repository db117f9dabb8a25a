// The one-second supervisor of the running program: restart after a sleep, arrival and
// departure notifications, the tray tooltip, keep-awake, and the saved send totals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity.hpp"
#include "core/task.hpp"
#include "registry.hpp"
#include "shell/shell.hpp"

namespace lumora::desktop {

// Files sent, bytes sent.
struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// What one tick asks for.
struct TickPlan {
  std::vector<std::string> notes;  // notifications, arrivals first
  std::string tooltip;
  bool keep_awake = false;
  bool save = false;  // the totals changed: save `stats` and `recent.json`
};

// The loop's own state and its decisions, without any I/O.
class Watch {
 public:
  static constexpr std::uint64_t sleep_gap = 30;

  Watch(std::uint64_t now, Totals saved) : last_tick_(now), saved_(saved) {}

  // True when more than 30 s passed since the previous tick: the computer slept.
  bool woke(std::uint64_t now) const { return now > last_tick_ && now - last_tick_ > sleep_gap; }
  // One tick at `now` with the connected peers, the registry and the totals as they stand.
  TickPlan tick(std::uint64_t now, const std::vector<activity::Peer>& peers,
                const registry::Registry& registry, Totals totals);

 private:
  std::uint64_t last_tick_;
  std::map<std::uint64_t, activity::Peer> previous_;
  Totals saved_;
};

// Brings the keep-awake process in line with `want`: started (without a shell) when wanted
// and none runs, started again once it has ended, killed and reaped when no longer wanted.
// A failure to start is dropped; the next call tries again.
void keep_awake(std::mutex& mu, std::optional<pid_t>& child, bool want, const std::string& command);

// `stats` and `recent.json` of the data folder; failures are printed on standard error.
void save_totals(const std::filesystem::path& dir, Totals totals);
void save_recent(const std::filesystem::path& dir, const activity::Activity& activity);

// The loop; never ends. Without a tray the tooltip is not shown.
core::Task<void> watch(shell::App handle, std::optional<shell::Tray> tray);

}  // namespace lumora::desktop

/*
 * Runs the program's self-update from two entry points, a background schedule and the page's
 * command, both written against the callbacks of an UpdateWorld. The schedule checks, publishes
 * the offered version in `app.update` under `update_mu`, and installs once the time kept in
 * `update-seen` is 24 hours old; the command installs at once. In both, a restart follows only an
 * installation that did not throw, and the coroutine then parks instead of going on.
 */
#include "update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "app.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "i18n.hpp"
#include "registry.hpp"

// Build settings (apps/desktop/CMakeLists.txt).
#ifndef LUMORA_UPDATE_SERVER
#define LUMORA_UPDATE_SERVER "https://zadud.lumora.net"
#endif
#ifndef LUMORA_UPDATE_PUBKEY
#define LUMORA_UPDATE_PUBKEY ""
#endif

namespace lumora::desktop {

namespace {

constexpr std::chrono::seconds check_every{3600};
constexpr std::chrono::seconds peer_poll{10};
constexpr std::uint64_t wait_before_install = 86'400;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal number that fits in 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> parse_seconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps: with v = 1844674407370955161 a last digit of 5
    // gives exactly 2^64 - 1 and passes, a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void set_update(App& app, std::optional<std::string> v) {
  std::lock_guard lock(app.update_mu);
  app.update = std::move(v);
}

// After a restart was asked for, nothing more happens until the process is replaced.
core::Task<void> wait_for_restart(const UpdateWorld& world) {
  for (;;) co_await world.sleep(check_every);
}

}  // namespace

shell::update::Config update_config() {
  shell::update::Config c;
  c.endpoint = std::string(LUMORA_UPDATE_SERVER) + "/updates/latest.json";
  c.pubkey = LUMORA_UPDATE_PUBKEY;
  return c;
}

core::Task<std::optional<Update>> check_update(shell::App app) {
  std::shared_ptr<shell::update::Updater> updater;
  try {
    updater = app.state<shell::update::Updater>();
  } catch (const std::exception&) {
  }
  // A lookup that throws and one that yields null end in the same error.
  if (!updater) throw core::Error("the update plug-in is not set up");
  // Named jobs and worlds: GCC 12 destroys a temporary with captures inside co_await twice.
  auto job = [updater] { return updater->check(); };
  auto found = co_await core::blocking(std::move(job));
  co_return found;
}

namespace {

// Download, signature check and installation, on the blocking pool.
core::Task<void> install_update(shell::App app, Update update) {
  auto updater = app.state<shell::update::Updater>();
  auto job = [updater, update] { updater->download_and_install(update); };
  co_await core::blocking(std::move(job));
}

}  // namespace

// The callbacks capture the shell handle by value, but `app` is a raw pointer into the shell's
// state, so the world must not outlive that state.
UpdateWorld update_world(shell::App app) {
  UpdateWorld w;
  w.app = app.state<App>().get();
  w.check = [app] { return check_update(app); };
  w.install = [app](const Update& u) { return install_update(app, u); };
  w.now = [] { return registry::now(); };
  auto activity = w.app->activity;
  w.peers = [activity] { return activity->peers(); };
  w.notify = [app](std::string body) { notify(app, std::move(body)); };
  w.restart = [app] { app.restart(); };
  w.sleep = [](std::chrono::seconds d) { return core::sleep(d); };
  w.print = [](std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  return w;
}

std::uint64_t first_seen(const std::filesystem::path& dir, std::string_view version,
                         std::uint64_t now) {
  const auto path = dir / "update-seen";
  std::string text;
  bool unreadable = false;
  try {
    // A version and a time: anything larger is not ours.
    text = core::read_file(path, 4096).value_or("");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mise à jour : %s\n", e.what());
    unreadable = true;
  }
  auto t = trimmed(text);
  // The space must follow the version directly: for "1.2.0", the text "1.2.0 1700000000" gives
  // 1700000000, while "1.2.01 5" belongs to another version. A time that does not parse is handled
  // like a new version.
  if (t.size() > version.size() && t.starts_with(version) && t[version.size()] == ' ') {
    if (auto seen = parse_seconds(t.substr(version.size() + 1))) return *seen;
  }
  if (unreadable) {
    // Opening a FIFO for writing would wait for ever: the odd file is kept aside and a
    // new one takes its name.
    try {
      core::keep_aside(path);
      core::save_atomic(path, fmt::format("{} {}", version, now));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mise à jour : %s\n", e.what());
    }
    return now;
  }
  {
    // Truncating keeps a single version on file, so a version that comes back after another one
    // starts its wait again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << version << ' ' << now;
  }
  return now;
}

std::uint64_t first_seen(const App& app, std::string_view version) {
  return first_seen(app.dir, version, registry::now());
}

bool guest_connected(const std::vector<activity::Peer>& peers) {
  return std::any_of(peers.begin(), peers.end(), [](const auto& p) { return !p.family; });
}

core::Task<void> update_loop(shell::App app) {
  auto world = update_world(std::move(app));
  co_await update_loop(std::move(world));
}

core::Task<void> update_loop(UpdateWorld world) {
  for (;;) {
    std::optional<Update> found;
    try {
      found = co_await world.check();
    } catch (const std::exception& e) {
      world.print(fmt::format("mise à jour : {}", e.what()));
    }
    // A failed check leaves `found` empty, so it also clears the version shown to the page.
    set_update(*world.app, found ? std::optional(found->version) : std::nullopt);

    if (found) {
      const auto now = world.now();
      const auto seen = first_seen(world.app->dir, found->version, now);
      // With the clock set back, `seen` can lie ahead of `now`; the unsigned difference would wrap
      // to a huge age and pass the 24-hour test at once.
      const auto age = seen > now ? 0 : now - seen;
      if (age >= wait_before_install) {
        // Notification and restart depend on this flag; after a failed installation the loop
        // sleeps and tries again an hour later.
        bool installed = false;
        try {
          co_await world.install(*found);
          installed = true;
        } catch (const std::exception& e) {
          world.print(fmt::format("mise à jour : {}", e.what()));
        }
        if (installed) {
          // Sent before the wait for guests, which has no time limit and reads the peers afresh
          // every ten seconds.
          world.notify(i18n::t().update_installed(found->version));
          while (guest_connected(world.peers())) co_await world.sleep(peer_poll);
          world.restart();
          co_await wait_for_restart(world);
        }
      }
    }
    co_await world.sleep(check_every);
  }
}

core::Task<shell::Answer> update_now(shell::App app, shell::Json) {
  auto world = update_world(std::move(app));
  auto answer = co_await update_now(std::move(world));
  co_return answer;
}

// Ignores the 24-hour wait and connected guests, and lets errors of the check or the installation
// pass to the caller.
core::Task<shell::Answer> update_now(UpdateWorld world) {
  auto found = co_await world.check();
  if (!found) {
    set_update(*world.app, std::nullopt);
    co_return shell::Json();
  }
  co_await world.install(*found);
  world.restart();
  // No answer reaches the page: the program is being replaced.
  co_await wait_for_restart(world);
  co_return shell::Json();
}

}  // namespace lumora::desktop

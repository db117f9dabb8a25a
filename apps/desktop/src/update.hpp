// When the program looks for a newer build, when it installs one, and when it restarts into
// it: an hourly check, a 24-hour wait on a version before it is installed on its own, a
// restart once no guest is connected, and the user's "update now".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity.hpp"
#include "core/task.hpp"
#include "shell/shell.hpp"
#include "shell/update.hpp"

namespace lumora::desktop {

struct App;

using shell::update::Update;

// The update plug-in's compiled-in settings: the manifest address on the update server (a
// build setting) and the signing key (a build setting; none means every install is refused).
shell::update::Config update_config();

// What the schedule touches. The program fills it from the window shell; tests fake it.
struct UpdateWorld {
  App* app = nullptr;  // its `update` field and data folder
  std::function<core::Task<std::optional<Update>>()> check;
  std::function<core::Task<void>(const Update&)> install;
  std::function<std::uint64_t()> now;
  std::function<std::vector<activity::Peer>()> peers;
  std::function<void(std::string)> notify;
  // Ends the program and starts it again; the schedule stops calling anything after it.
  std::function<void()> restart;
  std::function<core::Task<void>(std::chrono::seconds)> sleep;
  std::function<void(std::string)> print;  // one line on standard error
};
UpdateWorld update_world(shell::App app);

// Asks the update plug-in whether a newer version is on offer.
core::Task<std::optional<Update>> check_update(shell::App app);

// When `version` was first seen, from the file `update-seen` of `dir`; a new version is
// recorded there with `now`, silently when the file cannot be written.
std::uint64_t first_seen(const std::filesystem::path& dir, std::string_view version,
                         std::uint64_t now);
std::uint64_t first_seen(const App& app, std::string_view version);

// Whether anyone connected is a guest rather than a family member.
bool guest_connected(const std::vector<activity::Peer>& peers);

// The background schedule: check at once and then every hour; never completes except by
// restarting the program.
core::Task<void> update_loop(shell::App app);
core::Task<void> update_loop(UpdateWorld world);

// The IPC command: check, and install and restart at once when a newer version is offered.
core::Task<shell::Answer> update_now(shell::App app, shell::Json args);
core::Task<shell::Answer> update_now(UpdateWorld world);

}  // namespace lumora::desktop

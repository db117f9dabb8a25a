// The family client as the program runs it: the family loop on the running node, with the
// program's notifications, and the queue commands with the user's download folder and the
// desktop's default application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "family_client.hpp"
#include "shell/shell.hpp"

namespace lumora::desktop {

struct App;

// The user's download folder as the desktop names it (XDG user directories), or nothing.
std::optional<std::filesystem::path> download_folder();

// What the family loop runs on in the program: the endpoint of App's running router, taken
// under its lock, and the program's notifications.
std::shared_ptr<const family::Loop> family_loop(std::shared_ptr<App> app, family::Notifier notify);
std::shared_ptr<const family::Loop> family_loop(shell::App handle);
// The family loop of the set-up hook.
void spawn_family_loop(shell::App& handle);

// The queue commands of the page, with the program's download folder and opener.
std::uint64_t family_download(shell::App& handle, std::string_view node, std::string_view zadud,
                              std::string_view path);
void family_cancel(shell::App& handle, std::uint64_t id);
void family_open(shell::App& handle, std::uint64_t id);
class Dispatcher;
// Registers family_download, family_cancel and family_open.
void register_download_commands(Dispatcher& d);

// Opens `file` with the desktop's default application for its type, detached.
void open_with_default_app(const std::filesystem::path& file);

}  // namespace lumora::desktop

// The desktop program's spine: the data folder, the shared application state `App`, the
// start-up steps, the window shell's hooks, the tray menu, and the program's notifications.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "activity.hpp"
#include "core/sync.hpp"
#include "family_client.hpp"
#include "p2p/router.hpp"
#include "p2p/tls.hpp"
#include "registry.hpp"
#include "shell/shell.hpp"

namespace lumora::desktop {

inline constexpr std::string_view product = "Lumora Zadud";
inline constexpr std::string_view version = "1.1.13";

// The maker's instance server, and the web-app origins that name no instance.
inline constexpr std::string_view instance_host = "zadud.lumora.net";
inline constexpr std::string_view older_webapp = "https://zadud-app.lumora.io";
// WhatsApp's share-link endpoint, the only page the page itself may open.
inline constexpr std::string_view whatsapp_host = "wa.me";

// The state of this computer's peer-to-peer node.
namespace status {
struct Starting {};
struct Online {
  std::string detail;  // short node id
};
struct Offline {
  std::string detail;  // error chain
};
struct Error {
  std::string detail;  // error chain
};
}  // namespace status
using Status = std::variant<status::Starting, status::Online, status::Offline, status::Error>;

// {"state":"starting"} or {"state":"online","detail":"..."}.
core::json::Ordered status_json(const Status& s);

// The one application state, reached by every command, hook and task through the shell.
struct App {
  App(std::filesystem::path dir, std::shared_ptr<activity::Activity> activity,
      asio::any_io_executor ex)
      : dir(std::move(dir)), activity(std::move(activity)), router_lock(std::move(ex)) {}

  const std::filesystem::path dir;
  const std::shared_ptr<activity::Activity> activity;

  std::mutex status_mu;
  Status status = status::Starting{};

  // Held across waits by the node start-up while it replaces the running node.
  core::AsyncMutex router_lock;
  std::shared_ptr<p2p::Router> router;

  std::mutex update_mu;
  std::optional<std::string> update;

  std::mutex awake_mu;
  std::optional<pid_t> awake;

  std::shared_ptr<family::Family> family;
  // Certificates trusted for relays besides the system's (an instance with its own).
  p2p::TlsTrust relay_trust;
  // Kept running while there is something to serve, with "-i -w <our pid>".
  std::string keep_awake_command = "/usr/bin/caffeinate";
  // Whether the main window has the input focus, as its window events tell.
  std::atomic<bool> main_focused{false};
};

// Start-up steps.

// LUMORA_HOME when set (even empty), else the home folder's ".lumora-share"; nothing when
// there is no home folder.
std::optional<std::filesystem::path> data_folder();
// Whether the registry names an instance of its own.
bool names_instance(const registry::Registry& r);
// Sets the maker's instance when the registry names none; leaves an unreadable file alone.
void repair_instance(const registry::Home& home);
// The totals of `stats`: files sent, bytes sent; each 0 when missing or malformed.
std::pair<std::uint64_t, std::uint64_t> parse_stats(std::string_view text);
std::pair<std::uint64_t, std::uint64_t> read_stats(const std::filesystem::path& dir);
// recent.json whole, or empty when missing or malformed.
std::vector<activity::Sent> read_recent(const std::filesystem::path& dir);

// Makes the page and icons linked into the program reachable; safe to call more than once.
void register_resources();

// The window shell's configuration compiled into the program.
shell::Config shell_config(const std::filesystem::path& dir);
shell::Builder shell_builder(std::shared_ptr<App> app, asio::any_io_executor ex);
// The command table of the page, every area registered.
class Dispatcher;
Dispatcher program_commands();

// Hooks and tray.
void on_setup(shell::App& app);
void on_page_load(shell::Window& window, shell::PageLoad load);
void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_tray_menu(shell::App& app, const std::string& item);
shell::Menu tray_menu();
void show_main(shell::App& app);

// Texts for the user.
std::string human(std::uint64_t bytes);
void notify(const shell::App& app, std::string body);

// The program: start-up, then the event loop. Returns the exit status.
int run();

}  // namespace lumora::desktop

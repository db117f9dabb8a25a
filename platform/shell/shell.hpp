// The desktop window shell: GTK windows holding web views whose pages come from memory, the
// page's IPC bridge, a tray icon, notifications, start at login, the opener and the folder
// picker. Nothing of GTK or WebKit shows through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace lumora::shell {

using Json = core::json::Value;
// A command's answer keeps its keys in the order the command set them: the page shows and
// compares the text as built.
using Answer = core::json::Ordered;

struct Core;
struct Detail;

// The page's files: the bytes of a path such as "/index.html", or nothing. The bytes must
// stay valid for the life of the process (compiled-in resources, static strings).
using Assets = std::function<std::optional<std::span<const std::byte>>(std::string_view path)>;

// The files of a GResource bundle linked into the program, under `prefix` ("/lumora/dist").
Assets resource_assets(std::string prefix);
// Bytes of a linked GResource, or nothing.
std::optional<std::span<const std::byte>> resource_bytes(const std::string& path);

// The app origin every page is served from.
inline constexpr std::string_view scheme = "app";
inline constexpr std::string_view origin = "app://main";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centre = true;
  bool visible = true;
};

struct Config {
  std::string product;     // application name: notifications, autostart entry
  std::string identifier;  // reverse-DNS id, for the window class
  std::vector<WindowConfig> windows;
  // Policy of every response; the shell adds its bridge script's hash to script-src.
  std::string csp = "default-src 'self'";
  Assets assets;
  // Website data (local storage) lives here, so it survives a restart. Empty: ephemeral.
  std::filesystem::path data_dir;
};

// The shell's plug-ins, registered in the builder's order.
struct DialogPlugin {};
struct OpenerPlugin {
  // Hosts whose https URLs the page may open; the back end's own open_url is not limited.
  std::vector<std::string> page_hosts;
};
struct NotificationPlugin {};
enum class Launcher { xdg_autostart };
struct AutostartPlugin {
  Launcher launcher = Launcher::xdg_autostart;
  std::vector<std::string> args;
};
using Plugin = std::variant<DialogPlugin, OpenerPlugin, NotificationPlugin, AutostartPlugin>;

class App;

// A window of the shell, by label. Its operations may be called from any thread; off the
// main thread they are posted there and their failures are not reported.
class Window {
 public:
  const std::string& label() const { return label_; }
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  void reload() const;
  // Whether the window is mapped (main thread only).
  bool is_visible() const;
  // Runs script in the page, outside its policy (for tests and diagnostics).
  void eval(std::string script) const;

 private:
  friend class App;
  friend struct Detail;
  Window(std::shared_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<Core> core_;
  std::string label_;
};

enum class PageLoad { started, finished };

struct WindowEvent {
  enum class Kind { close_requested, focused, unfocused, destroyed };
  Kind kind;
  // Only for close_requested: keeps the window.
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string label;
  static MenuItem separator() { return {}; }
};
using Menu = std::vector<MenuItem>;

// The tray icon. Its operations may be called from any thread.
class Tray {
 public:
  const std::string& id() const { return id_; }
  void set_tooltip(std::string text) const;
  void set_menu(Menu menu) const;

 private:
  friend class App;
  Tray(std::shared_ptr<Core> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
  std::shared_ptr<Core> core_;
  std::string id_;
};

struct TrayConfig {
  std::string id;
  std::span<const std::byte> icon_png;
  std::string tooltip;
  Menu menu;
  std::function<void(App&, const std::string& item)> on_menu;
};

// The handle every hook, command and task gets; cheap to copy, usable from any thread.
class App {
 public:
  // Managed state registered with the builder; throws when there is none of type T.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(typeid(T)));
  }

  std::optional<Window> window(std::string_view label) const;

  // Runs the event loop on the calling (main) thread: the set-up hook first, then until exit
  // or restart. Returns the exit status; after restart() it replaces the process instead.
  // Throws when the set-up hook fails.
  int run();
  void exit(int code) const;
  void restart() const;

  // Main thread only (the set-up hook, the menu handler, synchronous commands). tray()
  // throws when the icon cannot be built.
  Tray tray(TrayConfig config) const;
  std::optional<Tray> tray_by_id(std::string_view id) const;

  // Needs the notification plug-in. Never blocks and never fails: the notification is shown
  // by a worker of its own; errors are dropped. The body is shown as text, never markup.
  void notify(std::string title, std::string body) const;

  // Needs the opener plug-in: the desktop's default application, started without a shell.
  void open_url(const std::string& url) const;
  void open_path(const std::filesystem::path& path) const;

  // Needs the autostart plug-in.
  void enable_autostart() const;
  void disable_autostart() const;
  bool autostart_enabled() const;

  asio::any_io_executor executor() const;

 private:
  friend class Builder;
  friend struct Detail;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> state_of(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// IPC commands of the page, by name, with a JSON object of arguments. A command that throws
// rejects the page's promise with the error chain.
using SyncCommand = std::function<Answer(App&, const Json& args)>;
using AsyncCommand = std::function<core::Task<Answer>(App app, Json args)>;

class Commands {
 public:
  using Entry = std::variant<SyncCommand, AsyncCommand>;
  using Table = std::map<std::string, Entry, std::less<>>;

  // Runs on the main thread inside the dispatcher: it must not block.
  Commands& sync(std::string name, SyncCommand fn);
  // Runs as a task on the runtime; the answer is posted back to the main thread.
  Commands& async(std::string name, AsyncCommand fn);

 private:
  friend struct Detail;
  Table table_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The task runtime that runs asynchronous commands.
  Builder& runtime(asio::any_io_executor ex);
  Builder& setup(std::function<void(App&)> hook);
  Builder& on_page_load(std::function<void(Window&, PageLoad)> hook);
  Builder& on_window_event(std::function<void(Window&, WindowEvent&)> hook);
  Builder& invoke_handler(Commands commands);

  // Opens the display and creates the configured windows (loading their pages). Errors are
  // reported as core::Error, never by aborting: "no display", a missing page...
  App build(Config config);

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<Core> core_;
};

// The page-facing IPC texts and policy, shared by the shell and its tests.

// The script the shell places in every HTML page, in the page's own world, and the policy
// source that allows exactly it.
std::string_view bridge_script();
std::string bridge_hash_source();  // "'sha256-...'"
// `csp` with the bridge's hash added to its script-src (added when missing).
std::string csp_with_bridge(std::string_view csp);
// The HTML with the bridge script placed first in its head.
std::string inject_bridge(std::string_view html);
// The Content-Type of a served path, by its extension.
std::string_view content_type(std::string_view path);

// Whether the page may open `url`: https, a host of `hosts` exactly, no user info, no port.
bool page_may_open(std::string_view url, std::span<const std::string> hosts);

// The XDG autostart entry of the program (path and text).
std::filesystem::path autostart_file(std::string_view product);
std::string autostart_entry(std::string_view product, const std::filesystem::path& exe,
                            std::span<const std::string> args);

}  // namespace lumora::shell

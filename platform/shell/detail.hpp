// The shell's inner state. Included only by the shell's own sources: it pulls in GTK and
// WebKit.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "shell/shell.hpp"

namespace lumora::shell {

class Notifier;

struct WindowState {
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

struct TrayState {
  AppIndicator* indicator = nullptr;
  GtkMenu* menu = nullptr;
  std::function<void(App&, const std::string&)> on_menu;
  std::string icon_dir;
};

struct Core {
  Config config;
  std::optional<DialogPlugin> dialog;
  std::optional<OpenerPlugin> opener;
  bool notifications = false;
  std::optional<AutostartPlugin> autostart;

  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::optional<asio::any_io_executor> executor;
  std::function<void(App&)> setup;
  std::function<void(Window&, PageLoad)> page_load;
  std::function<void(Window&, WindowEvent&)> window_event;
  Commands commands;

  // Main thread only from here on.
  std::weak_ptr<Core> self;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WindowState, std::less<>> windows;
  std::map<std::string, TrayState, std::less<>> trays;
  GMainLoop* loop = nullptr;
  // Started with --automation: a WebDriver session may drive the window.
  bool automation = false;
  int exit_code = 0;
  bool restart = false;

  // A page request waiting for its answer; the map makes every answer happen once.
  struct Pending {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    }
  };
  std::unordered_map<std::uint64_t, std::unique_ptr<Pending>> pending;
  std::uint64_t next_request = 1;

  std::shared_ptr<Notifier> notifier;

  ~Core();
};

struct Detail {
  static std::shared_ptr<Core> core(const App& app) { return app.core_; }
  static App app(std::shared_ptr<Core> core) { return App(std::move(core)); }
  static Window window(std::shared_ptr<Core> core, std::string label) {
    return Window(std::move(core), std::move(label));
  }
  static const Commands::Table& commands(const Core& core) { return core.commands.table_; }
};

// Runs `fn` on the main context: at once when called there, else from an idle. Whatever it
// throws is dropped, so nothing unwinds through GLib.
void on_main(std::function<void()> fn);
// Runs `fn` from the main loop, also when called on the main thread.
void post_idle(std::function<void()> fn);

// Pages and IPC of one window, set up on its web view.
void serve_pages(Core& core);
void attach_bridge(Core& core, WindowState& window);
void answer(Core& core, std::uint64_t request, bool ok, std::string text);

// Plug-ins.
std::shared_ptr<Notifier> make_notifier(std::string product);
void show_notification(Notifier& notifier, std::string title, std::string body);
void pick_folder(Core& core, const Json& args, std::function<void(bool, std::string)> done);
void launch(std::vector<std::string> argv);

}  // namespace lumora::shell

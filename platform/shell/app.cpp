/*
 * Builds the GTK and WebKit side of a desktop program and runs its main loop. A Builder collects
 * settings in a Core; build hands that Core to shared ownership, prepares the web context and
 * creates the windows, and run turns the loop until something quits it. App and Window are handles
 * on the same Core, and most of their methods post their work to the main thread, where GTK must
 * be used. Signal handlers go the other way: they find the Core through a weak pointer and call
 * the hooks the program registered.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/glib_post.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "shell/detail.hpp"
#include "shell/update.hpp"

namespace lumora::shell {

namespace {

auto logger() {
  return core::log::get("lumora_shell");
}

WindowState* find_window(Core& core, std::string_view label) {
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : &it->second;
}

// What a signal handler needs to find its window again. The Core owns the widgets and their
// closures own this, so a shared_ptr here would be a cycle that keeps the Core alive for good.
struct Hooked {
  std::weak_ptr<Core> core;
  std::string label;
};

// GLib calls this when the closure goes, which is why every connection gets a Hooked of its own.
void free_hooked(gpointer data, GClosure*) {
  delete static_cast<Hooked*>(data);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* h = static_cast<Hooked*>(data);
  return core::guarded(
      "shell delete-event",
      [h]() -> gboolean {
        auto core = h->core.lock();
        if (!core || !core->window_event) return FALSE;
        WindowEvent event{WindowEvent::Kind::close_requested};
        auto window = Detail::window(core, h->label);
        core->window_event(window, event);
        // TRUE stops the signal, so GTK keeps the window; FALSE lets GTK carry on with the close.
        // The hook decides by setting `prevented` on the event it was given.
        return event.prevented ? TRUE : FALSE;
      },
      FALSE);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* h = static_cast<Hooked*>(data);
  core::guarded("shell focus-event", [h, focus] {
    auto core = h->core.lock();
    if (!core || !core->window_event) return;
    WindowEvent event{focus->in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
    auto window = Detail::window(core, h->label);
    core->window_event(window, event);
  });
  // FALSE whatever the hook did: GTK still has its own focus handling to do.
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
  auto* h = static_cast<Hooked*>(data);
  core::guarded("shell load-changed", [h, load] {
    auto core = h->core.lock();
    if (!core || !core->page_load) return;
    // WebKit also reports redirected and committed loads; hooks hear only the start and the end.
    if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
    auto window = Detail::window(core, h->label);
    core->page_load(window, load == WEBKIT_LOAD_FINISHED ? PageLoad::finished : PageLoad::started);
  });
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  core::guarded("shell web-process-terminated", [view, reason] {
    // A crashed or killed renderer leaves a blank window; loading again recovers the page.
    logger()->warn("processus web terminé ({}), rechargement", static_cast<int>(reason));
    webkit_web_view_reload(view);
  });
}

[[noreturn]] void exec_again() {
  // The path recorded at start-up: after an update renamed a new build over the program,
  // /proc/self/exe names the deleted file.
  auto why = update::exec_again();
  // Reached only when the exec failed, as a successful one replaces the process. _Exit leaves
  // without running static destructors or atexit handlers.
  std::fprintf(stderr, "redémarrage impossible : %s\n", why.c_str());
  std::_Exit(1);
}

// Whether the program was started with --automation. Its main takes no arguments, so the
// shell reads the process's own command line.
bool automation_requested() {
  // The arguments are separated by NUL bytes, hence the '\0' delimiter. Only the exact word
  // counts, and a file that cannot be opened reads as "not requested".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');  // the program itself
  while (std::getline(in, arg, '\0')) {
    if (arg == "--automation") return true;
  }
  return false;
}

// A WebDriver session drives the window that already exists, and ends the program with it.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (core->windows.empty()) return nullptr;
  // The map is ordered by label, so with windows "about" and "main" the session gets "about".
  // WebKit accepts the view because create_window built it as controlled by automation.
  return core->windows.begin()->second.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  core::guarded("shell automation-started", [session, data] {
    auto* core = static_cast<Core*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->config.product.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  });
}

void on_automation_close(WebKitWebView*, gpointer data) {
  core::guarded("shell automation close", [data] {
    auto* core = static_cast<Core*>(data);
    // run() then returns normally, with whatever exit code is set, 0 by default.
    g_main_loop_quit(core->loop);
  });
}

// Builds one window and starts loading its page. The signals and the bridge are connected before
// the load, so no event or message of the page is missed.
void create_window(Core& core, const WindowConfig& config) {
  WindowState state;
  state.config = config;
  state.content = webkit_user_content_manager_new();
  // These properties can be set only at construction, hence g_object_new with the full list
  // instead of setters afterwards.
  state.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager", state.content,
      "is-controlled-by-automation", core.automation ? TRUE : FALSE, nullptr));
  if (core.automation)
    g_signal_connect(state.view, "close", G_CALLBACK(on_automation_close), &core);
  auto* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("LUMORA_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  state.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(state.window, config.title.c_str());
  gtk_window_set_default_size(state.window, config.width, config.height);
  // One positive minimum is enough: 800 by 0 sets a least width and leaves the height free.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(state.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.centre) gtk_window_set_position(state.window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  gtk_widget_show(GTK_WIDGET(state.view));
  // The window outlives every close request: only the process ends it.
  g_object_ref_sink(state.window);

  auto label = g_strdup(config.label.c_str());
  g_object_set_data_full(G_OBJECT(state.window), "lumora-label", label, g_free);
  // Each object frees its own copy with g_free, so the two must not share one string.
  g_object_set_data_full(G_OBJECT(state.view), "lumora-label", g_strdup(label), g_free);

  auto hook = [&](gpointer object, const char* signal, GCallback cb) {
    g_signal_connect_data(object, signal, cb, new Hooked{core.self, config.label}, free_hooked,
                          GConnectFlags(0));
  };
  hook(state.window, "delete-event", G_CALLBACK(on_delete));
  hook(state.window, "focus-in-event", G_CALLBACK(on_focus));
  hook(state.window, "focus-out-event", G_CALLBACK(on_focus));
  hook(state.view, "load-changed", G_CALLBACK(on_load_changed));
  g_signal_connect(state.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);

  // Stored before the page check below: if that throws, ~Core finds the widgets in the map and
  // releases them. The bridge reads the label from the stored state.
  auto& slot = core.windows[config.label] = state;
  attach_bridge(core, slot);

  // The assets are asked by absolute path, so the page "index.html" is looked up as "/index.html".
  // Failing here turns a missing page into a build error instead of an empty window.
  if (!core.config.assets || !core.config.assets("/" + config.page)) {
    throw core::Error("page " + config.page + " not found in the program");
  }
  auto uri = std::string(origin) + "/" + config.page;
  webkit_web_view_load_uri(state.view, uri.c_str());
  // A window configured as not visible loads its page all the same and appears on the first
  // Window::show.
  if (config.visible) gtk_widget_show(GTK_WIDGET(state.window));
}

// The desktop's languages as BCP 47 tags ("fr_FR.UTF-8" becomes "fr-FR"). Left alone, WebKit
// tells the page "C" or "en-US" whatever the desktop speaks.
std::vector<std::string> desktop_languages() {
  std::vector<std::string> tags;
  // GLib lists the locale with its fallbacks: for "fr_FR.UTF-8" the encoding is cut and duplicates
  // are dropped, which leaves "fr-FR" and "fr". The closing "C" is skipped.
  for (auto* const* name = g_get_language_names(); name && *name; ++name) {
    std::string tag(*name);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

void set_preferred_languages(WebKitWebContext* context) {
  auto tags = desktop_languages();
  // With no usable language, WebKit keeps its own default.
  if (tags.empty()) return;
  std::vector<const char*> list;
  // The list borrows the characters of `tags`, which must stay unchanged until the call below is
  // done; the null marks its end.
  for (auto& t : tags) list.push_back(t.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

void post_idle(std::function<void()> fn) {
  core::glib::idle(nullptr, "shell idle", std::move(fn));
}

void on_main(std::function<void()> fn) {
  core::glib::invoke(nullptr, "shell main", std::move(fn));
}

// Also runs for a half-built Core, when build throws, so every pointer is tested. The windows go
// before the context their views use.
Core::~Core() {
  for (auto& [label, w] : windows) {
    if (w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
    // Drops the reference create_window took with g_object_ref_sink. The view has none of its own
    // here: its container holds it.
    if (w.window) g_object_unref(w.window);
    if (w.content) g_object_unref(w.content);
  }
  for (auto& [id, t] : trays) {
    if (t.indicator) g_object_unref(t.indicator);
    if (!t.icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(t.icon_dir, ec);
    }
  }
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

// ---- Builder ----

Builder::Builder() : core_(std::make_unique<Core>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  // Each kind of plug-in has one slot, so adding the same kind again replaces the earlier one.
  std::visit(
      [this](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, DialogPlugin>) {
          core_->dialog = p;
        } else if constexpr (std::is_same_v<P, OpenerPlugin>) {
          core_->opener = p;
        } else if constexpr (std::is_same_v<P, NotificationPlugin>) {
          core_->notifications = true;
        } else if constexpr (std::is_same_v<P, AutostartPlugin>) {
          core_->autostart = p;
        }
      },
      plugin);
  return *this;
}

Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  // One value per type: a second value of the same type replaces the first.
  core_->states[type] = std::move(value);
  return *this;
}

Builder& Builder::runtime(asio::any_io_executor ex) {
  core_->executor = std::move(ex);
  return *this;
}

Builder& Builder::setup(std::function<void(App&)> hook) {
  core_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_page_load(std::function<void(Window&, PageLoad)> hook) {
  core_->page_load = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(std::function<void(Window&, WindowEvent&)> hook) {
  core_->window_event = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(Commands commands) {
  core_->commands = std::move(commands);
  return *this;
}

App Builder::build(Config config) {
  // A successful build empties `core_`, so a second call stops here. The display is checked before
  // the release, so a failure there leaves the builder as it was.
  if (!core_) throw core::Error("builder already used");
  if (!gtk_init_check(nullptr, nullptr)) throw core::Error("no display");
  std::shared_ptr<Core> core(core_.release());
  // The weak pointer to itself lets code that holds only a Core& make handles and callbacks; it
  // must be set before any window is created.
  core->self = core;
  core->config = std::move(config);
  if (!core->config.identifier.empty()) g_set_prgname(core->config.identifier.c_str());
  if (!core->config.product.empty()) g_set_application_name(core->config.product.c_str());

  WebKitWebsiteDataManager* data = nullptr;
  if (core->config.data_dir.empty()) {
    // Without a data directory nothing is stored on disk: cookies and local storage end with the
    // process.
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    auto base = core->config.data_dir / "webview";
    auto cache = core->config.data_dir / "webview-cache";
    data = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
  }
  core->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference from here on.
  g_object_unref(data);
  // Must come before the first web process exists.
  webkit_web_context_set_sandbox_enabled(core->context, TRUE);
  webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  set_preferred_languages(core->context);
  // Opens a local control port for WebDriver: only when asked for on the command line.
  core->automation = automation_requested();
  if (core->automation) {
    webkit_web_context_set_automation_allowed(core->context, TRUE);
    g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started),
                     core.get());
  }
  // Comes before the windows, because create_window starts loading pages from the app's origin.
  serve_pages(*core);

  if (core->notifications) core->notifier = make_notifier(core->config.product);

  for (const auto& w : core->config.windows) create_window(*core, w);
  core->loop = g_main_loop_new(nullptr, FALSE);
  return App(core);
}

// ---- App ----

std::shared_ptr<void> App::state_of(std::type_index type) const {
  auto it = core_->states.find(type);
  if (it == core_->states.end()) throw core::Error("no managed state of this type");
  return it->second;
}

std::optional<Window> App::window(std::string_view label) const {
  // The set of windows is fixed at build time, so reading it is safe from any thread.
  if (core_->windows.find(label) == core_->windows.end()) return std::nullopt;
  // The handle carries the label, not a pointer: each method looks the window up again.
  return Window(core_, std::string(label));
}

int App::run() {
  // The set-up hook runs once the loop turns, so its work (the tray's D-Bus exports) overlaps
  // the launch of the web processes instead of delaying it.
  std::exception_ptr failed;
  if (core_->setup) {
    post_idle([this, &failed] {
      try {
        core_->setup(*this);
      } catch (...) {
        failed = std::current_exception();
        g_main_loop_quit(core_->loop);
      }
    });
  }
  // Blocks until exit, restart, the end of an automation session or a failed set-up quits the
  // loop. GLib ignores a quit sent before the loop runs, one more reason to post the set-up hook
  // instead of calling it above.
  g_main_loop_run(core_->loop);
  // Thrown here and not in the idle, where it would have to unwind through GLib's C frames.
  if (failed) throw core::context("set-up failed", failed);
  // Done before a possible exec, which would skip ~Core and leave the directories behind. Clearing
  // the path keeps ~Core from removing it a second time.
  for (auto& [id, t] : core_->trays) {
    if (!t.icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(t.icon_dir, ec);
      t.icon_dir.clear();
    }
  }
  if (core_->restart) exec_again();
  return core_->exit_code;
}

// Can be called from any thread. The code is stored on the main thread before the quit, so run()
// reads it after the loop has ended; the captured Core stays alive until then.
void App::exit(int code) const {
  on_main([core = core_, code] {
    core->exit_code = code;
    g_main_loop_quit(core->loop);
  });
}

void App::restart() const {
  on_main([core = core_] {
    core->restart = true;
    g_main_loop_quit(core->loop);
  });
}

asio::any_io_executor App::executor() const {
  if (!core_->executor) throw core::Error("no task runtime");
  return *core_->executor;
}

void App::notify(std::string title, std::string body) const {
  // There is a notifier only when the notification plug-in was added; otherwise the call does
  // nothing.
  if (!core_->notifier) return;
  show_notification(*core_->notifier, std::move(title), std::move(body));
}

// ---- Window ----

namespace {
// Runs `fn` on the main thread with the window's state. The closure owns the Core and a copy of
// the label, so it may outlive the Window that posted it; a label that is not found makes the call
// a no-op.
void with_window(const std::shared_ptr<Core>& core, const std::string& label,
                 std::function<void(WindowState&)> fn) {
  on_main([core, label, fn = std::move(fn)] {
    if (auto* w = find_window(*core, label)) fn(*w);
  });
}
}  // namespace

void Window::show() const {
  with_window(core_, label_, [](WindowState& w) {
    gtk_widget_show(GTK_WIDGET(w.window));
    // Showing alone does not raise a window that is already visible but covered; presenting asks
    // for that too.
    gtk_window_present(w.window);
  });
}

void Window::hide() const {
  with_window(core_, label_, [](WindowState& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

void Window::unminimize() const {
  with_window(core_, label_, [](WindowState& w) { gtk_window_deiconify(w.window); });
}

void Window::set_focus() const {
  with_window(core_, label_,
              [](WindowState& w) { gtk_window_present_with_time(w.window, GDK_CURRENT_TIME); });
}

void Window::reload() const {
  with_window(core_, label_, [](WindowState& w) { webkit_web_view_reload(w.view); });
}

// Must be called on the main thread: the answer is needed at once, so GTK is read directly and not
// through on_main.
bool Window::is_visible() const {
  auto* w = find_window(*core_, label_);
  return w && gtk_widget_get_mapped(GTK_WIDGET(w->window));
}

void Window::eval(std::string script) const {
  with_window(core_, label_, [script = std::move(script)](WindowState& w) {
    // The length -1 means the script ends at its first NUL. With no callback given, its result and
    // any error it throws are dropped.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace lumora::shell

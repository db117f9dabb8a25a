// The shell's plug-ins: notifications, opener, start at login and the folder picker.
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/file.hpp"
#include "core/glib_post.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "shell/detail.hpp"

namespace lumora::shell {

// ---- Notifications ----

// libnotify shows synchronously over D-Bus, so it lives on a thread of its own with its own
// main context: a slow or hung server stalls only that thread, never a caller.
class Notifier {
 public:
  // Named, so that `top -H` tells it from the GTK thread.
  explicit Notifier(std::string product)
      : product_(std::move(product)), context_(core::glib::start_thread("lumora-notify")) {}

  void post(std::string title, std::string body) {
    // A server that never answers must not make the queue grow without bound.
    if (queued_.fetch_add(1) >= limit) {
      queued_.fetch_sub(1);
      return;
    }
    core::glib::invoke(context_, "shell notification",
                       [this, title = std::move(title), body = std::move(body)] {
                         queued_.fetch_sub(1);
                         show(title, body);
                       });
  }

 private:
  static constexpr int limit = 32;

  void show(const std::string& title, const std::string& text) {
    if (!notify_is_initted()) notify_init(product_.c_str());
    auto* body = g_markup_escape_text(text.c_str(), -1);
    auto* n = notify_notification_new(title.c_str(), body, nullptr);
    g_free(body);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      if (error) g_error_free(error);
    }
    g_object_unref(n);
  }

  std::string product_;
  GMainContext* context_ = nullptr;
  std::atomic<int> queued_{0};
};

std::shared_ptr<Notifier> make_notifier(std::string product) {
  // The worker thread uses the object for the life of the process, past the static
  // destructors run at exit too: the list is never destroyed.
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<std::shared_ptr<Notifier>>;
  auto n = std::make_shared<Notifier>(std::move(product));
  // The lock guards only the list, which several callers may extend at once.
  std::lock_guard lock(*mu);
  keep->push_back(n);
  return n;
}

void show_notification(Notifier& notifier, std::string title, std::string body) {
  notifier.post(std::move(title), std::move(body));
}

// ---- Opener ----

bool page_may_open(std::string_view url, std::span<const std::string> hosts) {
  // Refuses spaces and control characters before parsing. The unsigned type matters: as a signed
  // char the byte 0xC3 would be -61 and count as a control character.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string text(url);
  GError* error = nullptr;
  auto* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_error_free(error);
    return false;
  }
  // Only https with a host, no user information and no port is accepted. A port of -1 means none
  // was written, so even an explicit :443 is refused.
  bool ok = std::string_view(g_uri_get_scheme(uri)) == "https" && !g_uri_get_userinfo(uri) &&
            g_uri_get_port(uri) == -1 && g_uri_get_host(uri);
  if (ok) {
    std::string_view host = g_uri_get_host(uri);
    ok = false;
    for (const auto& h : hosts) ok = ok || host == h;
  }
  g_uri_unref(uri);
  return ok;
}

void launch(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, taken by value, so they last until the spawn call
  // returns. The list must end with a null.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib forks twice, so the program is detached and never left
  // as a zombie; no shell ever sees the argument.
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    // The message is copied into the exception before the GError that owns it is freed.
    core::Error e(error->message);
    g_error_free(error);
    throw e;
  }
}

// For the program's own code, so it is wider than page_may_open: any host, plus http and mailto.
// The required prefix also keeps the launcher from reading the text as an option. Schemes must be
// in lower case.
void App::open_url(const std::string& url) const {
  if (!core_->opener) throw core::Error("the opener plug-in is not registered");
  std::string_view u(url);
  if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0 && u.rfind("mailto:", 0) != 0) {
    throw core::Error("URL not allowed");
  }
  launch({"xdg-open", url});
}

void App::open_path(const std::filesystem::path& path) const {
  if (!core_->opener) throw core::Error("the opener plug-in is not registered");
  // An absolute path can never be read as an option of the launcher.
  if (!path.is_absolute()) throw core::Error("not an absolute path");
  launch({"xdg-open", path.string()});
}

// ---- Start at login ----

namespace {

// Relative values are ignored: XDG_CONFIG_HOME=cfg falls back to .config under HOME. Throws if
// HOME is not absolute either.
std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') throw core::Error("no home folder");
  return std::filesystem::path(home) / ".config";
}

// One argument in the Exec key: quoted by the Desktop Entry rules, then escaped as a string
// value (so a backslash is written four times).
std::string exec_arg(std::string_view arg) {
  // Two passes whose order matters. For /opt/a$b the first gives "/opt/a\$b" with its quotes, and
  // the second doubles the backslash to give "/opt/a\\$b".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// Asks the kernel for the running program's path, so it does not depend on how the program was
// started.
std::filesystem::path self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw core::from_errno(ec.value(), "executable path");
  return p;
}

}  // namespace

// Enabling, disabling and checking all build the path here. A product called Demo gives
// autostart/Demo.desktop in the configuration folder, so changing the product name loses track of
// an earlier entry.
std::filesystem::path autostart_file(std::string_view product) {
  return config_home() / "autostart" / (std::string(product) + ".desktop");
}

// Returns the text without writing it. The format is line-based, so a line break in a value would
// begin another key and is refused. For /opt/demo and --hidden, the command becomes
// Exec="/opt/demo" "--hidden".
std::string autostart_entry(std::string_view product, const std::filesystem::path& exe,
                            std::span<const std::string> args) {
  auto bad = [](std::string_view s) { return s.find_first_of("\n\r") != std::string::npos; };
  if (bad(exe.string()) || bad(product)) throw core::Error("line break in the autostart entry");
  std::string exec = exec_arg(exe.string());
  for (const auto& a : args) {
    if (bad(a)) throw core::Error("line break in the autostart entry");
    exec += " " + exec_arg(a);
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(product) + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Calling it again writes the entry anew, with the current program path and arguments.
void App::enable_autostart() const {
  if (!core_->autostart) throw core::Error("the autostart plug-in is not registered");
  auto file = autostart_file(core_->config.product);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw core::from_errno(ec.value(), "creating " + file.parent_path().string());
  core::save_atomic(file,
                    autostart_entry(core_->config.product, self_exe(), core_->autostart->args));
}

void App::disable_autostart() const {
  if (!core_->autostart) throw core::Error("the autostart plug-in is not registered");
  auto file = autostart_file(core_->config.product);
  std::error_code ec;
  // A file that is already missing is not an error, so disabling twice succeeds.
  std::filesystem::remove(file, ec);
  if (ec) throw core::from_errno(ec.value(), "removing " + file.string());
}

// Tests only that the file exists, not what it says. An error while looking counts as not enabled.
bool App::autostart_enabled() const {
  if (!core_->autostart) throw core::Error("the autostart plug-in is not registered");
  std::error_code ec;
  return std::filesystem::exists(autostart_file(core_->config.product), ec);
}

// ---- Folder picker ----

namespace {

// State of one open dialog, allocated by pick_folder and released in on_picked together with the
// chooser.
struct Picking {
  GtkFileChooserNative* chooser;
  bool multiple;
  std::function<void(bool, std::string)> done;
};

// The chosen paths as the page expects them: null, one path, or a list of paths.
std::string picked(GtkNativeDialog* dialog, gint response, bool multiple) {
  if (response != GTK_RESPONSE_ACCEPT) return "null";
  auto* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  auto list = Json::array();
  try {
    for (auto* f = files; f; f = f->next) list.push_back(static_cast<char*>(f->data));
  } catch (...) {
    g_slist_free_full(files, g_free);
    throw;
  }
  g_slist_free_full(files, g_free);
  if (multiple) return core::json::dump(list);
  return list.empty() ? "null" : core::json::dump(list[0]);
}

void on_picked(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Picking*>(data);
  core::guarded(
      "shell folder picker", [&] { p->done(true, picked(dialog, response, p->multiple)); },
      // The page's call must end all the same.
      [p](std::string_view what, std::exception_ptr e) {
        core::callback_failed(what, e);
        core::guarded("shell folder picker", [p] { p->done(false, "folder picker failed"); });
      });
  g_object_unref(p->chooser);
  delete p;
}

}  // namespace

// Opens the dialog and returns at once; done is called later from the main loop. Options that are
// absent or of the wrong type fall back to false or to the title "Open" and raise no error.
void pick_folder(Core& core, const Json& args, std::function<void(bool, std::string)> done) {
  Json options = Json::object();
  if (auto it = args.find("options"); it != args.end() && it->is_object()) options = *it;
  auto flag = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  bool directory = flag("directory");
  bool multiple = flag("multiple");
  std::string title = "Open";
  if (auto it = options.find("title"); it != options.end() && it->is_string()) {
    title = it->get<std::string>();
  }
  GtkWindow* parent = nullptr;
  // Takes the first window in label order, not the one that asked: with "about" and "main" the
  // dialog belongs to "about". Without windows it has no parent.
  if (!core.windows.empty()) parent = core.windows.begin()->second.window;
  auto* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* p = new Picking{chooser, multiple, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_picked), p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace lumora::shell

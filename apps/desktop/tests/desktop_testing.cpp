/*
 * Gives the desktop tests real surroundings: child processes, X11 windows and D-Bus services.
 * Child runs a program with a changed environment and keeps its standard error in a temporary
 * file. The x11 functions open a display connection for each call and look at windows, or message
 * them, from outside. BusService runs a GLib loop on a thread of its own, where TrayHost and
 * NotificationServer answer the program's calls; what they record sits behind a mutex and a
 * condition variable, so a test can wait for it with a limit.
 */
#include "desktop_testing.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lumora::testing {

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// A missing file reads as an empty string, so a test can poll for text before the file exists.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The check comes before the clock, so it runs at least once even with a limit of 0. A call can
// outlast the limit by one pause and one check.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- Child ----

Child::Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
             std::optional<uid_t> uid) {
  // Starts from the test's own environment; an entry of `env` with a value sets the variable, one
  // without a value removes it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Split at the first "=", so a value may contain more of them: "A=b=c" gives the name A and
    // the value "b=c".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  // The strings are complete before pointers to them are taken, as a growing vector could move
  // them. All of this happens before the fork: in the child of a process with several threads,
  // allocating memory could hang on a lock another thread held.
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // mkstemp writes the final name over the X characters, so this has to be a writable array.
  char name[] = "/tmp/lumora-child-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  err_ = name;
  ::chmod(name, 0666);
  pid_ = ::fork();
  // The child makes system calls only and leaves through _exit, which runs no exit handlers and
  // flushes no buffers copied from the test. Status 126 means the user could not be switched, 127
  // that the program could not be executed. execve does not search PATH, so argv[0] must be a
  // path.
  if (pid_ == 0) {
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (uid) {
      // The group goes first: once setuid has given up root, setgid would be refused.
      if (::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
}

Child::~Child() {
  // A recorded status means the child was already reaped and its id may belong to another process,
  // so it is signalled only without one.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // The overload with an error code does not throw when removing fails, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove(err_, ec);
}

// Asking also reaps: the first call after the end records the status, and later calls answer from
// it without touching the process id again.
bool Child::alive() {
  if (status_) return false;
  int st = 0;
  auto r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An end by signal is reported as 128 plus its number, as shells do: SIGKILL, number 9, gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  // The status is set by alive() inside the poll. An empty answer means the child was still
  // running at the limit; it is not stopped.
  eventually([this] { return !alive(); }, limit);
  return status_;
}

std::string Child::stderr_text() const {
  return read_text(err_);
}

// ---- X11 ----

namespace x11 {
namespace {

// Windows of the programs under test come and go while we look at them: one gone between
// listing and asking about it is an error the X server reports, which Xlib's own handler
// answers by ending the test process. Here the call that met it fails instead.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// A display connection for one scope. Xlib has a single error handler for the whole process, so it
// is replaced only while this object lives.
struct Display_ {
  Display* d;
  int (*previous)(Display*, XErrorEvent*);
  Display_() : d(XOpenDisplay(nullptr)), previous(XSetErrorHandler(ignore_x_error)) {
    if (!d) {
      // A constructor that throws gets no destructor call, so the handler is put back here.
      XSetErrorHandler(previous);
      throw std::runtime_error("no X display");
    }
  }
  ~Display_() {
    // Errors of requests still under way arrive before the old handler is back.
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previous);
  }
};

// The process id a window states about itself, or nothing if it has none or is gone.
std::optional<pid_t> pid_of(Display* d, Window w) {
  // True asks for the atom only if it exists. If no client has created it, no window can carry the
  // property.
  Atom prop = XInternAtom(d, "_NET_WM_PID", True);
  if (prop == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
          Success ||
      !data || n == 0) {
    // A property with no items can still come with an allocated buffer.
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib delivers 32-bit property items as longs, even where a long has 64 bits, hence the cast to
  // unsigned long.
  auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

}  // namespace

// Looks at direct children of the root window only. A window manager that wraps windows in frames
// would put them one level deeper, where this does not find them.
std::vector<unsigned long> find(const std::string& title, std::optional<pid_t> pid) {
  Display_ x;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  std::vector<unsigned long> out;
  if (!XQueryTree(x.d, DefaultRootWindow(x.d), &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(x.d, children[i], &name) && name) {
      // The tray's fallback icon carries the title too; only the real window is this big.
      XWindowAttributes a;
      bool big = XGetWindowAttributes(x.d, children[i], &a) && a.width > 100;
      // With a pid given, a window without one does not match, since an empty optional differs
      // from a set one.
      if (title == name && big && (!pid || pid_of(x.d, children[i]) == pid)) {
        out.push_back(children[i]);
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

bool mapped(unsigned long window) {
  Display_ x;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.d, window, &a)) return false;
  // IsViewable also requires every ancestor to be mapped. A window that no longer exists has
  // already given false.
  return a.map_state == IsViewable;
}

// Sends the message a window manager sends for the close button, so the program decides for itself
// whether to hide or quit; destroying the window would bypass that.
void request_close(unsigned long window) {
  Display_ x;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(x.d, window, False, NoEventMask, &e);
  XFlush(x.d);
}

// Counts distinct pixel values to tell a drawn page from a blank one: a window of one colour gives
// 1, one that is gone or cannot be read gives 0. Every second pixel in both directions is enough;
// 800 x 600 means 400 x 300 = 120,000 reads.
std::size_t colours(unsigned long window) {
  Display_ x;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.d, window, &a)) return 0;
  XImage* img = XGetImage(x.d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  std::set<unsigned long> seen;
  for (int yy = 0; yy < a.height; yy += 2) {
    for (int xx = 0; xx < a.width; xx += 2) seen.insert(XGetPixel(img, xx, yy));
  }
  XDestroyImage(img);
  return seen.size();
}

}  // namespace x11

// ---- D-Bus services ----

BusService::BusService() {
  // A context of its own, so the service answers without the test running GLib's default loop.
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> ready;
  thread_ = std::thread([this, &ready] {
    // GDBus delivers calls on an exported object in the context that is the thread's default at
    // registration, so it is set before anything else happens on this thread.
    g_main_context_push_thread_default(ctx_);
    GError* error = nullptr;
    auto* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      // A private connection, not the one GLib shares within a process: each service gets its own
      // bus name, and closing it leaves the others connected.
      conn_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error) g_error_free(error);
    // Signalled on failure too, or the constructor would wait for good; it then tells the outcome
    // from `conn_`.
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  ready.get_future().wait();
  if (!conn_) throw std::runtime_error("no session bus");
}

BusService::~BusService() {
  // The thread has to be gone before the nodes, the loop and the context it works with are
  // released.
  stop();
  for (auto* n : nodes_) g_dbus_node_info_unref(n);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void BusService::stop() {
  // Makes a second call harmless: after an explicit stop the destructor calls this again.
  if (stopped_) return;
  stopped_ = true;
  on_thread([this] {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  });
  // Quitting comes after the connection is closed, because on_thread needs the loop still running
  // to do its job.
  g_main_loop_quit(loop_);
  thread_.join();
}

// Runs `fn` on the service's thread and returns when it is done. That wait is what allows the job
// to live on this stack frame. `fn` must not throw, as the exception would have to pass through
// GLib's C code.
void BusService::on_thread(const std::function<void()>& fn) {
  std::promise<void> done;
  struct Job {
    const std::function<void()>* fn;
    std::promise<void>* done;
  } job{&fn, &done};
  g_main_context_invoke(
      ctx_,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        (*j->fn)();
        j->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.get_future().wait();
}

bool BusService::own(const std::string& name) {
  bool ok = false;
  on_thread([&] {
    GError* error = nullptr;
    auto* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      // Only reply code 1 counts as owning the name; another code or a failed call leaves `ok`
      // false.
      ok = code == 1;
      g_variant_unref(r);
    }
    if (error) g_error_free(error);
  });
  return ok;
}

// Registers the first interface of the XML only. The parsed description is kept in `nodes_` and
// released by the destructor.
void BusService::export_object(const std::string& path, const std::string& xml) {
  on_thread([&] {
    auto* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    nodes_.push_back(node);
    // The third entry, the setter, is null, so the exported properties can only be read.
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(conn_, path.c_str(), node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
  });
}

// GDBus calls plain functions; the object comes back as the user data given at registration, and
// the call goes on to the derived service. This runs on the service's thread.
void BusService::on_call(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer self) {
  static_cast<BusService*>(self)->call(method, params, inv);
}

GVariant* BusService::on_get(GDBusConnection*, const char*, const char*, const char*,
                             const char* prop, GError**, gpointer self) {
  return static_cast<BusService*>(self)->property(prop);
}

// ---- Tray host ----

TrayHost::TrayHost() {
  export_object("/StatusNotifierWatcher", R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)");
  // The name is claimed after the export, so a program that reacts to its appearance already finds
  // the object there.
  if (!own("org.kde.StatusNotifierWatcher")) throw std::runtime_error("watcher name taken");
}

void TrayHost::call(const std::string& method, GVariant*, GDBusMethodInvocation* inv) {
  if (method == "RegisterStatusNotifierItem") {
    std::lock_guard lock(mu_);
    // Keeps the caller's bus name, not the argument it passed: that is the address later menu and
    // title calls are sent to.
    items_.push_back(g_dbus_method_invocation_get_sender(inv));
    cv_.notify_all();
  }
  // Every method gets an empty reply, the ones not handled too, so a caller does not wait for its
  // time-out.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* TrayHost::property(const std::string& name) {
  // Tells programs that something is present to show their tray icons.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  if (name == "RegisteredStatusNotifierItems") {
    std::lock_guard lock(mu_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& i : items_) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

// Waits for the first registration and returns that one, even if more have followed; empty when
// the limit passes.
std::optional<std::string> TrayHost::item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

namespace {

// Calls a method and waits at most 5000 ms, so a program that hangs fails the test instead of
// blocking it. A null `type` accepts any reply. Errors become exceptions with the bus's message;
// on success the caller has to release the value.
GVariant* call_sync(GDBusConnection* conn, const std::string& dest, const std::string& path,
                    const char* iface, const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  auto* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, args,
                                        type ? G_VARIANT_TYPE(type) : nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    std::string why = error ? error->message : "call failed";
    if (error) g_error_free(error);
    throw std::runtime_error(why);
  }
  return r;
}

// Flattens the menu tree into label and id, submenus included. Entries without a label, such as
// separators, are left out, and of two equal labels the one visited last wins.
void collect(GVariant* layout, std::map<std::string, int>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand out new references, which the two calls at the end give back.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  const char* label = nullptr;
  // "&s" lends a pointer into `props`; the map copies the text before `props` is released.
  if (g_variant_lookup(props, "label", "&s", &label)) out[label] = id;
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    collect(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

std::map<std::string, int> TrayHost::menu(const std::string& item, const std::string& path) {
  auto* r =
      call_sync(connection(), item, path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  std::map<std::string, int> out;
  collect(layout, out);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// `id` is one that menu() returned for a label. The call waits for the program's reply, so an
// event it rejects shows up as an exception.
void TrayHost::click(const std::string& item, const std::string& path, int id) {
  auto* r = call_sync(connection(), item, path, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_variant_unref(r);
}

std::string TrayHost::title(const std::string& item, const std::string& path) {
  auto* r = call_sync(connection(), item, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)");
  GVariant* v = nullptr;
  // Properties.Get wraps its answer in a variant, so the string is one level further in. It is
  // copied before both values are released.
  g_variant_get(r, "(v)", &v);
  std::string out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// ---- Notification server ----

NotificationServer::NotificationServer(bool answer) : answer_(answer) {
  export_object("/org/freedesktop/Notifications", R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)");
  if (!own("org.freedesktop.Notifications")) throw std::runtime_error("notification name taken");
}

void NotificationServer::call(const std::string& method, GVariant* params,
                              GDBusMethodInvocation* inv) {
  // A server that does not answer holds on to each call. Notify alone goes on to be recorded, so a
  // test can see what was sent while the sender still waits for its reply.
  if (!answer_) {
    held_.push_back(inv);  // never answered
    if (method != "Notify") return;
  }
  if (method == "GetCapabilities") {
    const char* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (method == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(ssss)", "test", "lumora", "1", "1.2"));
  } else if (method == "Notify") {
    const char *app = nullptr, *summary = nullptr, *body = nullptr;
    // Positions in Notify's arguments: 0 is the program's name, 3 the summary, 4 the body. "&s"
    // lends pointers into `params`, and the note below keeps copies.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    {
      std::lock_guard lock(mu_);
      notes_.push_back({app, summary, body});
      cv_.notify_all();
    }
    if (answer_) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  } else if (answer_) {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// Returns everything recorded so far, even when the limit passes with fewer than `count`, so the
// caller checks the size. Notes are not removed: after one note, waiting for the next means asking
// for 2.
std::vector<NotificationServer::Note> NotificationServer::wait_for(
    std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return notes_.size() >= count; });
  return notes_;
}

}  // namespace lumora::testing

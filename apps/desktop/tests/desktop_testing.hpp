// Helpers of the desktop tests: child processes, the X server's windows, and D-Bus
// stand-ins for the tray host and the notification server; temporary folders and files come
// from the engine's test helpers (testing.hpp).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing.hpp"

namespace lumora::testing {

using namespace std::chrono_literals;

void write_text(const std::filesystem::path& file, const std::string& text);
std::string read_text(const std::filesystem::path& file);

// Polls `check` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s);

// A child process with its standard error captured in a file.
class Child {
 public:
  // `env` entries replace (or, with an empty optional, remove) variables of ours.
  Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
        std::optional<uid_t> uid = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool alive();
  // The exit status (128 + signal when killed), or nothing after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s);
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path err_;
};

// Windows of the X server named by DISPLAY.
namespace x11 {
// The top-level windows whose title is `title` (and, when given, of process `pid`).
std::vector<unsigned long> find(const std::string& title, std::optional<pid_t> pid = {});
bool mapped(unsigned long window);
// A close request as a window manager sends it (WM_DELETE_WINDOW).
void request_close(unsigned long window);
// The number of distinct colours in the window's pixels; 1 for a blank window.
std::size_t colours(unsigned long window);
}  // namespace x11

// A D-Bus service on a private connection to the session bus, served from a thread of its
// own, so the code under test may block its own main thread.
class BusService {
 public:
  BusService();
  virtual ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  GDBusConnection* connection() const { return conn_; }
  // Runs `fn` on the service's thread and waits for it.
  void on_thread(const std::function<void()>& fn);

 protected:
  // Leaves the bus and ends the service's thread; once only. Each derived class calls it
  // first in its destructor, so that no call reaches a half-destroyed object.
  void stop();
  bool own(const std::string& name);
  void export_object(const std::string& path, const std::string& xml);
  virtual void call(const std::string& method, GVariant* params,
                    GDBusMethodInvocation* invocation) = 0;
  virtual GVariant* property(const std::string&) { return nullptr; }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                          GError**, gpointer self);
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  bool stopped_ = false;
  std::vector<GDBusNodeInfo*> nodes_;
};

// A StatusNotifierWatcher that records the items registering with it.
class TrayHost : public BusService {
 public:
  TrayHost();
  ~TrayHost() override { stop(); }
  // The bus name of the first item registered, once there is one.
  std::optional<std::string> item(std::chrono::milliseconds limit = 20s);
  // The dbusmenu ids of the item's menu, by label.
  std::map<std::string, int> menu(const std::string& item, const std::string& path);
  void click(const std::string& item, const std::string& path, int id);
  std::string title(const std::string& item, const std::string& path);

 private:
  void call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) override;
  GVariant* property(const std::string& name) override;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// org.freedesktop.Notifications recording every Notify; with `answer` false it never
// replies, like a hung server.
class NotificationServer : public BusService {
 public:
  struct Note {
    std::string app;
    std::string summary;
    std::string body;
  };
  explicit NotificationServer(bool answer = true);
  ~NotificationServer() override { stop(); }
  std::vector<Note> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s);

 private:
  void call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) override;
  bool answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Note> notes_;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace lumora::testing

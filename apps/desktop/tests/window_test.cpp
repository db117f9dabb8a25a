// The window shell in a real window with the program's hooks: a test page on the app scheme
// exercises the IPC bridge, its policy and the navigation rules, while a driver thread plays
// the user (close requests, the tray menu) and checks what the X server shows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app.hpp"
#include "desktop_testing.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// A loopback HTTP server that records the request lines it gets.
class Http {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // thread starts last, once the socket and the port are set.
  Http() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The poll in serve() times out every 100 ms, which lets the thread see the flag. Joining before
  // the close keeps it from using a closed descriptor.
  ~Http() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, since the serving thread may append at any time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an error both lead back to the check of `stop_`.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      auto n = ::read(c, buf, sizeof buf);
      if (n > 0) {
        std::string req(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        // Keeps the first line only, such as "GET /framed HTTP/1.1". The body is sent even to a
        // client that wrote nothing, but no entry is made for it.
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      // Should this page ever load with the web view's script objects present, its fetch would
      // leave a second entry, for /reached.
      std::string body =
          "<html><body><script>window.webkit&&fetch('/reached')</script></body></html>";
      auto resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// What the page reports, in arrival order.
struct Reports {
  // Guards `list`, which the commands fill while the driver thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shell::Json> list;
  std::atomic<int> hits{0};
  // -1 until the page asks, then 0 for a hidden window and 1 for a visible one.
  std::atomic<int> visible_at_start{-1};

  void add(shell::Json v) {
    std::lock_guard lock(mu);
    list.push_back(std::move(v));
    cv.notify_all();
  }
  // Looks only at reports from index `after` on. Callers take size() before they trigger
  // something, so that an older report of the same phase cannot satisfy the wait; a reload, for
  // instance, reports "initial" a second time. Returns nothing when the limit passes.
  std::optional<shell::Json> wait_phase(const std::string& phase, std::size_t after,
                                        std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu);
    std::optional<shell::Json> found;
    // The condition is tested before the first wait too, so a report that has already arrived is
    // found at once.
    cv.wait_for(lock, limit, [&] {
      for (std::size_t i = after; i < list.size(); ++i) {
        if (list[i].value("phase", "") == phase) {
          // A copy, because `list` may grow and move its elements once the lock is released.
          found = list[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
};

// Only a view: the string must outlive the span and stay unchanged.
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The map is static, so spans into its texts stay valid while the window loads them. The entries
// are assigned again on each call because the foreign origin contains a port that differs from run
// to run.
std::map<std::string, std::string>& pages(const std::string& foreign) {
  static std::map<std::string, std::string> p;
  // Carries what the policy has to stop, an inline script and a frame from a foreign origin, next
  // to a frame from the app's own origin that is allowed to load.
  p["/index.html"] =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>"
      "<script src=\"/test.js\"></script></head><body><p>page</p>"
      "<script>window.inlineRan = true</script>"
      "<iframe id=\"same\" src=\"/frame.html\"></iframe>"
      "<iframe id=\"foreign\" src=\"" +
      foreign +
      "/framed\"></iframe>"
      "</body></html>";
  p["/frame.html"] = "<!doctype html><html><head><script src=\"/frame.js\"></script></head></html>";
  // Tries both ways to the program from inside a frame, the raw message handler and the bridge,
  // and posts the outcome to the parent, which adds it to its report.
  p["/frame.js"] = R"(
(async () => {
  const direct = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc);
  let bridged = 'none';
  try { await window.lumora.invoke('hit', {}); bridged = 'answered'; }
  catch (e) { bridged = 'rejected:' + e.message; }
  parent.postMessage({frame: true, direct, bridged}, '*');
})();
)";
  // `visible` is invoked while the script loads, before the load event, so it samples the window
  // early. The other probes run after that event and go out in one report. The echoed number
  // 9007199254740993 is 2^53 + 1, which a JavaScript number cannot hold, so the page itself
  // already rounds it to 9007199254740992.
  p["/test.js"] = R"(
const violations = [];
document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
const rejection = p => p.then(v => 'resolved:' + JSON.stringify(v), e => 'rejected:' + e.message);
const frame = new Promise(r => addEventListener('message', e => { if (e.data && e.data.frame) r(e.data); }));
const start = lumora.invoke('visible', {});
addEventListener('load', async () => {
  const r = {phase: 'initial'};
  await start;
  r.echo = await lumora.invoke('echo', {value: {a: [1, 'é', null, 9007199254740993], s: '\u2028'}});
  r.fail = await rejection(lumora.invoke('fail', {}));
  r.unknown = await rejection(lumora.invoke('no_such_command', {}));
  r.notObject = await rejection(lumora.invoke('echo', 5));
  r.badType = await rejection(lumora.invoke('typed', {n: 'x'}));
  r.asyncEcho = await lumora.invoke('slow_echo', {value: 7});
  r.asyncFail = await rejection(lumora.invoke('async_fail', {}));
  const both = await Promise.all([lumora.invoke('slow_echo', {value: 1}), lumora.invoke('echo', {value: 2})]);
  r.parallel = both;
  r.uncloneable = await rejection(lumora.invoke('echo', {value: () => 1}).then(v => v));
  r.openerRefused = await rejection(lumora.invoke('plugin:opener|open_url', {url: 'https://wa.me.evil.example/?text=x'}));
  r.openerAllowed = await rejection(lumora.invoke('plugin:opener|open_url', {url: 'https://wa.me/?text=hi%20there'}));
  r.inlineRan = window.inlineRan === true;
  let evalRan = false;
  try { eval('evalRan = true'); } catch (e) {}
  r.evalRan = evalRan;
  const res = await fetch('/test.js');
  r.csp = res.headers.get('content-security-policy');
  r.type = res.headers.get('content-type');
  r.missing = await rejection(fetch('/missing.js').then(x => x.status));
  r.frame = await frame;
  r.violations = violations;
  r.secure = window.isSecureContext;
  await lumora.invoke('report', r);
});
)";
  return p;
}

struct Fixture {
  TempDir dir;
  TempDir bin;
  Http http;
  Reports reports;
  std::optional<testing::TrayHost> host;

  Fixture() {
    // Stands in for the system's opener: it appends each argument as a line to `opened`, so the
    // test can read exactly what was passed and no browser starts.
    testing::write_text(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                                     (dir.path() / "opened").string() + "\"\n");
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    // The folder goes first in PATH so that this script is found before an installed xdg-open.
    std::string path = bin.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    host.emplace();
  }
};

shell::Commands test_commands(Reports& reports) {
  shell::Commands c;
  c.sync("echo", [](shell::App&, const shell::Json& args) { return args.at("value"); });
  // The context goes in front of the cause, so the page must see "saving the list: disk full".
  c.sync("fail", [](shell::App&, const shell::Json&) -> shell::Json {
    throw core::Error("disk full").context("saving the list");
  });
  c.sync("typed", [](shell::App&, const shell::Json& args) {
    return shell::Json(core::json::Fields(args, "arguments").u64("n"));
  });
  // Invoked by the frame only, so the count has to stay at 0.
  c.sync("hit", [&reports](shell::App&, const shell::Json&) {
    ++reports.hits;
    return shell::Json();
  });
  c.sync("visible", [&reports](shell::App& app, const shell::Json&) {
    reports.visible_at_start = app.window("main")->is_visible() ? 1 : 0;
    return shell::Json();
  });
  c.sync("report", [&reports](shell::App&, const shell::Json& args) {
    reports.add(args);
    return shell::Json();
  });
  // Value 1 takes 300 ms and other values 20 ms. When the page invokes this with 1 alongside a
  // plain echo of 2, the second answer is ready first, and each must still reach its own promise.
  // The arguments are taken by value because the coroutine uses them after it has been suspended.
  c.async("slow_echo", [](shell::App, shell::Json args) -> core::Task<shell::Answer> {
    co_await core::sleep(args.at("value") == 1 ? 300ms : 20ms);
    co_return args.at("value");
  });
  // Throws after a suspension, so the error arises when the handler's first call has already
  // returned.
  c.async("async_fail", [](shell::App, shell::Json) -> core::Task<shell::Answer> {
    co_await core::sleep(10ms);
    throw core::Error("peer gone");
  });
  return c;
}

// app.run() holds this thread, so a second thread plays the user and collects its findings. They
// become test failures only after both have ended.
TEST(Window, PageIpcPolicyAndLifecycle) {
  Fixture f;
  register_resources();
  core::Runtime runtime(2);
  auto cfg = shell_config(f.dir.path());
  auto& files = pages(f.http.origin());
  // An unknown path gives nothing, which is what makes the page's fetch of /missing.js fail.
  cfg.assets = [&files](std::string_view path) -> std::optional<std::span<const std::byte>> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return bytes_of(it->second);
  };
  shell::Builder b;
  b.plugin(shell::DialogPlugin{})
      .plugin(shell::OpenerPlugin{{std::string(whatsapp_host)}})
      .plugin(shell::NotificationPlugin{})
      .plugin(shell::AutostartPlugin{})
      .runtime(runtime.executor())
      .setup(on_setup)
      .on_page_load(on_page_load)
      .on_window_event(on_window_event)
      .invoke_handler(test_commands(f.reports));
  auto app = b.build(cfg);

  // Needs no lock: the driver alone writes to it, and this thread reads it after the join.
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  // Each way out of this function has to call app.exit, or run() below would not return and the
  // test would hang.
  std::thread driver([&] {
    // Any code other than 0 would do; it makes the final check fail as well.
    auto stop = [&] { app.exit(7); };
    auto r = f.reports.wait_phase("initial", 0, 60s);
    if (!r) {
      check(false, "the page never reported");
      return stop();
    }
    const auto& j = *r;
    // Comparing with 0 also rules out -1, the value when the page never asked.
    check(f.reports.visible_at_start == 0, "the window must stay unmapped while its page loads");
    check(j["echo"] == shell::Json::parse(R"({"a":[1,"é",null,9007199254740992],"s":"\u2028"})"),
          "echo round trip: " + j["echo"].dump());
    check(j["fail"] == "rejected:saving the list: disk full", "error chain: " + j["fail"].dump());
    check(j["unknown"] == "rejected:command no_such_command not found",
          "unknown command: " + j["unknown"].dump());
    check(j["notObject"] == "rejected:invalid arguments: expected an object",
          "arguments that are not an object: " + j["notObject"].dump());
    // Only the start is compared, as the rest of the message is not fixed here.
    check(j["badType"].get<std::string>().rfind("rejected:invalid type for `n`", 0) == 0,
          "bad argument type: " + j["badType"].dump());
    check(j["asyncEcho"] == 7, "async result: " + j["asyncEcho"].dump());
    check(j["asyncFail"] == "rejected:peer gone", "async error: " + j["asyncFail"].dump());
    check(j["parallel"] == shell::Json::parse("[1,2]"), "parallel: " + j["parallel"].dump());
    // Either outcome will do. A promise that never settled would have kept the whole report from
    // arriving.
    check(j["uncloneable"].get<std::string>().rfind("resolved:", 0) == 0 ||
              j["uncloneable"].get<std::string>().rfind("rejected:", 0) == 0,
          "a function argument settles the promise");
    // The refused address begins with the allowed host's name, "wa.me.evil.example", so a
    // comparison by prefix would let it through.
    check(j["openerRefused"] == "rejected:URL not allowed",
          "foreign URL refused: " + j["openerRefused"].dump());
    check(j["openerAllowed"] == "resolved:null", "share link opened: " + j["openerAllowed"].dump());
    check(j["inlineRan"] == false, "an inline script must be blocked");
    check(j["evalRan"] == false, "eval must be blocked");
    // The hash after "sha256-" is left out of the comparison, so the bridge script can change
    // without breaking this test.
    check(j["csp"].is_string() &&
              j["csp"].get<std::string>().find("default-src 'self'; img-src 'self' data:; "
                                               "style-src 'self' 'unsafe-inline'; script-src "
                                               "'self' 'sha256-") == 0,
          "policy header: " + j["csp"].dump());
    check(j["type"] == "text/javascript; charset=utf-8", "content type: " + j["type"].dump());
    check(j["missing"].get<std::string>().rfind("rejected:", 0) == 0,
          "a missing file fails: " + j["missing"].dump());
    check(j["frame"]["direct"] == false, "a frame must not see the message handler");
    check(j["frame"]["bridged"].get<std::string>().rfind("rejected:", 0) == 0,
          "a frame's invoke is refused: " + j["frame"].dump());
    check(f.reports.hits == 0, "no command ran for a frame");
    check(j["secure"] == true, "the app scheme is a secure context");
    bool script_violation = false;
    // Compared by prefix because a browser may name the narrower directive, script-src-elem, for a
    // blocked inline script.
    for (auto& v : j["violations"])
      script_violation |= v.get<std::string>().rfind("script-src", 0) == 0;
    check(script_violation, "the blocked inline script raises a violation");

    auto window = app.window("main");
    std::vector<unsigned long> xs;
    check(eventually([&] {
            xs = testing::x11::find("Lumora Zadud", ::getpid());
            return !xs.empty() && testing::x11::mapped(xs[0]);
          }),
          "mapped once loaded");
    // Everything below uses xs[0], so without a window the test has to end here.
    if (xs.empty()) return stop();
    // Another process writes the file, so it may appear late. The exact comparison also shows that
    // the refused address never reached the opener, as it would have added a line.
    check(eventually([&] {
            auto t = testing::read_text(f.dir.path() / "opened");
            return t == "https://wa.me/?text=hi%20there\n";
          }),
          "the opener got exactly the share link: " + testing::read_text(f.dir.path() / "opened"));

    // Navigation away and new windows are refused; the page lives on.
    auto before = f.reports.size();
    // The report is sent 700 ms after the attempts, time enough for a navigation to replace the
    // page. It can arrive only if this page and its bridge are still there.
    window->eval("window.open('" + f.http.origin() + "/popup'); location.href = '" +
                 f.http.origin() +
                 "/away'; setTimeout(() => lumora.invoke('report', {phase: 'stayed', mark: "
                 "window.mark === undefined}), 700);");
    check(f.reports.wait_phase("stayed", before).has_value(), "the page survives a navigation");
    // Covers every request since the start, so the foreign frame in the first page must not have
    // loaded either.
    for (auto& req : f.http.requests()) check(false, "the foreign server was reached: " + req);

    // Close hides; the tray's "open" brings back the same page.
    window->eval("window.mark = 42");
    testing::x11::request_close(xs[0]);
    check(eventually([&] { return !testing::x11::mapped(xs[0]); }), "a close request hides");
    auto item = f.host->item();
    check(item.has_value(), "the tray registered");
    if (item) {
      auto menu = f.host->menu(*item, "/org/ayatana/NotificationItem/main/Menu");
      f.host->click(*item, "/org/ayatana/NotificationItem/main/Menu", menu["Open Lumora Zadud"]);
      check(eventually([&] { return testing::x11::mapped(xs[0]); }), "open maps it again");
      before = f.reports.size();
      window->eval("lumora.invoke('report', {phase: 'state', mark: window.mark})");
      auto s = f.reports.wait_phase("state", before);
      // The mark lives only in the page's memory, so 42 shows that the window was hidden and not
      // loaded anew.
      check(s && (*s)["mark"] == 42, "the page state is unchanged");

      // The tooltip follows set_tooltip from any thread.
      app.tray_by_id("main")->set_tooltip("Lumora Zadud: 2 guests connected");
      // The title reaches the tray host over the bus, so it is polled rather than read once.
      check(eventually([&] {
              return f.host->title(*item, "/org/ayatana/NotificationItem/main") ==
                     "Lumora Zadud: 2 guests connected";
            }),
            "tooltip as title");
    }

    // A reload (the language change) maps the window again after it was hidden.
    window->hide();
    // Waiting for the unmapped state first makes sure that the mapping seen later comes from the
    // reload.
    check(eventually([&] { return !testing::x11::mapped(xs[0]); }), "hidden before reload");
    before = f.reports.size();
    window->reload();
    // The page sends its full report again, so its scripts and the bridge work after a reload as
    // well.
    check(f.reports.wait_phase("initial", before, 60s).has_value(), "reloaded page reported");
    check(eventually([&] { return testing::x11::mapped(xs[0]); }), "a reload maps it again");
    check(testing::x11::colours(xs[0]) > 2, "the window is not blank");
    app.exit(0);
  });
  int code = app.run();
  // The driver uses locals of this function by reference, so it has to end before they are
  // destroyed.
  driver.join();
  for (auto& what : failures) ADD_FAILURE() << what;
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace lumora::desktop

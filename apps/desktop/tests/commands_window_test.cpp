// The command table in the real window: a page on the app scheme calls the commands as the
// interface does, while a driver thread checks the tray on the bus, the autostart entry
// and what the direct calls answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app.hpp"
#include "commands.hpp"
#include "desktop_testing.hpp"
#include "i18n.hpp"
#include "instance.hpp"
#include "snapshot.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// Carries what the page reports to the driver thread: the `report` command appends under `mu` and
// the driver blocks in wait_phase. Entries are kept, so a report that arrives before the driver
// starts waiting is still found.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shell::Json> list;

  void add(shell::Json v) {
    std::lock_guard lock(mu);
    list.push_back(std::move(v));
    cv.notify_all();
  }
  // Returns a copy of the first report with this phase, or nothing after `limit`. Every step
  // therefore needs a phase name of its own: a repeated name would match the older report at once.
  std::optional<shell::Json> wait_phase(const std::string& phase,
                                        std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    std::optional<shell::Json> found;
    // The result of wait_for is ignored because `found` stays empty on a timeout. The predicate
    // skips reports of other phases and spurious wakeups.
    cv.wait_for(lock, limit, [&] {
      for (const auto& r : list) {
        if (r.value("phase", "") == phase) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// `settle` turns a rejection into text, so one failing call does not stop the ones after it.
// `step` awaits its calls in order and sends a single report, such as {phase: 'same', lang:
// 'resolved:...'}. The sessionStorage mark survives a reload, which is how the load handler tells
// the second page from the first.
const std::string page_script = R"(
const inv = (name, args) => lumora.invoke(name, args);
const settle = p => p.then(v => 'resolved:' + JSON.stringify(v), e => 'rejected:' + e.message);
window.step = async (phase, calls) => {
  const r = {phase};
  for (const [key, name, args] of calls) r[key] = await settle(inv(name, args));
  await inv('report', r);
};
addEventListener('load', async () => {
  if (sessionStorage.getItem('left')) {
    await step('after', [['snapshot', 'snapshot', {}]]);
    return;
  }
  await step('initial', [
    ['snapshot', 'snapshot', {}],
    ['capital', 'Snapshot', {}], ['more', 'snapshots', {}], ['less', 'snapsho', {}],
    ['blank', 'snapshot ', {}], ['downloads', 'family_download', {node: 'x', zadud: 'y', path: ''}],
    ['missing', 'set_lang', {}], ['wrongType', 'set_autostart', {enabled: 'yes'}],
    ['negative', 'chat_list', {rev: -1}], ['fraction', 'chat_list', {rev: 0.5}],
    ['chat', 'chat_list', {rev: 0}], ['noTo', 'chat_send', {group: 'NOPE-12345', text: 'hi'}],
    ['noHours', 'create_invite', {zadud: 'nope', download: false}],
  ]);
});
window.leave = () => {
  sessionStorage.setItem('left', '1');
  // An asynchronous command whose page is gone before it answers.
  inv('set_instance', {address: '127.0.0.1:9'});
  location.reload();
};
)";

// The span borrows the string's bytes, so the string must outlive it and stay unchanged.
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(CommandsWindow, ThePageReachesEveryTableEntry) {
  TempDir dir;
  // XDG_CONFIG_HOME is set before the tray host and the runtime start their threads, since setenv
  // must not race with reads of the environment.
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  i18n::set("en");
  testing::TrayHost host;
  Reports reports;
  register_resources();
  core::Runtime runtime(2);
  auto state = std::make_shared<App>(dir.path(), activity::Activity::create(), runtime.executor());
  state->family = family::Family::create(runtime.executor(), dir.path());

  // Static, so the captureless asset callback can name it and the spans it returns stay valid
  // after it ends.
  static std::map<std::string, std::string> files;
  files["/index.html"] =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
      "<script src=\"/test.js\"></script></head><body></body></html>";
  files["/test.js"] = page_script;
  auto cfg = shell_config(dir.path());
  cfg.assets = [](std::string_view path) -> std::optional<std::span<const std::byte>> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return bytes_of(it->second);
  };
  auto commands = program_commands().commands();
  // Captures `reports` by reference, so `reports` has to be declared before `app`.
  commands.sync("report", [&reports](shell::App&, const shell::Json& args) {
    reports.add(args);
    return shell::Json();
  });
  shell::Builder b;
  b.plugin(shell::DialogPlugin{})
      .plugin(shell::OpenerPlugin{{std::string(whatsapp_host)}})
      .plugin(shell::NotificationPlugin{})
      .plugin(shell::AutostartPlugin{})
      .manage(state)
      .runtime(runtime.executor())
      .setup(on_setup)
      .on_page_load(on_page_load)
      .on_window_event(on_window_event)
      .invoke_handler(std::move(commands));
  auto app = b.build(cfg);

  // Needs no lock: the driver alone writes it, and the test thread reads it only after the join.
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  // app.run() occupies the test thread, so the checks wait here. Each way out of this thread has
  // to call app.exit, or run() would not return.
  std::thread driver([&] {
    auto r = reports.wait_phase("initial");
    if (!r) {
      check(false, "the page never reported");
      return app.exit(7);
    }
    auto& j = *r;
    auto direct = snapshot(*state, [&] { return app.autostart_enabled(); });
    // Compares serialised text, so the order of the keys counts as well as their values.
    check(j["snapshot"] == "resolved:" + answer(direct).dump(),
          "the page's snapshot is the direct call's: " + j["snapshot"].dump());
    // The four names differ from `snapshot` by a capital, an added letter, a dropped letter and a
    // trailing space, so a lookup that ignored case, matched prefixes or trimmed would fail here.
    for (const auto* near : {"capital", "more", "less", "blank"}) {
      check(j[near].get<std::string>().rfind("rejected:command ", 0) == 0 &&
                j[near].get<std::string>().find(" not found") != std::string::npos,
            std::string("a name one byte off is not handled: ") + j[near].dump());
    }
    // Any other answer passes, even a rejection: only the registration is tested.
    check(j["downloads"] != "rejected:command family_download not found",
          "the download queue's commands are registered: " + j["downloads"].dump());
    check(j["missing"] == "rejected:missing field `lang`", "missing: " + j["missing"].dump());
    check(
        j["wrongType"] == "rejected:invalid type for `enabled`: expected a boolean, found a string",
        "wrong type: " + j["wrongType"].dump());
    check(j["negative"] ==
              "rejected:invalid value for `rev`: expected an unsigned 64-bit integer, found -1",
          "negative: " + j["negative"].dump());
    check(j["fraction"] ==
              "rejected:invalid value for `rev`: expected an unsigned 64-bit integer, found 0.5",
          "fraction: " + j["fraction"].dump());
    check(j["chat"] == R"(resolved:{"msgs":[],"rev":1})", "chat_list: " + j["chat"].dump());
    // This error comes from the command itself, which shows that an absent `to` gets through
    // argument decoding.
    check(j["noTo"] == "rejected:nobody to send this message to",
          "chat_send without `to` reaches its body: " + j["noTo"].dump());
    check(j["noHours"].get<std::string>().rfind("rejected:", 0) == 0 &&
              j["noHours"].get<std::string>().find("hours") == std::string::npos,
          "create_invite without `hours` reaches its body: " + j["noHours"].dump());

    // The tray: the language in use leaves its menu alone, a new one rebuilds it.
    auto window = app.window("main");
    auto item = host.item();
    check(item.has_value(), "the tray registered");
    const std::string path = "/org/ayatana/NotificationItem/main/Menu";
    if (item) {
      auto menu = host.menu(*item, path);
      check(menu.contains("Open Lumora Zadud"), "English menu");
      window->eval("step('same', [['lang', 'set_lang', {lang: 'en'}]])");
      check(reports.wait_phase("same").has_value(), "same language answered");
      // A change that must not happen cannot be polled for, so a late rebuild is given time to
      // show. The maps hold ids as well as labels, so new ids under the same labels would count as
      // a change.
      std::this_thread::sleep_for(300ms);
      check(host.menu(*item, path) == menu, "the same language does not touch the tray");
      window->eval("step('french', [['lang', 'set_lang', {lang: 'fr'}]])");
      check(reports.wait_phase("french").has_value(), "new language answered");
      check(eventually([&] { return host.menu(*item, path).contains("Ouvrir Lumora Zadud"); }),
            "a new language rebuilds the menu");
      i18n::set("en");
    }

    // Start at login, in the temporary configuration folder.
    const auto entry = config.path() / "autostart" / "Lumora Zadud.desktop";
    // `s` starts only after `on` has settled, so its snapshot has to show the new state.
    window->eval(
        "step('autostart', [['on', 'set_autostart', {enabled: true}], ['s', 'snapshot', {}]])");
    auto a = reports.wait_phase("autostart");
    check(a && std::filesystem::exists(entry), "enabled: the entry exists");
    check(a && (*a)["s"].get<std::string>().find("\"autostart\":true") != std::string::npos,
          "the snapshot says it is on");
    window->eval("step('autostart_off', [['off', 'set_autostart', {enabled: false}]])");
    // The file is looked at only once the command has answered; the order of the && matters.
    check(reports.wait_phase("autostart_off").has_value() && !std::filesystem::exists(entry),
          "disabled: the entry is gone");

    // The page reloads while set_instance runs: it still completes once, and the next page
    // sees its change.
    window->eval("leave()");
    auto after = reports.wait_phase("after");
    check(after.has_value(), "the reloaded page answers");
    check(eventually([&] {
            return instance(registry::Home::open(dir.path()).load()) ==
                   std::optional<std::string>("https://127.0.0.1:9");
          }),
          "the command whose page had gone did its work");
    // The lock is held for one look at a time, leaving `status` free to change between polls.
    check(eventually([&] {
            std::lock_guard lock(state->status_mu);
            return !std::holds_alternative<status::Starting>(state->status);
          }),
          "and restarted the node");
    app.exit(0);
  });
  int code = app.run();
  // The driver uses this function's locals by reference, so it must end before they are read or
  // destroyed.
  driver.join();
  // Takes the router out of the state under its lock, leaving null behind, and holds the lock
  // until the shutdown is done. With no router there is nothing to await.
  auto stop = [](std::shared_ptr<App> app) -> core::Task<void> {
    auto guard = co_await app->router_lock.lock();
    if (auto r = std::exchange(app->router, nullptr)) co_await r->shutdown();
  };
  // Has to run while `runtime` still exists, as the coroutine runs on its executor.
  core::block_on(runtime.executor(), stop(state), std::chrono::seconds(60));
  for (auto& what : failures) ADD_FAILURE() << what;
  EXPECT_EQ(code, 0);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace lumora::desktop

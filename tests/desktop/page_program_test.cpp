// The program's own page in the real window with the real command set, its node on a relay
// of the test: the page comes up online without a policy or script error, a folder shared
// through it is in the next snapshot, the page's snapshot text is the direct call's byte
// for byte, and the chosen tab is there again after the program starts once more.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app.hpp"
#include "chat_commands.hpp"
#include "commands.hpp"
#include "core/runtime.hpp"
#include "desktop_testing.hpp"
#include "node_start.hpp"
#include "registry.hpp"
#include "relay/testing.hpp"
#include "snapshot.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What the page reported, with the direct call's snapshot taken as its report arrived.
struct Report {
  shell::Json page;
  std::string direct;
};

struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Report> report;

  std::optional<Report> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return report.has_value(); });
    return report;
  }
};

// Listens for errors at once, then waits for the node to be online and acts as a person
// would: the first time it shares a folder and picks the messages tab.
constexpr const char* probe = R"JS(
(async () => {
  const r = {violations: [], errors: []};
  document.addEventListener('securitypolicyviolation', e => r.violations.push(e.violatedDirective + ' ' + e.blockedURI));
  addEventListener('error', e => r.errors.push(String(e.message)));
  addEventListener('unhandledrejection', e => r.errors.push(String(e.reason)));
  const until = async (f, ms = 60000) => {
    for (const t0 = Date.now(); Date.now() - t0 < ms; await new Promise(ok => setTimeout(ok, 50))) {
      try { const v = f(); if (v) return v; } catch (e) {}
    }
    return null;
  };
  const button = text => [...document.querySelectorAll('button')].find(b => b.textContent.trim() === text);
  r.online = !!(await until(() => document.querySelector('.badge.status[data-state=online]')));
  r.selected = document.querySelector('.tabs [aria-selected=true]')?.id ?? null;
  r.background = getComputedStyle(document.body).backgroundColor;
  await document.fonts.ready;
  r.font = document.fonts.check('16px "Nunito Variable"');
  if (r.selected !== 'tab-messages') {
    document.querySelector('#tab-personal').click();
    button('Choose a folder').click();
    r.shared = !!(await until(() => [...document.querySelectorAll('h3')].find(h => h.textContent === 'Holiday pictures')));
    document.querySelector('#tab-messages').click();
    await until(() => document.querySelector('#tab-messages[aria-selected=true]'));
  }
  r.errorLine = document.querySelector('.error-line')?.textContent ?? '';
  r.snapshot = JSON.stringify(await lumora.invoke('snapshot', {}));
  await lumora.invoke('report', r);
})();
)JS";

Report run_program(const std::filesystem::path& data, const relay::testing::TestRelay& relay,
                   const std::filesystem::path& picked) {
  core::Runtime runtime(2);
  auto state = std::make_shared<App>(data, activity::Activity::create(), runtime.executor());
  state->family = family::Family::create(runtime.executor(), data);
  state->relay_trust = relay.trust;
  Reports reports;

  // The real command table; the folder picker stands in by answering the chosen folder.
  auto commands = program_commands().commands();
  commands.sync("plugin:dialog|open",
                [picked](shell::App&, const shell::Json&) { return shell::Json(picked.string()); });
  commands.sync("report", [&reports, state](shell::App& app, const shell::Json& args) {
    auto direct = answer(snapshot(*state, [&app] { return app.autostart_enabled(); })).dump();
    std::lock_guard lock(reports.mu);
    reports.report = Report{args, direct};
    reports.cv.notify_all();
    return shell::Json();
  });
  std::atomic<bool> probed{false};
  shell::Builder b;
  b.plugin(shell::OpenerPlugin{{std::string(whatsapp_host)}})
      .plugin(shell::AutostartPlugin{})
      .manage(state)
      .runtime(runtime.executor())
      .setup([](shell::App& a) {
        core::spawn(a.executor(), chat_push_loop(a.state<App>()), "lumora_desktop", "messages");
        spawn_node_task(a);
      })
      .on_page_load([&probed](shell::Window& w, shell::PageLoad load) {
        on_page_load(w, load);
        if (load == shell::PageLoad::finished && !probed.exchange(true)) w.eval(probe);
      })
      .on_window_event(on_window_event)
      .invoke_handler(std::move(commands));
  auto app = b.build(shell_config(data));
  std::thread driver([&] {
    reports.wait(150s);
    app.exit(0);
  });
  app.run();
  driver.join();
  auto stop = [](std::shared_ptr<App> app) -> core::Task<void> {
    auto guard = co_await app->router_lock.lock();
    if (auto r = std::exchange(app->router, nullptr)) co_await r->shutdown();
  };
  core::block_on(runtime.executor(), stop(state), std::chrono::seconds(60));
  return reports.report.value_or(Report{});
}

TEST(PageProgram, SharesAFolderAnswersTheDirectSnapshotAndKeepsTheTab) {
  ::setenv("LANGUAGE", "en", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  register_resources();
  core::Runtime rt(2);
  auto relay = relay::testing::TestRelay::start(rt.executor());
  TempDir data, folders, config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const auto picked = folders.path() / "Holiday pictures";
  std::filesystem::create_directories(picked);
  testing::write_text(picked / "beach.txt", "sand");
  registry::Home::open(data.path()).update([&](registry::Registry& r) {
    r.relays = {relay.url.text};
  });

  auto first = run_program(data.path(), relay, picked);
  ASSERT_FALSE(first.page.is_null()) << "the page never reported";
  SCOPED_TRACE(first.page.dump());
  EXPECT_EQ(first.page["violations"], shell::Json::array()) << "no policy violation";
  EXPECT_EQ(first.page["errors"], shell::Json::array()) << "no script error";
  EXPECT_EQ(first.page["errorLine"], "");
  EXPECT_TRUE(first.page["online"].get<bool>()) << "the node is up through the relay";
  EXPECT_EQ(first.page["background"], "rgb(245, 239, 224)") << "the style sheet applies";
  EXPECT_TRUE(first.page["font"].get<bool>());
  EXPECT_TRUE(first.page["shared"].get<bool>())
      << "a folder shared through the page is in the next snapshot";
  auto shares = registry::Home::open(data.path()).load().shares;
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].name, "Holiday pictures");
  EXPECT_EQ(shares[0].path, std::filesystem::canonical(picked));
  // The page's text is the direct call's, key order included.
  EXPECT_EQ(first.page["snapshot"].get<std::string>(), first.direct);
  EXPECT_LT(first.direct.find("\"host\""), first.direct.find("\"autostart\"")) << first.direct;

  // The program starts again on the same data folder: the chosen tab is shown.
  auto again = run_program(data.path(), relay, picked);
  ASSERT_FALSE(again.page.is_null()) << "the page never reported after the restart";
  EXPECT_EQ(again.page["selected"], "tab-messages") << again.page.dump();
  EXPECT_EQ(again.page["violations"], shell::Json::array());
  EXPECT_EQ(again.page["errors"], shell::Json::array());
  EXPECT_EQ(again.page["snapshot"].get<std::string>(), again.direct);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace lumora::desktop

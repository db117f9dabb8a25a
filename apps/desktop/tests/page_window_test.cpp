// The embedded page in the real window: WebKitGTK with the program's own policy, assets and
// window configuration, against stand-in commands that answer from the page's fixtures. The
// probe runs in the page once it has loaded and reports what the page could do.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app.hpp"
#include "core/json.hpp"
#include "desktop_testing.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Opens the window twice on one data folder and compares what the page reports with fixed values.
// run_window builds the app around a Backend, whose commands answer from the fixtures, and injects
// the probe after the page load. The probe clicks through the page and sends its findings with the
// report command, which wakes the driver thread to end the event loop. The Backend holds what the
// command handlers and the test share, so it must outlive the app.
shell::Json fixture(const std::string& name) {
  std::ifstream in(std::string(LUMORA_UI_FIXTURES) + "/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return shell::Json::parse(text.str());
}

// The stand-in back end: the fixture's state, with the folders the page adds.
struct Backend {
  // Guards snapshot, chat, langs and report. The picked folder is read without it and so must be
  // set before the window runs.
  std::mutex mu;
  std::condition_variable cv;
  shell::Json snapshot = fixture("snapshot.home");
  shell::Json chat = fixture("chat_list.home");
  std::vector<std::string> langs;
  std::optional<shell::Json> report;
  std::filesystem::path picked;

  shell::Commands commands() {
    shell::Commands c;
    c.sync("snapshot", [this](shell::App&, const shell::Json&) {
      std::lock_guard lock(mu);
      return snapshot;
    });
    c.sync("set_lang", [this](shell::App&, const shell::Json& args) {
      std::lock_guard lock(mu);
      langs.push_back(args.at("lang").get<std::string>());
      return shell::Json();
    });
    c.sync("chat_list", [this](shell::App&, const shell::Json& args) {
      std::lock_guard lock(mu);
      // Answers null when the page already holds this revision, and the whole list otherwise.
      return args.at("rev") == chat.at("rev") ? shell::Json() : chat;
    });
    c.sync("chat_read", [](shell::App&, const shell::Json&) { return shell::Json(); });
    c.sync("family_refresh", [](shell::App&, const shell::Json&) { return shell::Json(); });
    c.sync("plugin:dialog|open",
           [this](shell::App&, const shell::Json&) { return shell::Json(picked.string()); });
    c.sync("add_zadud", [this](shell::App&, const shell::Json& args) {
      std::lock_guard lock(mu);
      auto path = std::filesystem::path(args.at("path").get<std::string>());
      // Only the stored snapshot changes and the answer is null, so the page sees the new share
      // when it asks for a snapshot again. The name is the last part of the path, which is the
      // heading the probe looks for.
      snapshot["shares"].push_back({{"id", "NewShare1"},
                                    {"name", path.filename().string()},
                                    {"path", path.string()},
                                    {"family", false},
                                    {"groups", shell::Json::array()},
                                    {"invites", shell::Json::array()}});
      return shell::Json();
    });
    c.sync("report", [this](shell::App&, const shell::Json& args) {
      std::lock_guard lock(mu);
      // Stored before the notify and under the lock, so the waiting thread finds it when it wakes.
      report = args;
      cv.notify_all();
      return shell::Json();
    });
    return c;
  }

  std::optional<shell::Json> wait_report(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    // The predicate covers a report that came before the wait began, and wake-ups without one.
    // After the limit the result is empty.
    cv.wait_for(lock, limit, [&] { return report.has_value(); });
    return report;
  }
};

// Runs in the page after its load: what a person would see, and what the page's code needs
// of this WebKit.
constexpr const char* probe = R"JS(
(async () => {
  const r = {violations: []};
  document.addEventListener('securitypolicyviolation', e => r.violations.push(e.violatedDirective + ' ' + e.blockedURI));
  const until = async (f, ms = 20000) => {
    for (const t0 = Date.now(); Date.now() - t0 < ms; await new Promise(ok => setTimeout(ok, 50))) {
      try { const v = f(); if (v) return v; } catch (e) {}
    }
    return null;
  };
  const button = text => [...document.querySelectorAll('button')].find(b => b.textContent.trim() === text);
  r.languages = [...navigator.languages];
  r.lang = document.documentElement.lang;
  r.online = !!(await until(() => document.querySelector('.badge.status[data-state=online]')));
  r.selected = document.querySelector('.tabs [aria-selected=true]')?.id ?? null;
  r.segmenter = [...new Intl.Segmenter(undefined, {granularity: 'grapheme'}).segment('\u{1F1EB}\u{1F1F7}\u{1F1EA}\u{1F1F8}\u{1F1EC}\u{1F1E7}')].length;
  r.pictographic = /^\p{Extended_Pictographic}\p{Emoji_Component}$/u.test('\u{1F44D}\u{1F3FD}');
  r.oklch = CSS.supports('color', 'oklch(0.62 0.13 200)');
  r.background = getComputedStyle(document.body).backgroundColor;
  await document.fonts.ready;
  r.font = document.fonts.check('16px "Nunito Variable"');
  const picture = document.querySelector('.header-picture.day');
  await until(() => picture.complete);
  r.picture = picture.naturalWidth + 'x' + picture.naturalHeight;
  r.emoji = (await (await fetch('/emojibase/fr/data.json')).json()).length;
  r.relative = new Intl.RelativeTimeFormat('fr', {style: 'short'}).format(-3, 'hour');
  r.number = new Intl.NumberFormat().format(12345.67);
  if (r.selected !== 'tab-messages') {
    document.querySelector('#tab-personal').click();
    button(document.documentElement.lang === 'fr' ? 'Choisir un dossier' : 'Choose a folder').click();
    r.shared = !!(await until(() => [...document.querySelectorAll('h3')].find(h => h.textContent === 'Shared folder')));
    document.querySelector('#tab-messages').click();
  }
  const avatar = await until(() => document.querySelector('.avatar'));
  r.avatar = avatar ? getComputedStyle(avatar).backgroundColor : null;
  r.errorLine = document.querySelector('.error-line')?.textContent ?? '';
  await lumora.invoke('report', r);
})();
)JS";

// Returns the probe's report, or null if none came in time. Each call builds its own runtime and
// app, so only the data folder and the Backend passed in carry anything over.
shell::Json run_window(const std::filesystem::path& data, Backend& backend) {
  core::Runtime runtime(2);
  auto cfg = shell_config(data);
  std::atomic<bool> probed{false};
  shell::Builder b;
  b.plugin(shell::OpenerPlugin{{std::string(whatsapp_host)}})
      .runtime(runtime.executor())
      .on_page_load([&probed](shell::Window& w, shell::PageLoad load) {
        on_page_load(w, load);
        // A page can finish loading more than once; the exchange lets the probe run only for the
        // first, so its clicks and its report are not repeated.
        if (load == shell::PageLoad::finished && !probed.exchange(true)) w.eval(probe);
      })
      .invoke_handler(backend.commands());
  auto app = b.build(cfg);
  // Started before app.run(), which holds this thread until the exit. The exit comes with or
  // without a report, so a silent page fails the test instead of hanging it.
  std::thread driver([&] {
    // The probe has four waits of up to 20 s each, 80 s together, so it can still report what it
    // missed when all of them run out.
    backend.wait_report(90s);
    app.exit(0);
  });
  app.run();
  driver.join();
  return backend.report.value_or(shell::Json());
}

// The first run starts on an empty data folder, shares a folder and ends on the messages tab. The
// second gets a fresh Backend, so a tab that is still chosen can only come from the data folder.
TEST(PageWindow, LoadsSharesAFolderAndKeepsTheTabAcrossARestart) {
  // The page follows the desktop's languages only because the shell hands them to WebKit.
  ::setenv("LANGUAGE", "fr_FR:es", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  register_resources();
  TempDir data;
  TempDir folders;
  std::filesystem::create_directories(folders.path() / "Shared folder");

  Backend first;
  // Stands for the person's choice in the folder dialog. The second run needs none, as the probe
  // skips the sharing when the messages tab is already selected.
  first.picked = folders.path() / "Shared folder";
  auto r = run_window(data.path(), first);
  // Stops here on null, since the checks below read fields of the report.
  ASSERT_FALSE(r.is_null()) << "the page never reported";
  SCOPED_TRACE(r.dump());
  EXPECT_EQ(r["violations"], shell::Json::array()) << "no policy violation";
  EXPECT_EQ(r["errorLine"], "");
  EXPECT_TRUE(r["online"].get<bool>()) << "the first snapshot is shown";
  EXPECT_EQ(r["languages"].at(0), "fr-FR") << "the desktop's first language reaches the page";
  EXPECT_EQ(r["lang"], "fr");
  // The page must send its language exactly once; a repeated set_lang would add a second entry.
  EXPECT_EQ(first.langs, std::vector<std::string>{"fr"});
  // The text is six regional indicators, which pair up into three flags.
  EXPECT_EQ(r["segmenter"], 3) << "three flags are three grapheme clusters";
  EXPECT_TRUE(r["pictographic"].get<bool>());
  EXPECT_TRUE(r["oklch"].get<bool>());
  EXPECT_EQ(r["background"], "rgb(245, 239, 224)") << "the style sheet applies";
  EXPECT_TRUE(r["font"].get<bool>()) << "the typeface loads from the page's origin";
  // The picture's natural size, which does not depend on the layout or the window's size.
  EXPECT_EQ(r["picture"], "1400x536");
  EXPECT_EQ(r["emoji"], 1958);
  EXPECT_EQ(r["relative"], "il y a 3\u00a0h");
  // The probe names no locale here, so the French separators also show that the default locale
  // follows the desktop. The line above asks for French by name.
  EXPECT_EQ(r["number"], "12\u202f345,67");
  EXPECT_TRUE(r["shared"].get<bool>())
      << "a folder shared through the page is in the next snapshot";
  // The computed colour keeps its oklch form, unlike the page background, which is reported as
  // rgb.
  EXPECT_NE(r["avatar"].get<std::string>().find("oklch"), std::string::npos) << r["avatar"];

  // The program starts again on the same data folder: the chosen tab is shown.
  Backend second;
  auto again = run_window(data.path(), second);
  ASSERT_FALSE(again.is_null()) << "the page never reported after the restart";
  // The probe notes the selected tab before it clicks anything, so this is the tab the page opened
  // with.
  EXPECT_EQ(again["selected"], "tab-messages") << again.dump();
  EXPECT_EQ(again["violations"], shell::Json::array());
}

}  // namespace
}  // namespace lumora::desktop

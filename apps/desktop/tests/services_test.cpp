// The desktop services behind the shell's plug-ins, against real stand-ins: a notification
// server on the session bus, an autostart folder, a recording xdg-open.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app.hpp"
#include "desktop_testing.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// A shell with the program's plug-ins and no window.
shell::App headless_shell(const std::filesystem::path& dir) {
  auto cfg = shell_config(dir);
  // Dropping the windows keeps the rest of the program's own configuration in use.
  cfg.windows.clear();
  shell::Builder b;
  b.plugin(shell::DialogPlugin{})
      .plugin(shell::OpenerPlugin{{std::string(whatsapp_host)}})
      .plugin(shell::NotificationPlugin{})
      .plugin(shell::AutostartPlugin{});
  return b.build(cfg);
}

TEST(Notify, ReachesTheServerWithTheTitleAndAnEscapedBody) {
  // The server has to be on the bus before the notification is sent.
  testing::NotificationServer server;
  TempDir dir;
  auto app = headless_shell(dir.path());
  notify(app, "Tom & <b>Jerry</b> opened “x”");
  // Sending does not wait for delivery, so the test waits for the note to arrive.
  auto notes = server.wait_for(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].summary, "Lumora Zadud");
  // The characters & < > become entities because notification servers may read the body as markup.
  // The curly quotes pass through unchanged.
  EXPECT_EQ(notes[0].body, "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt; opened “x”");
  EXPECT_EQ(notes[0].app, "Lumora Zadud");
}

// The caller must never wait for the bus: with no server, or one that never answers.
TEST(Notify, NeverBlocksItsCaller) {
  for (bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "a server that never answers" : "no server at all");
    std::optional<testing::NotificationServer> server;
    // Left empty, the optional means no server at all; false starts one that takes calls without
    // answering.
    if (hung) server.emplace(false);
    TempDir dir;
    auto app = headless_shell(dir.path());
    core::Runtime runtime(2);
    auto started = std::chrono::steady_clock::now();
    // The calls run inside a coroutine, where a blocking wait would hold up a runtime thread. A
    // hundred calls share the 2 s limit, so even 20 ms of waiting in each would fail the test.
    core::block_on(runtime.executor(), [&]() -> core::Task<void> {
      for (int i = 0; i < 100; ++i) notify(app, "body " + std::to_string(i));
      co_return;
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST(Autostart, EnableQueryDisable) {
  // A configuration folder of its own keeps the test away from the real autostart entries of
  // whoever runs it.
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  TempDir dir;
  auto app = headless_shell(dir.path());
  auto file = config.path() / "autostart" / "Lumora Zadud.desktop";
  EXPECT_FALSE(app.autostart_enabled());
  app.enable_autostart();
  EXPECT_TRUE(app.autostart_enabled());
  auto text = testing::read_text(file);
  // The shell lives in the test process, so the entry must name the test binary itself.
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The newlines on both sides make this match a whole line, with the path in quotes so that a
  // space in it would not split the command.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Lumora Zadud\n"), std::string::npos) << text;
  if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
    testing::Child v({"/usr/bin/desktop-file-validate", file.string()});
    EXPECT_EQ(v.wait(), 0) << v.stderr_text();
  }
  app.enable_autostart();  // again: still one entry
  EXPECT_TRUE(app.autostart_enabled());
  app.disable_autostart();
  EXPECT_FALSE(app.autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(file));
  app.disable_autostart();  // disabling twice is fine
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Opener, BackEndOpensUrlsAndPathsWithoutAShell) {
  TempDir bin, dir;
  auto record = dir.path() / "opened";
  testing::write_text(bin.path() / "xdg-open",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"" +
                          record.string() + "\"\n");
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  auto app = headless_shell(dir.path());

  struct Case {
    const char* label;
    std::function<void()> open;
    std::optional<std::string> recorded;  // nothing: refused
  };
  const Case cases[] = {
      {"A URL reaches the browser as one argument",
       [&] { app.open_url("https://example.org/a b;$(touch x)"); },
       "[https://example.org/a b;$(touch x)]\n"},
      {"A path with shell characters stays one argument",
       [&] { app.open_path("/tmp/it's a \"file\"; rm -rf ~"); },
       "[/tmp/it's a \"file\"; rm -rf ~]\n"},
      {"A relative path is refused", [&] { app.open_path("-v"); }, std::nullopt},
      {"Another scheme is refused", [&] { app.open_url("file:///etc/passwd"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(record);
    if (c.recorded) {
      c.open();
      // The opener may return before the launched script has written, hence the polling.
      EXPECT_TRUE(eventually([&] { return testing::read_text(record) == *c.recorded; }, 5s))
          << testing::read_text(record);
    } else {
      EXPECT_THROW(c.open(), core::Error);
      // Gives a program started by mistake time to leave its record before its absence is checked.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(std::filesystem::exists(record));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

}  // namespace
}  // namespace lumora::desktop

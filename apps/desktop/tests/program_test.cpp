// The program itself, started as users start it: its stops, its data folder, its window and
// its tray, on a private X server and session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_testing.hpp"

namespace lumora::testing {
namespace {

const std::string menu_path = "/org/ayatana/NotificationItem/main/Menu";
const std::string item_path = "/org/ayatana/NotificationItem/main";

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// True when a user with no rights of its own may execute `program`.
bool others_can_run(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  for (auto p = program.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

TEST(Program, StopsWithStatus101AndItsText) {
  TempDir dir;
  struct Case {
    const char* label;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<uid_t> uid;
    const char* text;
  };
  std::vector<Case> cases = {
      {"LUMORA_HOME empty cannot be given its mode",
       {{"LUMORA_HOME", ""}},
       std::nullopt,
       "dossier de données inaccessible: "},
      {"No display fails the build of the shell",
       {{"LUMORA_HOME", (dir.path() / "d").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt}},
       std::nullopt,
       "échec du lancement de Lumora Zadud: no display"},
  };
  // A user without a passwd entry and without HOME has no home folder at all. That user
  // must be able to reach the program: a checkout inside a private folder cannot be run so.
  if (::geteuid() == 0 && others_can_run(LUMORA_ZADUD)) {
    cases.push_back({"No home folder",
                     {{"LUMORA_HOME", std::nullopt}, {"HOME", std::nullopt}},
                     54321,
                     "dossier personnel introuvable"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Child child({LUMORA_ZADUD}, c.env, c.uid);
    EXPECT_EQ(child.wait(), 101);
    EXPECT_NE(child.stderr_text().find(c.text), std::string::npos) << child.stderr_text();
  }
}

TEST(Program, DataFolderGetsMode0700) {
  TempDir dir;
  auto existing = dir.path() / "existing";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  for (auto folder : {existing, dir.path() / "new" / "nested"}) {
    SCOPED_TRACE(folder.string());
    // Without a display the program stops after it has opened the data folder.
    Child child({LUMORA_ZADUD}, {{"LUMORA_HOME", folder.string()}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(child.wait(), 101);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_TRUE(std::filesystem::exists(folder / "registry.json"));
  }
}

TEST(Program, WindowAndTrayLifecycle) {
  TempDir dir;
  TrayHost host;
  Child child({LUMORA_ZADUD}, {{"LUMORA_HOME", dir.path().string()}});
  std::vector<unsigned long> windows;
  ASSERT_TRUE(eventually(
      [&] {
        windows = x11::find("Lumora Zadud", child.pid());
        return !windows.empty() && x11::mapped(windows[0]);
      },
      60s))
      << child.stderr_text();
  auto window = windows[0];
  // The page has painted something: not one flat colour.
  EXPECT_TRUE(eventually([&] { return x11::colours(window) > 2; }, 20s));

  auto item = host.item();
  ASSERT_TRUE(item);
  // The icon starts with the product name; the watch loop then shows its counts (a fresh
  // data folder has no invitation).
  EXPECT_TRUE(eventually([&] {
    return host.title(*item, item_path) == "Lumora Zadud: 0 active invitations";
  })) << host.title(*item, item_path);
  auto menu = host.menu(*item, menu_path);
  ASSERT_TRUE(menu.count("Open Lumora Zadud")) << menu.size();
  ASSERT_TRUE(menu.count("Quit (stops sharing)"));

  x11::request_close(window);
  EXPECT_TRUE(eventually([&] { return !x11::mapped(window); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(child.alive()) << "closing the window must not end the program";

  host.click(*item, menu_path, menu["Open Lumora Zadud"]);
  EXPECT_TRUE(eventually([&] { return x11::mapped(window); }));
  EXPECT_EQ(x11::find("Lumora Zadud", child.pid()).size(), 1u) << "the same window comes back";

  host.click(*item, menu_path, menu["Quit (stops sharing)"]);
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

TEST(Program, RunsWithoutATrayHost) {
  TempDir dir;
  Child child({LUMORA_ZADUD}, {{"LUMORA_HOME", dir.path().string()}});
  ASSERT_TRUE(eventually(
      [&] {
        auto w = x11::find("Lumora Zadud", child.pid());
        return !w.empty() && x11::mapped(w[0]);
      },
      60s))
      << child.stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(child.alive()) << child.stderr_text();
}

TEST(Program, WebsiteDataIsKeptInTheDataFolder) {
  TempDir dir;
  // The web view keeps its website data inside the data folder.
  {
    Child child({LUMORA_ZADUD}, {{"LUMORA_HOME", dir.path().string()}});
    ASSERT_TRUE(eventually(
        [&] {
          auto w = x11::find("Lumora Zadud", child.pid());
          return !w.empty() && x11::mapped(w[0]);
        },
        60s));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "webview"));
}

}  // namespace
}  // namespace lumora::testing

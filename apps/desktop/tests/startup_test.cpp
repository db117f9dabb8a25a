// Start-up steps that read the data folder: the instance repair, the totals and the recent
// transfers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app.hpp"
#include "desktop_testing.hpp"

namespace lumora::desktop {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The address a repair puts in as both the web app and the only relay.
const std::string repaired = "https://zadud.lumora.net";

// Goes through the registry's own writer, so the cases start from text in the program's own
// format.
std::string registry_with(const std::vector<std::string>& relays, const std::string& webapp) {
  registry::Registry r;
  r.relays = relays;
  r.webapp = webapp;
  // A STUN server that no repair would choose: it must be gone after a repair and still be there
  // when the file is left alone.
  r.stun = {"stun:custom.example:3478"};
  return r.to_text();
}

TEST(RepairInstance, Table) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nothing: no registry.json
    bool repaired;
  };
  // An instance needs both a relay and a web app that is not one of the built-in origins. A custom
  // web app without a relay is therefore repaired, and so is a relay paired with either built-in
  // origin.
  const Case cases[] = {
      {"A missing registry names no instance and is written", std::nullopt, true},
      {"No relay with a custom web app is still no instance",
       registry_with({}, "https://custom.example"), true},
      {"One relay and a custom web app name an instance",
       registry_with({"https://relay.example"}, "https://custom.example"), false},
      {"Relays with the older built-in origin are repaired",
       registry_with({"https://relay.example"}, "https://zadud-app.lumora.io"), true},
      {"Relays with the built-in origin are repaired",
       registry_with({"https://relay.example"}, "https://zadud.lumora.io"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.file) write_text(dir.path() / "registry.json", *c.file);
    auto home = registry::Home::open(dir.path());
    repair_instance(home);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "registry.json"));
    // Loads from the folder again, so the checks see what was saved and not a value held in
    // memory.
    auto r = home.load();
    if (c.repaired) {
      EXPECT_EQ(r.webapp, repaired);
      EXPECT_EQ(r.relays, std::vector<std::string>{repaired});
      EXPECT_EQ(r.stun, std::vector<std::string>{"stun:zadud.lumora.net:3478"});
    } else {
      // Comparing the full text also shows that the custom relay, web app and STUN server
      // survived.
      EXPECT_EQ(read_text(dir.path() / "registry.json"), *c.file);
    }
  }
}

TEST(RepairInstance, InvalidRegistryIsLeftUntouched) {
  TempDir dir;
  // The stray comma makes this invalid JSON. A missing registry is replaced, but one that cannot
  // be parsed keeps its text, so a damaged file is not overwritten with defaults.
  const std::string bad = "{\"relays\": [,]}";
  write_text(dir.path() / "registry.json", bad);
  repair_instance(registry::Home::open(dir.path()));
  EXPECT_EQ(read_text(dir.path() / "registry.json"), bad);
}

TEST(RepairInstance, FailedSaveIsReportedAndStartGoesOn) {
  TempDir dir;
  // A folder in the temporary file's place makes the save fail.
  std::filesystem::create_directory(dir.path() / "registry.json.tmp");
  // The inner folder keeps the outer one from being empty, since an empty folder could simply be
  // removed to make room for the temporary file.
  std::filesystem::create_directory(dir.path() / "registry.json.tmp" / "x");
  ::testing::internal::CaptureStderr();
  // An exception escaping from here would fail the test: the failure may only be reported on
  // stderr.
  repair_instance(registry::Home::open(dir.path()));
  auto err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 is a prefix test, which leaves the wording of the cause
  // free.
  EXPECT_EQ(err.rfind("passage à zadud.lumora.net : ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "registry.json"));
}

TEST(Stats, Table) {
  struct Case {
    const char* label;
    std::string text;
    std::uint64_t files, bytes;
  };
  // The text is split at white space and only the first two pieces count, as files and then bytes.
  // Each piece is read on its own, so a bad one gives 0 without spoiling the other: "12a 9" gives
  // 0 and 9. A number past 64 bits is a bad piece too, not a wrapped or clamped value.
  const Case cases[] = {
      {"A lone number is the files", "12", 12, 0},
      {"A word counts 0 while the second piece is read", "many 5", 0, 5},
      {"A leading plus is accepted", "+3 +4", 3, 4},
      {"A minus sign counts 0", "-1 7", 0, 7},
      {"2^64 does not wrap", "18446744073709551616 2", 0, 2},
      {"The largest value is kept", "18446744073709551615 1", 18446744073709551615ull, 1},
      {"A lone plus counts 0", "+ 5", 0, 5},
      {"Two plus signs count 0", "++1 5", 0, 5},
      {"Runs of white space split", "  1\n\t 2 3 4", 1, 2},
      {"Empty text is zero", "", 0, 0},
      {"Digits then a letter count 0", "12a 9", 0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [files, bytes] = parse_stats(c.text);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(Stats, FileThatIsNotUtf8CountsAsEmpty) {
  TempDir dir;
  // The first two pieces would parse as 4 and 5, but one invalid byte anywhere makes the whole
  // file count as empty.
  write_text(dir.path() / "stats", "4 5 \xff");
  EXPECT_EQ(read_stats(dir.path()), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  write_text(dir.path() / "stats", "4 5\n");
  EXPECT_EQ(read_stats(dir.path()), std::make_pair(std::uint64_t{4}, std::uint64_t{5}));
  EXPECT_EQ(read_stats(dir.path() / "missing"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(Recent, ThirtyEntriesAreKeptWhole) {
  TempDir dir;
  auto list = core::json::Ordered::array();
  for (int i = 0; i < 30; ++i) {
    activity::Sent s{"guest " + std::to_string(i),         "Photos",
                     "a/" + std::to_string(i) + ".jpg",    static_cast<std::uint64_t>(100 + i),
                     static_cast<std::uint64_t>(1000 - i), i % 2 == 0};
    list.push_back(s.to_json());
  }
  write_text(dir.path() / "recent.json", core::json::dump(list));
  auto recent = read_recent(dir.path());
  ASSERT_EQ(recent.size(), 30u);
  auto a = activity::Activity::create();
  // Passing the list through the activity object shows that its own limit is not below 30 and that
  // it keeps the order of the file.
  a->set_recent(recent);
  auto shown = a->recent();
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown.front().invite, "guest 0");
  EXPECT_EQ(shown.back().invite, "guest 29");
}

TEST(Recent, MalformedFilesGiveAnEmptyList) {
  // In turn: text that is not JSON, an object where a list is expected, an entry without its
  // family field, and a negative size.
  const char* cases[] = {
      "not json",
      "{\"invite\":\"a\"}",
      "[{\"invite\":\"a\",\"zadud\":\"b\",\"path\":\"c\",\"size\":1,\"at\":2}]",
      "[{\"invite\":\"a\",\"zadud\":\"b\",\"path\":\"c\",\"size\":-1,\"at\":2,\"family\":false}]",
  };
  for (const auto* text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_text(dir.path() / "recent.json", text);
    EXPECT_TRUE(read_recent(dir.path()).empty());
  }
  // A missing file gives the same empty list as a malformed one.
  TempDir none;
  EXPECT_TRUE(read_recent(none.path()).empty());
}

TEST(DataFolder, EnvironmentThenHome) {
  ::setenv("LUMORA_HOME", "/somewhere/else", 1);
  EXPECT_EQ(data_folder(), std::filesystem::path("/somewhere/else"));
  ::setenv("LUMORA_HOME", "", 1);
  // A variable that is set but empty still wins over HOME; only an unset one falls back to the
  // folder under HOME.
  EXPECT_EQ(data_folder(), std::filesystem::path(""));
  ::unsetenv("LUMORA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(data_folder(), std::filesystem::path("/home/someone/.lumora-share"));
}

TEST(StatusJson, Variants) {
  // Comparing the dumped text fixes the order of the keys too, and shows that starting has no
  // detail key at all.
  EXPECT_EQ(core::json::dump(status_json(status::Starting{})), R"({"state":"starting"})");
  EXPECT_EQ(core::json::dump(status_json(status::Online{"0a1b2c3d4e"})),
            R"({"state":"online","detail":"0a1b2c3d4e"})");
  EXPECT_EQ(core::json::dump(status_json(status::Offline{"no relay"})),
            R"({"state":"offline","detail":"no relay"})");
  EXPECT_EQ(core::json::dump(status_json(status::Error{"bad"})),
            R"({"state":"error","detail":"bad"})");
}

}  // namespace
}  // namespace lumora::desktop

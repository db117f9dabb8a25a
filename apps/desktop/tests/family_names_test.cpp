// The destination rules of downloads: a member's or share's name as one folder name, and a
// path of a member's index as a relative path that stays inside its folder.
#include <gtest/gtest.h>

#include "family_client.hpp"

using namespace lumora;

namespace {

// Two tables of inputs and expected results pin down family::safe_name and family::safe_rel. The
// first expects a repair: each name gives one folder name, with _ when nothing else is left. The
// second expects a verdict: a path is either refused or handed back unchanged, never mended. A new
// rule needs only a new row.
TEST(SafeName, OneFolderNameOfAnyName) {
  struct Case {
    const char* label;
    std::string name;
    std::string expected;
  };
  // The last rows fix an order: blanks are trimmed before dots, and not again afterwards, so ". x
  // ." ends as " x ". The split literals keep a hex escape from taking the next letter as another
  // digit.
  const Case cases[] = {
      {"a separator must not make a second folder", "A/B", "A_B"},
      {"dots at both ends must not hide the folder or name its parent", ".Pics.", "Pics"},
      {"a name of dots must not name the folder itself or its parent", "..", "_"},
      {"a name of blanks must not be empty", "   ", "_"},
      {"an empty name must not be empty", "", "_"},
      {"reserved characters are replaced, then the dot is trimmed", "a:b.", "a_b"},
      {"every reserved character is replaced", "\\:*?\"<>|", "________"},
      {"a control character must not reach a file name",
       "a\tb\x7f"
       "c",
       "a_b_c"},
      {"a C1 control character must not reach a file name",
       "a\xc2\x85"
       "b",
       "a_b"},
      {"Unicode blanks at the ends are trimmed", "\xc2\xa0Marie\xe3\x80\x80", "Marie"},
      {"blanks uncovered by the dot trim stay", ". x .", " x "},
      {"other characters stay", "Crème brûlée", "Crème brûlée"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(family::safe_name(c.name), c.expected);
  }
}

TEST(SafeRel, RefusesWhatCouldLeaveTheFolder) {
  struct Case {
    const char* label;
    std::string path;
    // Holds nullopt where the path must be refused.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a plain path is kept as it is", "a/b/c.txt", "a/b/c.txt"},
      {"a leading .. must not climb out", "../x", std::nullopt},
      {"a .. inside must not climb out", "a/../../x", std::nullopt},
      {"a . part is refused, not repaired", "a/./x", std::nullopt},
      {"a doubled slash is refused", "a//b", std::nullopt},
      {"a leading slash must not make an absolute path", "/etc/passwd", std::nullopt},
      {"a trailing slash is refused", "a/", std::nullopt},
      {"the empty path is refused", "", std::nullopt},
      {"a colon is refused", "a:b", std::nullopt},
      {"a backslash is refused", "a\\b", std::nullopt},
      {"a control character is refused", "a\nb", std::nullopt},
      {"a C1 control character is refused",
       "a\xc2\x9b"
       "b",
       std::nullopt},
      {"dots inside a name are fine", "...x/y..", "...x/y.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = family::safe_rel(c.path);
    // Ends the test on a mismatch, because *c.expected may be read below only if it holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Compares the stored text; comparing two paths goes by components, where a//b equals a/b.
      EXPECT_EQ(got->native(), *c.expected);
    }
  }
}

}  // namespace

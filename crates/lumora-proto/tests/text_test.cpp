/*
 * Pins the text form that requests and responses take in messages and logs. Each test builds a
 * value, passes it to to_text and compares the entire string, and some also check that fmt::format
 * yields the same. The expected strings are exact, so a changed field name, order or separator
 * fails here. Two rules go beyond layout: quoted text is escaped, and the secret of a Hello is
 * left out.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "proto.hpp"

using namespace lumora;
using namespace lumora::proto;

namespace {

Bytes32 filled(std::uint8_t b) {
  Bytes32 a{};
  a.fill(b);
  return a;
}

// The expected form of a 32-byte hash: decimal numbers, not hex, so 255 gives "[255, 255, ...]"
// with 32 items.
std::string list32(std::uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? ", " : "") + std::to_string(b);
  return s + "]";
}

}  // namespace

TEST(Text, EveryResponseVariant) {
  Entry e{"a/b.txt", false, {5, 6}};
  const std::string entry =
      R"(Entry { name: "a/b.txt", is_dir: false, version: Version { size: 5, mtime_ns: 6 } })";
  struct Case {
    Response r;
    std::string text;
  };
  // A variant without fields prints as its bare name, an empty list as [], and a nested entry in
  // the same full form as one standing alone.
  const Case cases[] = {
      {{Response::Welcome{"Photos", true, false}},
       R"(Welcome { zadud: "Photos", browse: true, download: false })"},
      {{Response::Entries{{e, e}}}, "Entries([" + entry + ", " + entry + "])"},
      {{Response::Entries{}}, "Entries([])"},
      {{Response::Entry{e}}, "Entry(" + entry + ")"},
      {{Response::Data{5}}, "Data { len: 5 }"},
      {{Response::Error{"not found"}}, R"(Error("not found"))"},
      {{Response::Answer{"v=0\r\n"}}, R"(Answer { sdp: "v=0\r\n" })"},
      {{Response::Found{{e}, true}}, "Found { entries: [" + entry + "], complete: true }"},
      {{Response::Shares{{{"abc", "Music"}}}},
       R"(Shares([ZadudInfo { id: "abc", name: "Music" }]))"},
      {{Response::Unchanged{}}, "Unchanged"},
      {{Response::IndexData{filled(7), 10, false}},
       "IndexData { hash: " + list32(7) + ", len: 10, complete: false }"},
      {{Response::Received{}}, "Received"},
      {{Response::Blob{filled(255), 3, {"g1", "g2"}}},
       "Blob { hash: " + list32(255) + R"(, size: 3, groups: ["g1", "g2"] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.r), c.text);
    EXPECT_EQ(fmt::format("unexpected response: {}", c.r), "unexpected response: " + c.text);
  }
}

// A peer's text must not be able to end the quotes or forge a new line in a log.
TEST(Text, QuotedTextsAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b[31m del\x7f", R"("esc\u{1b}[31m del\u{7f}")"},
      {"c1 \xc2\x85 next", R"("c1 \u{85} next")"},
      {"été 日本 😀", R"("été 日本 😀")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(to_text(Response{Response::Error{c.in}}), "Error(" + c.out + ")");
  }
}

TEST(Text, RequestFormNeverShowsTheSecret) {
  Bytes32 secret = filled(0xab);
  Request hello{Request::Hello{{1, 2, 3, 4, 5, 6, 7, 8}, secret}};
  std::string text = to_text(hello);
  EXPECT_EQ(text, "Hello { invite: [1, 2, 3, 4, 5, 6, 7, 8], .. }");
  // 171 is 0xab in decimal, the form in which byte arrays print, so a leaked secret would show up
  // as this number.
  EXPECT_EQ(text.find("171"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", hello), text);

  EXPECT_EQ(
      to_text(Request{Request::Read{"f", 2, 10, {1, 2}}}),
      R"(Read { path: "f", offset: 2, max: Some(10), version: Version { size: 1, mtime_ns: 2 } })");
  EXPECT_EQ(to_text(Request{Request::Index{"z", std::nullopt}}),
            R"(Index { zadud: "z", known: None })");
  EXPECT_EQ(to_text(Request{Request::FamilyShares{}}), "FamilyShares");
  // The name appears twice because the variant Chat wraps a struct that is also printed with its
  // name.
  EXPECT_EQ(to_text(Request{Request::Chat{{1, "g", true, "hi", 2}}}),
            R"(Chat(Chat { id: 1, group: "g", direct: true, text: "hi", at: 2 }))");
}

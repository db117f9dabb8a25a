// How a family request path names its share, and which texts may stand for a share id.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "family.hpp"

namespace lumora::family {
namespace {

using proto::Request;

// A text without a slash is all share id, so "abc" and "abc/" cut to the same two halves. The
// slash itself lands in neither half, and cut hands back an empty share id without complaint:
// judging the id is left to is_zadud_id.
TEST(FamilySplit, CutAtTheFirstSlash) {
  struct Case {
    const char* label;
    std::string text, first, rest;
  };
  const Case cases[] = {
      {"share id alone", "abc", "abc", ""},
      {"share id and a path", "abc/x/y.txt", "abc", "x/y.txt"},
      {"a slash at the end", "abc/", "abc", ""},
      {"an empty share id", "/x", "", "x"},
      {"empty", "", "", ""},
      {"further slashes stay in the rest", "a//b/", "a", "/b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [first, rest] = cut(c.text);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(rest, c.rest);
  }
}

// A request that splits comes back as its share id and the same kind of request with the id taken
// off the front of its path. Index and Blob give nullopt although they too hold "S1": carrying a
// share id is not enough to be split.
TEST(FamilySplit, FileRequestsKeepEverythingButThePath) {
  proto::Version v{10, 20};
  struct Case {
    const char* label;
    Request in;
    std::optional<std::pair<std::string, Request>> out;
  };
  const Case cases[] = {
      {"list", {Request::List{"S1/docs"}}, std::pair{"S1", Request{Request::List{"docs"}}}},
      {"stat", {Request::Stat{"S1"}}, std::pair{"S1", Request{Request::Stat{""}}}},
      {"read keeps offset, length and version",
       {Request::Read{"S1/a/b", 7, 9, v}},
       std::pair{"S1", Request{Request::Read{"a/b", 7, 9, v}}}},
      {"search splits its folder and keeps the query",
       {Request::Search{"S1/docs", "Wörd"}},
       std::pair{"S1", Request{Request::Search{"docs", "Wörd"}}}},
      {"hello", {Request::Hello{}}, std::nullopt},
      {"offer", {Request::Offer{"v=0"}}, std::nullopt},
      {"family shares", {Request::FamilyShares{}}, std::nullopt},
      {"index", {Request::Index{"S1", std::nullopt}}, std::nullopt},
      {"chat", {Request::Chat{}}, std::nullopt},
      {"blob", {Request::Blob{std::nullopt, "S1/a", v}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split(c.in), c.out);
  }
}

TEST(FamilySplit, ShareIdsInTheirOwnFormOnly) {
  const std::uint8_t zeros[6] = {};
  const std::uint8_t bytes[6] = {1, 2, 3, 250, 251, 255};
  const std::uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // The first byte is 1 and not 0, so this id has no leading '1' of its own. In base58 a leading
  // '1' stands for a zero byte, which is why "1" + made decodes to seven bytes and is refused,
  // while six zero bytes are a valid id.
  std::string made = core::base58(bytes);
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a share id", made, true},
      {"six zero bytes", core::base58(zeros), true},
      {"empty", "", false},
      {"parent folder", "..", false},
      {"a path", made.substr(0, 3) + "/" + made.substr(3), false},
      {"an absolute path", "/etc", false},
      {"letters outside the alphabet (0, O, I, l)", "0OIl0OIl", false},
      {"seven bytes", core::base58(seven), false},
      {"a leading '1' adds a zero byte", "1" + made, false},
      {"a blank after it", made + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_zadud_id(c.text), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace lumora::family

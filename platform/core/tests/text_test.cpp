/*
 * Checks the text helpers against fixed values. Where a helper has an inverse, both directions are
 * compared. Malformed input has to give nullopt from the parsers and false from the UTF-8 check.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace lumora::core;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
}  // namespace

TEST(Hex, RoundTripAndStrictParse) {
  std::vector<std::uint8_t> b{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(hex(b), "00ab7fff");
  EXPECT_EQ(unhex("00AB7fff"), b);
  EXPECT_FALSE(unhex("abc"));   // odd length
  EXPECT_FALSE(unhex("zz"));    // not hex
  EXPECT_FALSE(unhex("0x12"));  // no prefixes
  // Empty text is a successful parse to no bytes, which differs from the nullopt of a failed one.
  EXPECT_EQ(unhex(""), std::vector<std::uint8_t>{});
}

TEST(Base58, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x01}, "112"},  // every leading zero byte is one '1'
      {bytes("hello world"), "StV1DL6CwTryKyV"},
      {{0x61}, "2g"},
      {{0x62, 0x62, 0x62}, "a3gV"},
      {bytes("The quick brown fox jumps over the lazy dog"),
       "7DdiPPYtxLjCD3wA1po2rvZHTDYjkZYiEtazrfiwJcwnKCizhGFhBGHeRdx"},
      {{0x00, 0xeb, 0x15, 0x23, 0x1d, 0xfc, 0xeb, 0x60, 0x92, 0x58, 0x86, 0xb6, 0x7d,
        0x06, 0x52, 0x99, 0x92, 0x59, 0x15, 0xae, 0xb1, 0x72, 0xc0, 0x66, 0x47},
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its expected text, since all cases share the two checks below.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base58(c.in), c.out);
    EXPECT_EQ(unbase58(c.out), c.in);
  }
  EXPECT_FALSE(unbase58("0OIl"));  // characters outside the alphabet
  EXPECT_FALSE(unbase58("ab+"));
}

TEST(Utf8, ValidityLossyAndEscapes) {
  EXPECT_TRUE(valid_utf8("été ✓ 😀"));
  EXPECT_FALSE(valid_utf8("\xC3"));          // truncated
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
  // The literals are split because a hex escape takes in every hex digit after it: \xFFb would be
  // read as one escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(escape_control("a\nb\x01\\"), "a\\nb\\x01\\\\");
}

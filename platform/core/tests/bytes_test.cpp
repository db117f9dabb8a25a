/*
 * Pins down the byte format in both directions: big-endian helpers append to or fill a buffer and
 * read it back, and a Decoder walks a byte span value by value. A failed decode must be an
 * invalid_data Error whose text gives the context, the cause and the offset, so decode_error turns
 * a bad input into that text for a table of cases. The last part compares two UTF-8 routines over
 * short byte strings.
 */
#include "core/bytes.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace lumora::core;

namespace {

// The text given to the Decoder becomes the outer message, so each expected chain starts with it.
// A read that wrongly succeeds yields "no error", which fails the comparison instead of passing
// unnoticed.
std::string decode_error(std::vector<std::uint8_t> in, void (*read)(Decoder&)) {
  try {
    Decoder d(in, "invalid record");
    read(d);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
    return e.chain();
  }
  return "no error";
}

}  // namespace

TEST(BigEndian, WritesAndReadsMostSignificantFirst) {
  // The byte already there shows that the put calls append; it also shifts the values, which then
  // start at 1, 3 and 7.
  Bytes out{0xaa};
  put_be16(out, 0x0102);
  put_be32(out, 0x03040506);
  put_be64(out, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(out, (Bytes{0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  std::span<const std::uint8_t> in(out);
  EXPECT_EQ(get_be16(in.subspan(1)), 0x0102);
  EXPECT_EQ(get_be32(in.subspan(3)), 0x03040506u);
  EXPECT_EQ(get_be64(in.subspan(7)), 0x0708090a0b0c0d0eULL);

  std::array<std::uint8_t, 8> fixed{};
  put_be64(fixed, 0xffeeddccbbaa9988ULL);
  EXPECT_EQ(get_be64(fixed), 0xffeeddccbbaa9988ULL);
  put_be16(std::span(fixed).subspan(6), 0x1234);
  EXPECT_EQ(fixed[6], 0x12);
  EXPECT_EQ(fixed[7], 0x34);
}

TEST(BigEndian, ShortSpansThrowInsteadOfOverrunning) {
  std::array<std::uint8_t, 3> small{};
  EXPECT_THROW(put_be32(small, 1), Error);
  try {
    get_be64(small);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
    EXPECT_STREQ(e.what(), "8-byte integer needed, 3 bytes given");
  }
}

TEST(Decoder, ReadsEveryKindOfValue) {
  // The reads below consume these bytes in order, with no gap. The second value is a two-byte
  // varint, low seven bits first: 0xac gives 44 and 0x02 gives 2 * 128, together 300.
  Bytes in{0x05, 0xac, 0x02, 0x01, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00,
           0x07, 0x03, 'a',  'b',  'c',  0x09, 0x08, 0x02, 0x01, 0x02};
  Decoder d(in);
  EXPECT_EQ(d.u64(), 5u);
  EXPECT_EQ(d.u64(), 300u);
  EXPECT_TRUE(d.boolean());
  EXPECT_FALSE(d.present());
  EXPECT_EQ(d.be16(), 0x1234);
  EXPECT_EQ(d.be32(), 7u);
  std::string t;
  d.text(t);
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(d.u8(), 9);
  EXPECT_EQ(d.variant(9), 8u);
  EXPECT_EQ(d.count(1, 2), 2u);
  auto b = d.bytes(2);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{1, 2}));
  EXPECT_TRUE(d.at_end());
  d.expect_end();
}

TEST(Decoder, FailuresSayWhatAndWhere) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> in;
    void (*read)(Decoder&);
    std::string want;
  };
  // Offsets point at the start of the failing value or leftover, except for a varint cut short,
  // which reports where the input ran out. In the 64-bit case nine 0xff bytes fill 63 bits, so the
  // tenth may add only one more; 0x02 would set bit 64.
  const std::vector<Case> cases = {
      {"varint cut short",
       {0x80},
       [](Decoder& d) { d.u64(); },
       "invalid record: input ends inside a value at offset 1"},
      {"varint over 64 bits",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       [](Decoder& d) { d.u64(); },
       "invalid record: integer too large at offset 0"},
      {"fixed width past the end",
       {0x00, 0x01, 0x02},
       [](Decoder& d) { d.be32(); },
       "invalid record: input ends inside a value at offset 0"},
      {"text longer than the input",
       {0x01, 0x05, 'a'},
       [](Decoder& d) {
         // Moves past one byte first, so the reported offset 1 is that of the length byte.
         d.u8();
         std::string s;
         d.text(s);
       },
       "invalid record: text of 5 bytes exceeds the 1 bytes left at offset 1"},
      {"text over its limit",
       {0x04, 'a', 'b', 'c', 'd'},
       [](Decoder& d) {
         std::string s;
         d.text(s, 3);
       },
       "invalid record: text of 4 bytes exceeds the limit of 3 bytes at offset 0"},
      {"text not UTF-8",
       {0x02, 0xc3, 0x28},
       [](Decoder& d) {
         std::string s;
         d.text(s);
       },
       "invalid record: invalid UTF-8 in text at offset 0"},
      {"count that cannot fit",
       {0x10, 0x00},
       [](Decoder& d) { d.count(1); },
       "invalid record: sequence of 16 elements cannot fit in the 1 bytes left at offset 0"},
      {"count over its limit",
       {0x03, 0, 0, 0},
       [](Decoder& d) { d.count(1, 2); },
       "invalid record: sequence of 3 elements exceeds the limit of 2 at offset 0"},
      {"bool byte",
       {0x02},
       [](Decoder& d) { d.boolean(); },
       "invalid record: invalid bool byte 2 at offset 0"},
      {"variant out of range",
       {0x04},
       [](Decoder& d) { d.variant(4); },
       "invalid record: unknown variant index 4 at offset 0"},
      {"bytes past the end",
       {0x01},
       [](Decoder& d) { d.bytes(2); },
       "invalid record: input ends inside a value at offset 0"},
      {"trailing bytes",
       {0x01, 0x02, 0x03},
       [](Decoder& d) {
         d.u8();
         d.expect_end();
       },
       "invalid record: 2 bytes left after the end at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_error(c.in, c.read), c.want);
  }
}

TEST(Utf8, FastValidatorAgreesWithTheSequenceRules) {
  // utf8_lossy changes exactly the strings that are not valid UTF-8.
  auto check = [](const std::string& s) {
    if (valid_utf8(s) != (utf8_lossy(s) == s)) {
      ADD_FAILURE() << "disagree on "
                    << hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
      return false;
    }
    return true;
  };
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      if (!check({char(a), char(b)})) return;
      // Below 0xe0 no lead byte takes a third byte, so two bytes cover those cases.
      if (a < 0xe0) continue;
      // Covers the continuation bytes 0x80 to 0xbf and 16 values on either side.
      for (unsigned c = 0x70; c < 0xd0; ++c) {
        if (!check({char(a), char(b), char(c)})) return;
        if (a >= 0xf0 && !check({char(a), char(b), char(c), '\x80'})) return;
      }
    }
  }
  // Past the eight-byte ASCII runs.
  EXPECT_TRUE(valid_utf8("abcdefghijklmnop\xc3\xa9qrstuvwxyz0123456789"));
  EXPECT_FALSE(valid_utf8("abcdefghijklmnop\xc3"));
  // These four bytes would encode U+110000, one past the last code point.
  EXPECT_FALSE(valid_utf8("abcdefghijklmnopqrstuvwx\xf4\x90\x80\x80"));
}

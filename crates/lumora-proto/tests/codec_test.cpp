/*
 * Checks the compact encoding against fixed byte strings, then against random messages, and checks
 * the JSON form of entries. The tables pin exact bytes, exact causes and exact offsets, so a
 * change to the wire format or to an error text shows up here. Most tests build their input with
 * hex() and read failures through decode_error, which turns a thrown error into text. Gen supplies
 * the random messages from a fixed seed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/text.hpp"
#include "proto.hpp"

using namespace lumora;
using namespace lumora::proto;

namespace {

// Spaces are dropped so that the tables can set bytes apart. A typing mistake in a table throws,
// which fails the test instead of passing as an odd input.
core::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  auto b = core::unhex(compact);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

// The chain of the error that decoding `bytes` as T throws, or "" when it decodes.
template <class T>
std::string decode_error(const core::Bytes& bytes) {
  try {
    from_bytes<T>(bytes);
  } catch (const core::Error& e) {
    // The kind is checked here for each refusal, so callers need to compare only the text.
    EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
    return e.chain();
  }
  // An empty text holds no cause, so a caller that searches it for one fails when bad input was
  // accepted.
  return "";
}

// Neighbouring bytes differ, so a shifted or reordered copy does not compare equal: a start of 100
// gives 100 to 131.
Bytes32 counting32(std::uint8_t start) {
  Bytes32 a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

}  // namespace

TEST(Codec, DocumentedExamplesBothWays) {
  struct Case {
    const char* label;
    std::variant<Request, Response> msg;
    const char* bytes;
  };
  // The first byte is the variant index, and integers carry seven bits per byte, lowest first. So
  // 300 is AC 02: its low seven bits are 2C, plus the continuation bit, and 300 >> 7 is 2. A text
  // is its length and its bytes; an absent optional is the single byte 00.
  const Case cases[] = {
      {"FamilyShares", Request{Request::FamilyShares{}}, "06"},
      {"Stat a/b", Request{Request::Stat{"a/b"}}, "02 03 61 2F 62"},
      {"Data 300", Response{Response::Data{300}}, "03 AC 02"},
      {"Error x", Response{Response::Error{"x"}}, "04 01 78"},
      {"Unchanged", Response{Response::Unchanged{}}, "08"},
      {"Received", Response{Response::Received{}}, "0A"},
      {"Read with max", Request{Request::Read{"f", 1, 2, {3, 4}}}, "03 01 66 01 01 02 03 04"},
      {"Read without max", Request{Request::Read{"f", 0, std::nullopt, {0, 0}}},
       "03 01 66 00 00 00 00"},
      {"Index without known", Request{Request::Index{"z", std::nullopt}}, "07 01 7A 00"},
      {"Blob own file", Request{Request::Blob{std::nullopt, "p", {1, 2}}}, "09 00 01 70 01 02"},
      {"Welcome", Response{Response::Welcome{"S", true, false}}, "00 01 53 01 00"},
      {"Entries", Response{Response::Entries{{{"a", true, {1, 2}}}}}, "01 01 01 61 01 01 02"},
      {"Chat", Request{Request::Chat{{1, "g", true, "hi", 2}}}, "08 01 01 67 01 02 68 69 02"},
      {"Data u64 max", Response{Response::Data{std::numeric_limits<std::uint64_t>::max()}},
       "03 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::Bytes expected = hex(c.bytes);
    if (auto* rq = std::get_if<Request>(&c.msg)) {
      EXPECT_EQ(to_bytes(*rq), expected);
      // Decoding starts from the written-out bytes, not from the encoder's result, so a mistake
      // made the same way in both directions cannot cancel out.
      EXPECT_EQ(from_bytes<Request>(expected), *rq);
    } else {
      auto& rs = std::get<Response>(c.msg);
      EXPECT_EQ(to_bytes(rs), expected);
      EXPECT_EQ(from_bytes<Response>(expected), rs);
    }
  }
}

TEST(Codec, HelloIsAlways41BytesAndFrames45) {
  Request hello{Request::Hello{{1, 2, 3, 4, 5, 6, 7, 8}, counting32(100)}};
  core::Bytes body = to_bytes(hello);
  // One tag byte, 8 invite bytes and 32 secret bytes; arrays of fixed size carry no length.
  ASSERT_EQ(body.size(), 41u);
  EXPECT_EQ(body[0], 0x00);
  EXPECT_EQ(body[1], 1);
  // The secret starts after the tag and the invite, at 1 + 8.
  EXPECT_EQ(body[9], 100);
  core::Bytes frame = to_frame(hello);
  ASSERT_EQ(frame.size(), 45u);
  // The header counts the body alone: 41 is 0x29. The fifth byte is already the body's tag, which
  // is 0 for Hello.
  EXPECT_EQ(core::Bytes(frame.begin(), frame.begin() + 5), hex("00 00 00 29 00"));
  EXPECT_EQ(core::Bytes(frame.begin() + 4, frame.end()), body);
  EXPECT_EQ(from_bytes<Request>(body), hello);
}

// Inputs another implementation may legitimately send: non-shortest integers and bytes
// after the value.
TEST(Codec, AcceptsNonShortestFormsAndIgnoresTrailingBytes) {
  struct Case {
    const char* label;
    const char* bytes;
    Response expected;
  };
  // A group of 80 adds no bits but asks for another byte, so 80 00 is 0 and 81 00 is 1. In the
  // third row the padded number is the variant index, 3 in five bytes, and 05 is the length that
  // follows.
  const Case cases[] = {
      {"zero as 80 00", "03 80 00", Response{Response::Data{0}}},
      {"zero in ten bytes", "03 80 80 80 80 80 80 80 80 80 00", Response{Response::Data{0}}},
      {"index in five bytes", "83 80 80 80 00 05", Response{Response::Data{5}}},
      {"index as 88 00", "88 00", Response{Response::Unchanged{}}},
      {"trailing bytes", "04 01 78 FF FF 00", Response{Response::Error{"x"}}},
      {"text length non-shortest", "04 81 00 78", Response{Response::Error{"x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(from_bytes<Response>(hex(c.bytes)), c.expected);
  }
  // FamilyShares has no fields, so the value ends with its tag and the other three bytes are
  // trailing ones.
  EXPECT_EQ(from_bytes<Request>(hex("06 01 02 03")), Request{Request::FamilyShares{}});
}

TEST(Codec, RefusesMalformedInputWithCauseAndOffset) {
  struct Case {
    const char* label;
    bool request;  // else Response
    const char* bytes;
    const char* cause;
  };
  // Offsets count from the start of the buffer, tag included, so a bad first field is reported at
  // 1. A fixed-size array that is cut short is reported at its start: Hello's secret begins at 9
  // although one of its bytes is there. In the last row the tag, the 32-byte hash and the one-byte
  // size take 34 bytes, so the group count is missing at offset 34.
  const Case cases[] = {
      {"empty input", true, "", "input ends inside a value at offset 0"},
      {"request index 10", true, "0A", "unknown variant index 10 at offset 0"},
      {"response index 12", false, "0C", "unknown variant index 12 at offset 0"},
      {"index fifth byte 10", false, "80 80 80 80 10", "variant index too large at offset 0"},
      {"index never ends", false, "80 80 80", "input ends inside a value at offset 3"},
      {"bool byte 2", false, "00 01 53 02 00", "invalid bool byte 2 at offset 3"},
      {"option tag 2", true, "03 01 66 00 02", "invalid option tag 2 at offset 4"},
      {"u64 tenth byte 02", false, "03 FF FF FF FF FF FF FF FF FF 02",
       "integer too large at offset 1"},
      {"u64 tenth byte high bit", false, "03 80 80 80 80 80 80 80 80 80 81",
       "integer too large at offset 1"},
      {"u64 cut short", false, "03 AC", "input ends inside a value at offset 2"},
      {"invalid UTF-8", true, "01 02 C3 28", "invalid UTF-8 in text at offset 1"},
      {"lone continuation byte", false, "04 01 80", "invalid UTF-8 in text at offset 1"},
      {"UTF-8 cut inside text", true, "01 03 61 E2 82", "invalid UTF-8 in text at offset 1"},
      {"text longer than input", true, "01 05 61 62", "text of 5 bytes exceeds the 2 bytes left"},
      {"hello too short", true, "00 01 02 03 04 05 06 07 08 09",
       "input ends inside a value at offset 9"},
      {"sequence count beyond input", false, "01 FF FF FF FF 0F 00",
       "sequence of 4294967295 elements cannot fit in the 1 bytes left at offset 1"},
      {"index hash cut short", false, "09 01 02", "input ends inside a value at offset 1"},
      {"blob missing groups", false,
       "0B 0000000000000000000000000000000000000000000000000000000000000000 05",
       "input ends inside a value at offset 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::Bytes bytes = hex(c.bytes);
    std::string err = c.request ? decode_error<Request>(bytes) : decode_error<Response>(bytes);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(err.rfind("invalid message: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
  }
}

// Integers are read by two paths, word-wise when 16 bytes are left and byte-wise near the
// end of the input; both must agree on every width and refuse the same bad forms.
TEST(Codec, IntegersOfEveryWidthNearAndFarFromTheEnd) {
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 300, 16383, 16384};
  for (unsigned bits = 21; bits <= 64; bits += 7) {
    // The largest number of each width sets all its seven-bit groups: 21 bits give 2097151, three
    // full bytes. The next line adds the number with only the top bit of that width set.
    values.push_back((bits == 64 ? 0 : (std::uint64_t{1} << bits)) - 1);
    values.push_back(std::uint64_t{1} << (bits - 1));
  }
  values.push_back(1'700'000'000'123'456'789);  // a nanosecond time: nine bytes
  // The padding shifts how much input is left at the integer. With 7, a nine-byte value has
  // exactly 16 bytes from its first byte to the end; with 20, each value has more than 16, and
  // with 0 none has.
  for (std::size_t pad : {0, 1, 7, 20}) {
    for (std::uint64_t v : values) {
      SCOPED_TRACE(fmt::format("value {} with {} bytes after it", v, pad));
      core::Bytes b = to_bytes(Response{Response::Data{v}});
      // The filler has its top bit set, so a reader that took one byte too many would see a
      // continuation and get another result.
      b.insert(b.end(), pad, 0xff);
      EXPECT_EQ(from_bytes<Response>(b), Response{Response::Data{v}});
    }
    struct Bad {
      const char* bytes;
      const char* cause;
    };
    const Bad bad[] = {
        {"03 FF FF FF FF FF FF FF FF FF 02", "integer too large at offset 1"},
        {"03 80 80 80 80 80 80 80 80 80 81", "integer too large at offset 1"},
        {"03 FF FF FF FF FF FF FF FF FF FF", "integer too large at offset 1"},
    };
    for (const auto& c : bad) {
      SCOPED_TRACE(fmt::format("{} with {} bytes after it", c.bytes, pad));
      core::Bytes b = hex(c.bytes);
      b.insert(b.end(), pad, 0x00);
      EXPECT_NE(decode_error<Response>(b).find(c.cause), std::string::npos);
    }
    // Zero spread over four bytes must also come out the same however much input follows it.
    core::Bytes zero = hex("03 80 80 80 00");
    zero.insert(zero.end(), pad, 0xff);
    EXPECT_EQ(from_bytes<Response>(zero), Response{Response::Data{0}});
  }
}

TEST(Codec, TextMustBeUtf8) {
  struct Case {
    const char* label;
    std::string text;
    bool valid;
  };
  const std::string ascii16 = "0123456789abcdef";
  // The first rows with ascii16 put the non-ASCII byte behind two whole eight-byte steps, the
  // short ones put it at or near the start. One literal is split after \x80 because d, e and f are
  // hex digits and would join the escape. The longest valid forms, such as U+10FFFF, stand beside
  // the first invalid ones.
  const Case cases[] = {
      {"ascii", ascii16 + ascii16, true},
      {"two-byte after a long ascii run", ascii16 + "é" + ascii16 + "ü", true},
      {"three and four bytes", "日本語 😀 \xef\xbf\xbf", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"bad byte after 16 ascii", ascii16 + "\xff", false},
      {"lone continuation deep inside",
       ascii16 + "abc\x80"
                 "def",
       false},
      {"overlong two-byte", "\xc0\xaf", false},
      {"overlong C1", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "ab\xed\xa0\x80", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead byte", "\xf5\x80\x80\x80", false},
      {"three-byte cut by the text's end", ascii16 + "\xe2\x82", false},
      {"bad third byte", "\xe2\x82\x41", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The encoder copies text without checking it, which is what lets the invalid rows reach the
    // decoder.
    core::Bytes b = to_bytes(Request{Request::List{c.text}});
    // With bytes after the text, a character cut by the text's end must be noticed from the text's
    // length, not from the end of the buffer.
    b.insert(b.end(), 20, 0x00);
    if (c.valid) {
      EXPECT_EQ(from_bytes<Request>(b), Request{Request::List{c.text}});
      EXPECT_TRUE(core::valid_utf8(c.text));
    } else {
      EXPECT_NE(decode_error<Request>(b).find("invalid UTF-8 in text at offset 1"),
                std::string::npos);
      // The shared check is asked directly as well, so it and the decoder's ASCII shortcut must
      // agree on each row.
      EXPECT_FALSE(core::valid_utf8(c.text));
    }
  }
}

TEST(Codec, IndexIsASequenceOfEntries) {
  std::vector<Entry> entries = {
      {"docs", true, {0, 0}},
      {"docs/été.txt", false, {12345, 1'700'000'000'123'456'789}},
      {"", false, {0, 0}},
  };
  core::Bytes bytes = to_bytes(entries);
  // The count comes first, and 3 fits in one byte.
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(from_bytes<std::vector<Entry>>(bytes), entries);
  EXPECT_EQ(to_bytes(std::vector<Entry>{}), hex("00"));
  EXPECT_TRUE(from_bytes<std::vector<Entry>>(hex("00")).empty());
  // A count that the bytes cannot hold fails before anything is reserved for it.
  EXPECT_NE(decode_error<std::vector<Entry>>(hex("FF FF FF FF FF FF FF FF 7F 00 00 00 00"))
                .find("cannot fit"),
            std::string::npos);
  // Entries take at least 4 bytes: 2 elements in 7 bytes cannot be.
  EXPECT_NE(decode_error<std::vector<Entry>>(hex("02 00 00 00 00 00 00 00")).find("cannot fit"),
            std::string::npos);
  // Eight bytes are just enough for two: an entry with an empty name is a zero length, the flag
  // and two one-byte integers.
  EXPECT_EQ(from_bytes<std::vector<Entry>>(hex("02 00 00 00 00 00 00 00 00")).size(), 2u);
}

namespace {

// Draws random messages from one generator, so the seed and the order of calls decide the whole
// sequence. Braced initializers evaluate from left to right, which keeps the order of draws within
// a message fixed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t u64() {
    // Mostly small values, sometimes every width up to the full 64 bits.
    switch (pick(4)) {
      case 0:
        return pick(128);
      case 1:
        return pick(1 << 16);
      default:
        // The shift is 0 to 63, never 64, which would be undefined; shifting by a random amount
        // makes short and long numbers about equally likely.
        return rng_() >> pick(64);
    }
  }
  bool flag() { return pick(2) == 1; }
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest size.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string text() {
    // Each piece is whole, valid UTF-8, as the decoder would refuse anything else; quotes,
    // backslashes and control characters are there too.
    static const char* pieces[] = {"a", "Z", "/", " ", "é", "日本", "😀", "\"", "\\", "\n", "\x01"};
    std::string s;
    // One text in four may have up to 299 pieces, enough to pass 127 bytes and need a length of
    // two bytes. The others have at most 11, and either kind may be empty.
    std::size_t n = pick(4) == 0 ? pick(300) : pick(12);
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> raw() {
    std::array<std::uint8_t, N> a{};
    for (auto& b : a) b = static_cast<std::uint8_t>(rng_());
    return a;
  }
  template <class T, class F>
  std::optional<T> maybe(F f) {
    // f runs only when a value is wanted, so an absent one uses up no further draws.
    if (flag()) return f();
    return std::nullopt;
  }
  Version version() { return {u64(), u64()}; }
  Entry entry() { return {text(), flag(), version()}; }
  std::vector<Entry> entries() {
    std::vector<Entry> v(pick(6));
    for (auto& e : v) e = entry();
    return v;
  }
  Chat chat() { return {u64(), text(), flag(), text(), u64()}; }

  Request request() {
    // The cases follow the variant's order, with the last alternative under default. An added
    // alternative needs a larger bound here and a case of its own, or it is never drawn.
    switch (pick(10)) {
      case 0:
        return {Request::Hello{raw<8>(), raw<32>()}};
      case 1:
        return {Request::List{text()}};
      case 2:
        return {Request::Stat{text()}};
      case 3:
        return {
            Request::Read{text(), u64(), maybe<std::uint64_t>([&] { return u64(); }), version()}};
      case 4:
        return {Request::Offer{text()}};
      case 5:
        return {Request::Search{text(), text()}};
      case 6:
        return {Request::FamilyShares{}};
      case 7:
        return {Request::Index{text(), maybe<Bytes32>([&] { return raw<32>(); })}};
      case 8:
        return {Request::Chat{chat()}};
      default:
        return {Request::Blob{maybe<std::string>([&] { return text(); }), text(), version()}};
    }
  }

  Response response() {
    // Twelve alternatives, numbered as in the variant; default is Blob, index 11.
    switch (pick(12)) {
      case 0:
        return {Response::Welcome{text(), flag(), flag()}};
      case 1:
        return {Response::Entries{entries()}};
      case 2:
        return {Response::Entry{entry()}};
      case 3:
        return {Response::Data{u64()}};
      case 4:
        return {Response::Error{text()}};
      case 5:
        return {Response::Answer{text()}};
      case 6:
        return {Response::Found{entries(), flag()}};
      case 7: {
        std::vector<ZadudInfo> shares(pick(4));
        for (auto& s : shares) s = {text(), text()};
        return {Response::Shares{shares}};
      }
      case 8:
        return {Response::Unchanged{}};
      case 9:
        return {Response::IndexData{raw<32>(), u64(), flag()}};
      case 10:
        return {Response::Received{}};
      default: {
        std::vector<std::string> groups(pick(4));
        for (auto& g : groups) g = text();
        return {Response::Blob{raw<32>(), u64(), groups}};
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

TEST(Codec, RandomMessagesRoundTrip) {
  // With the seed fixed, a failing message number comes up again on the same standard library.
  Gen gen(20240611);
  for (int i = 0; i < 10'000; ++i) {
    Request rq = gen.request();
    Response rs = gen.response();
    core::Bytes rq_bytes = to_bytes(rq);
    core::Bytes rs_bytes = to_bytes(rs);
    ASSERT_EQ(from_bytes<Request>(rq_bytes), rq) << "message " << i << ": " << rq;
    ASSERT_EQ(from_bytes<Response>(rs_bytes), rs) << "message " << i << ": " << rs;
    // The tag equals the variant's index and stays one byte while the index is below 128.
    // Reordering the alternatives would change the wire format.
    ASSERT_EQ(rq_bytes[0], rq.v.index());
    ASSERT_EQ(rs_bytes[0], rs.v.index());
    // Every strict prefix is refused: no value ends early or reads past its input.
    std::size_t cut = gen.pick(rs_bytes.size());
    // The cut runs from 0 to one byte short of the whole; a response has at least its tag, so
    // there is something to cut.
    ASSERT_THROW(from_bytes<Response>(std::span(rs_bytes).first(cut)), core::Error)
        << "message " << i << " cut at " << cut;
  }
}

TEST(Json, VersionAndEntryWriteKeysInOrderCompactly) {
  // This time is far above 2^53, so a trip through a double would lose its final 1.
  Entry e{"a \"b\"/é", true, {42, 1'700'000'000'000'000'001}};
  core::json::Ordered j = e;
  EXPECT_EQ(
      core::json::dump(j),
      R"({"name":"a \"b\"/é","is_dir":true,"version":{"size":42,"mtime_ns":1700000000000000001}})");
  core::json::Ordered v = Version{1, 2};
  EXPECT_EQ(core::json::dump(v), R"({"size":1,"mtime_ns":2})");
  EXPECT_EQ(core::json::parse(core::json::dump(j)).get<Entry>(), e);
}

TEST(Json, ReadersTakeAnyOrderAndRefuseMissingOrRepeatedKeys) {
  auto entry = [](std::string_view text) { return core::json::parse(text).get<Entry>(); };
  // The keys are in reverse order at both levels, and the unknown key "extra" is passed over.
  EXPECT_EQ(entry(R"({"version":{"mtime_ns":2,"size":1},"extra":[1],"is_dir":false,"name":"x"})"),
            (Entry{"x", false, {1, 2}}));
  struct Case {
    const char* label;
    const char* text;
    const char* error;
  };
  // Each row departs from a readable entry in one way, and the error must name the field
  // concerned.
  const Case cases[] = {
      {"missing name", R"({"is_dir":false,"version":{"size":1,"mtime_ns":2}})",
       "missing field `name`"},
      {"missing mtime_ns", R"({"name":"x","is_dir":false,"version":{"size":1}})",
       "missing field `mtime_ns`"},
      {"repeated key",
       R"({"name":"x","name":"y","is_dir":false,"version":{"size":1,"mtime_ns":2}})",
       "duplicate field `name`"},
      {"negative size", R"({"name":"x","is_dir":false,"version":{"size":-1,"mtime_ns":2}})",
       "invalid value for `size`"},
      {"string bool", R"({"name":"x","is_dir":"no","version":{"size":1,"mtime_ns":2}})",
       "invalid type for `is_dir`"},
      {"not an object", R"([1,2])", "expected an object for entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      entry(c.text);
      // Reached only when nothing was thrown; without it an accepted row would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // The whole chain is searched, because the cause may stand below an outer message.
      EXPECT_NE(e.chain().find(c.error), std::string::npos) << e.chain();
    }
  }
}

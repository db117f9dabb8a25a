/*
 * Fixes the behaviour of the JSON layer: two readers, parse with sorted keys and parse_ordered
 * with input order, both refusing duplicate keys and excessive depth, and field readers that fetch
 * typed values from an object. Failures must be errors whose text names the field or place in
 * printable, valid UTF-8. Several tests are tables that turn an input into its error text, with an
 * empty text for input that is accepted. The round trip at the end shows unknown keys surviving a
 * load and save.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"

using namespace lumora::core;

namespace {

// Reads {"name": text, "size": u64, "flag": optional bool} as a record would.
void read_record(std::string_view text) {
  auto v = json::parse(text);
  json::Fields f(v, "record");
  (void)f.text("name");
  (void)f.u64("size");
  (void)f.opt_bool("flag");
}

// An empty result means the record was read. Both stages can fail here: parse on syntax and
// duplicate keys, Fields on missing or mistyped values.
std::string error_of(std::string_view text) {
  try {
    read_record(text);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
    return e.chain();
  }
  return "";
}

}  // namespace

TEST(Json, RecordErrorsNameTheField) {
  // Null differs by field: for the optional flag it means absent, for the required name it is a
  // type error. The duplicate inside x is reported although the record never asks for x, because
  // parse finds it first. The largest size is 2^64 - 1.
  struct Case {
    const char* label;
    const char* text;
    const char* error;
  } cases[] = {
      {"valid", R"({"name":"a","size":1})", ""},
      {"unknown keys are skipped", R"({"name":"a","size":1,"extra":{"x":[1]}})", ""},
      {"keys in any order", R"({"size":1,"name":"a"})", ""},
      {"null optional counts as absent", R"({"name":"a","size":1,"flag":null})", ""},
      {"largest u64", R"({"name":"a","size":18446744073709551615})", ""},
      {"duplicate", R"({"name":"a","name":"b","size":1})", "duplicate field `name`"},
      {"duplicate nested", R"({"name":"a","size":1,"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {"missing", R"({"name":"a"})", "missing field `size`"},
      {"null required", R"({"name":null,"size":1})",
       "invalid type for `name`: expected a string, found null"},
      {"wrong type", R"({"name":"a","size":"1"})",
       "invalid type for `size`: expected an unsigned 64-bit integer, found a string"},
      {"negative", R"({"name":"a","size":-1})",
       "invalid value for `size`: expected an unsigned 64-bit integer, found -1"},
      {"fractional", R"({"name":"a","size":1.5})",
       "invalid value for `size`: expected an unsigned 64-bit integer, found 1.5"},
      {"bad optional", R"({"name":"a","size":1,"flag":1})",
       "invalid type for `flag`: expected a boolean, found a number"},
      {"not an object", R"([1])", "expected an object for record, found an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

TEST(Json, SyntaxErrorsSayWhere) {
  auto e = error_of("{\n\"name\": \"a\"\n\"size\": 1}");
  EXPECT_NE(e.find("line 3"), std::string::npos) << e;
  // The JSON library's own prefix must not leak into the text.
  EXPECT_EQ(e.find("json.exception"), std::string::npos) << e;
}

TEST(Json, OrderedDumpKeepsKeyOrderAndReplacesBadUtf8) {
  json::Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "x\xFF";
  // The lone 0xFF byte comes out as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(json::dump(o), "{\"zeta\":1,\"alpha\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::dump(o, 2), "{\n  \"zeta\": 1,\n  \"alpha\": \"x\xEF\xBF\xBD\"\n}");
}

TEST(Json, DuplicateKeysAreFoundAtEveryDepthInBothReaders) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  } cases[] = {
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", ""},
      {"same key at two depths", R"({"k":{"k":{"k":1}}})", ""},
      {"duplicate after a nested object", R"({"k":{"a":1},"b":2,"k":3})", "duplicate field `k`"},
      {"duplicate deep in an array", R"([[[{"a":1,"b":{"c":1,"c":2}}]]])", "duplicate field `c`"},
      {"outer key reused after inner close", R"({"a":{"b":1},"b":{"a":1},"a":0})",
       "duplicate field `a`"},
      {"escaped spelling of the same key", R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {"empty key twice", R"({"":1,"":2})", "duplicate field ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool ordered : {false, true}) {
      SCOPED_TRACE(ordered ? "parse_ordered" : "parse");
      std::string error;
      try {
        if (ordered) {
          (void)json::parse_ordered(c.text);
        } else {
          (void)json::parse(c.text);
        }
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
        error = e.chain();
      }
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(Json, ManyRecordsAreReadWhole) {
  // Many small objects in one array: the shape of a large index or registry.
  constexpr int n = 40000;
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    text += R"({"name":"f)" + std::to_string(i) + R"(","size":)" + std::to_string(i) +
            R"(,"v":{"a":1,"b":[1,2]}})";
  }
  text += "]";
  auto v = json::parse(text);
  ASSERT_EQ(v.size(), std::size_t{n});
  EXPECT_EQ(v[n - 1]["name"], "f39999");
  // Both sides agree in order as well, since name, size, v and a, b were written in sorted order.
  EXPECT_EQ(json::parse_ordered(text), json::Ordered(v));
  // Inserting before the closing } and ] puts a second size into the last record, so the check
  // must hold to the very end.
  text.insert(text.size() - 2, R"(,"size":2)");
  EXPECT_THROW(json::parse(text), Error);
}

TEST(Json, NestingIsBoundedWithAClearError) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(json::parse(nested(json::max_depth, '[', ']')));
  EXPECT_EQ(json::parse(nested(json::max_depth, '[', ']')).dump().size(), 2 * json::max_depth);
  std::string objects;
  // Counts from 0 up to and including max_depth, giving max_depth + 1 levels. The innermost object
  // has no value, so the depth error must come on opening it, before the syntax error.
  for (std::size_t i = 0; i <= json::max_depth; ++i) objects += R"({"a":)";
  objects += std::string(json::max_depth + 1, '}');
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"one array too deep", nested(json::max_depth + 1, '[', ']')},
      {"one object too deep", objects},
      {"a million open arrays", std::string(1000000, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool ordered : {false, true}) {
      try {
        if (ordered) {
          (void)json::parse_ordered(c.text);
        } else {
          (void)json::parse(c.text);
        }
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.chain(), "nesting deeper than 512 levels");
      }
    }
  }
}

TEST(Json, ErrorTextsEscapeControlCharactersAndBadUtf8) {
  auto parse_error = [](std::string_view text) {
    try {
      (void)json::parse(text);
    } catch (const Error& e) {
      return e.chain();
    }
    return std::string();
  };
  // The object is empty, so every key asked for is missing and lands in the error text.
  auto fields_error = [](std::string_view key) {
    json::Value v = json::Value::object();
    try {
      (void)json::Fields(v, "record").text(key);
    } catch (const Error& e) {
      return e.chain();
    }
    return std::string();
  };
  // Errors are computed while the table is built. A \n escape in a key decodes to a real newline,
  // which the message has to show as an escape again.
  struct Case {
    const char* label;
    std::string error;
    const char* contains;
  } cases[] = {
      {"invalid byte as a value", parse_error("{\"a\":\xFF}"), "\\xff"},
      {"invalid byte inside a string", parse_error("[\"ok\xC3\x28\"]"), "\\xc3"},
      {"truncated sequence at the end", parse_error("[\"\xE2\x82"), "\\xe2\\x82"},
      {"raw newline in a string", parse_error("[\"a\nb\"]"), "syntax error"},
      {"DEL in a literal", parse_error("[tru\x7F]"), "\\x7f"},
      {"duplicate key with a newline", parse_error(R"({"a\nb":1,"a\nb":2})"),
       "duplicate field `a\\nb`"},
      {"duplicate key with an escape char", parse_error(R"({"\u001b[2J":1,"\u001b[2J":2})"),
       "duplicate field `\\x1b[2J`"},
      {"missing key with a carriage return", fields_error("x\ry"), "missing field `x\\ry`"},
      {"valid UTF-8 is kept", parse_error("{\"é\":1,\"é\":2}"), "duplicate field `é`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(c.error.find(c.contains), std::string::npos) << c.error;
    EXPECT_TRUE(valid_utf8(c.error)) << c.error;
    for (char ch : c.error) {
      // Plain char may be signed; a byte such as 0xC3 would then be negative and fail the range
      // test.
      auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u != 0x7F) << "raw byte " << int(u) << " in " << c.error;
    }
  }
}

TEST(Json, RestKeepsUnknownKeysInInputOrder) {
  auto v = json::parse_ordered(
      R"({"zeta":[1,{"y":2,"x":1}],"name":"a","mid":null,"size":3,"flag":null,"alpha":{"b":1,"a":2}})");
  json::OrderedFields f(v, "record");
  EXPECT_EQ(f.text("name"), "a");
  EXPECT_EQ(f.u64("size"), 3u);
  EXPECT_EQ(f.opt_bool("flag"), std::nullopt);  // null: asked for, so not kept
  EXPECT_EQ(f.opt_text("absent"), std::nullopt);
  EXPECT_EQ(f.text("name"), "a");  // asking twice changes nothing
  // Holds what was never asked for: flag was read as null and is left out, while mid, also null,
  // was not read and stays.
  auto rest = f.rest();
  EXPECT_EQ(json::dump(rest), R"({"zeta":[1,{"y":2,"x":1}],"mid":null,"alpha":{"b":1,"a":2}})");

  // Load, change, save: the known fields are rewritten and the unknown ones survive.
  rest["name"] = "b";
  rest["size"] = 4;
  auto again = json::parse_ordered(json::dump(rest));
  json::OrderedFields g(again, "record");
  EXPECT_EQ(g.text("name"), "b");
  EXPECT_EQ(g.u64("size"), 4u);
  EXPECT_EQ(json::dump(g.rest()), R"({"zeta":[1,{"y":2,"x":1}],"mid":null,"alpha":{"b":1,"a":2}})");

  // Over a plain value the order is the map's: sorted keys.
  auto plain = json::parse(R"({"z":1,"name":"a","b":2})");
  json::Fields p(plain, "record");
  (void)p.text("name");
  EXPECT_EQ(json::dump(p.rest()), R"({"b":2,"z":1})");
}

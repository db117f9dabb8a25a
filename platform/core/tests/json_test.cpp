#include "core/json.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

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
  EXPECT_EQ(e.find("json.exception"), std::string::npos) << e;
}

TEST(Json, OrderedDumpKeepsKeyOrderAndReplacesBadUtf8) {
  json::Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "x\xFF";
  EXPECT_EQ(json::dump(o), "{\"zeta\":1,\"alpha\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(json::dump(o, 2), "{\n  \"zeta\": 1,\n  \"alpha\": \"x\xEF\xBF\xBD\"\n}");
}

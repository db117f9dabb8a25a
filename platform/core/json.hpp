// Strict JSON reading and ordered writing over nlohmann-json.
//
// Records are read leniently: keys in any order, unknown keys skipped, but a key given
// twice is an error and every number is checked for its type and range.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses `text`, refusing duplicate keys at any depth. Errors are core::Error of kind
// invalid_data: "duplicate field `name`", or the parser's own text ("syntax error ... at
// line 3, column 5").
Value parse(std::string_view text);

// Writes `v` with `indent` spaces (negative: compact); invalid UTF-8 in strings is
// replaced, never an exception.
std::string dump(const Ordered& v, int indent = -1);
std::string dump(const Value& v, int indent = -1);

// One JSON object read as a record. Errors name the key:
//   "missing field `name`"
//   "invalid type for `name`: expected a string, found a number"
//   "invalid value for `size`: expected an unsigned 64-bit integer, found -1"
// An optional field that is null counts as absent; a required one that is null is an
// invalid type. `what` names the record in "expected an object for {what}".
class Fields {
 public:
  Fields(const Value& v, std::string_view what);

  const Value* find(std::string_view key) const;  // null when absent or null
  const Value& at(std::string_view key) const;    // missing field otherwise

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  const Value& array(std::string_view key) const;
  const Value* opt_array(std::string_view key) const;
  const Value& object(std::string_view key) const;

 private:
  const Value& v_;
};

// The same checks on a bare value, with `key` used in the messages.
std::string as_text(const Value& v, std::string_view key);
std::uint64_t as_u64(const Value& v, std::string_view key);
bool as_bool(const Value& v, std::string_view key);

}  // namespace lumora::core::json

// Strict JSON reading and ordered writing over nlohmann-json.
//
// Records are read leniently: keys in any order, unknown keys skipped, but a key given
// twice is an error and every number is checked for its type and range.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Deeper nesting is refused by parse, so no later walk of a parsed value can exhaust the
// stack.
inline constexpr std::size_t max_depth = 512;

// Parses `text`, refusing duplicate keys at any depth. Errors are core::Error of kind
// invalid_data: "duplicate field `name`", "nesting deeper than 512 levels", or the parser's
// own text ("syntax error ... at line 3, column 5"). Control characters and invalid UTF-8
// from the input are shown escaped (\n, \xNN) in every error text.
Value parse(std::string_view text);
// The same, keeping every object's keys in the input's order.
Ordered parse_ordered(std::string_view text);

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
template <class J>
class BasicFields {
 public:
  BasicFields(const J& v, std::string_view what);

  const J* find(std::string_view key) const;  // null when absent or null
  const J& at(std::string_view key) const;    // missing field otherwise

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  const J& array(std::string_view key) const;
  const J* opt_array(std::string_view key) const;
  const J& object(std::string_view key) const;

  // Members no call above asked for, in the object's order (input order after parse_ordered).
  Ordered rest() const;

 private:
  const J& v_;
  mutable std::vector<const J*> asked_;
};

using Fields = BasicFields<Value>;
using OrderedFields = BasicFields<Ordered>;
extern template class BasicFields<Value>;
extern template class BasicFields<Ordered>;

// The same checks on a bare value, with `key` used in the messages.
std::string as_text(const Value& v, std::string_view key);
std::uint64_t as_u64(const Value& v, std::string_view key);
bool as_bool(const Value& v, std::string_view key);
std::string as_text(const Ordered& v, std::string_view key);
std::uint64_t as_u64(const Ordered& v, std::string_view key);
bool as_bool(const Ordered& v, std::string_view key);

}  // namespace lumora::core::json

#include "core/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "core/error.hpp"

namespace lumora::core::json {

namespace {

std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

[[noreturn]] void invalid_type(std::string_view key, std::string_view expected, const Value& v) {
  throw Error(
      fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, type_name(v)),
      ErrorKind::invalid_data);
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is ours
// to show.
std::string parser_text(const std::exception& e) {
  std::string_view s = e.what();
  if (!s.empty() && s.front() == '[') {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

Value parse(std::string_view text) {
  // One set of seen keys per open object; the callback sees keys before their values.
  std::vector<std::set<std::string>> seen;
  auto check = [&](int /*depth*/, nlohmann::json::parse_event_t event, Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        seen.emplace_back();
        break;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::key: {
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second) {
          throw Error(fmt::format("duplicate field `{}`", key), ErrorKind::invalid_data);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), check);
  } catch (const Error&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw Error(parser_text(e), ErrorKind::invalid_data);
  }
}

std::string dump(const Ordered& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const Value& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string as_text(const Value& v, std::string_view key) {
  if (!v.is_string()) invalid_type(key, "a string", v);
  return v.get<std::string>();
}

std::uint64_t as_u64(const Value& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  if (v.is_number()) {
    throw Error(fmt::format("invalid value for `{}`: expected an unsigned 64-bit integer, found {}",
                            key, v.dump()),
                ErrorKind::invalid_data);
  }
  invalid_type(key, "an unsigned 64-bit integer", v);
}

bool as_bool(const Value& v, std::string_view key) {
  if (!v.is_boolean()) invalid_type(key, "a boolean", v);
  return v.get<bool>();
}

Fields::Fields(const Value& v, std::string_view what) : v_(v) {
  if (!v.is_object()) {
    throw Error(fmt::format("expected an object for {}, found {}", what, type_name(v)),
                ErrorKind::invalid_data);
  }
}

const Value* Fields::find(std::string_view key) const {
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Value& Fields::at(std::string_view key) const {
  auto it = v_.find(key);
  if (it == v_.end()) {
    throw Error(fmt::format("missing field `{}`", key), ErrorKind::invalid_data);
  }
  return *it;
}

std::string Fields::text(std::string_view key) const {
  return as_text(at(key), key);
}

std::optional<std::string> Fields::opt_text(std::string_view key) const {
  if (const auto* v = find(key)) return as_text(*v, key);
  return std::nullopt;
}

std::uint64_t Fields::u64(std::string_view key) const {
  return as_u64(at(key), key);
}

std::optional<std::uint64_t> Fields::opt_u64(std::string_view key) const {
  if (const auto* v = find(key)) return as_u64(*v, key);
  return std::nullopt;
}

bool Fields::boolean(std::string_view key) const {
  return as_bool(at(key), key);
}

std::optional<bool> Fields::opt_bool(std::string_view key) const {
  if (const auto* v = find(key)) return as_bool(*v, key);
  return std::nullopt;
}

const Value& Fields::array(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_array()) invalid_type(key, "an array", v);
  return v;
}

const Value* Fields::opt_array(std::string_view key) const {
  const auto* v = find(key);
  if (v != nullptr && !v->is_array()) invalid_type(key, "an array", *v);
  return v;
}

const Value& Fields::object(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_object()) invalid_type(key, "an object", v);
  return v;
}

}  // namespace lumora::core::json

/*
 * Parses JSON strictly, writes it back as text and reads typed members from objects, with failures
 * thrown as invalid_data errors that name the field where there is one. Parsing drives a Builder
 * through nlohmann's event interface, so duplicate keys and excessive nesting are refused while
 * the value is being built. BasicFields wraps an object and remembers each member it was asked
 * for, which lets rest() return the others; it must therefore be called after the known fields
 * have been read. The same templates serve both the plain and the ordered value type.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"

namespace lumora::core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Error texts quote the input: control characters go through escape_control and every
// byte that does not start a valid UTF-8 sequence is shown as \xNN, so a hostile file cannot
// forge log lines or leave broken text in a message.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += escape_control(text.substr(i, 1));
      ++i;
      continue;
    }
    // Takes the sequence length from the lead byte; 0 marks a byte that cannot start one, such as
    // a continuation byte or 0xC0, which would be an overlong form.
    std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    // The length check comes first because substr would quietly shorten a sequence cut off by the
    // end of the text. A lone 0xC3 before the letter a comes out as \xc3a.
    if (n != 0 && i + n <= text.size() && valid_utf8(text.substr(i, n))) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++i;
    }
  }
  return out;
}

[[noreturn]] void fail(std::string text) {
  throw Error(std::move(text), ErrorKind::invalid_data);
}

template <class J>
std::string type_name(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "a boolean";
    case J::value_t::string:
      return "a string";
    case J::value_t::array:
      return "an array";
    case J::value_t::object:
      return "an object";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

template <class J>
[[noreturn]] void invalid_type(std::string_view key, std::string_view expected, const J& v) {
  fail(fmt::format("invalid type for `{}`: expected {}, found {}", shown(key), expected,
                   type_name(v)));
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is ours
// to show.
std::string parser_text(const std::exception& e) {
  std::string_view s = e.what();
  if (!s.empty() && s.front() == '[') {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return shown(s);
}

// Appends a member known to be new. ordered_map's own insertion searches the whole object
// first, which would make a wide object quadratic.
template <class V>
Ordered& append(Ordered& object, std::string key, V&& value) {
  // ordered_map is a vector of pairs underneath, and adding through that base skips the key
  // search. The reference returned lasts until the object grows again.
  auto& members = static_cast<Ordered::object_t::Container&>(object.get_ref<Ordered::object_t&>());
  members.emplace_back(std::move(key), std::forward<V>(value));
  return members.back().second;
}

// Builds the value while it is read, refusing a key already seen in the same object. A
// plain object is a map and is its own set of keys; an ordered one is a vector, so it keeps
// a set beside it. Each key costs one lookup, whatever the nesting.
template <class J>
class Builder final : public nlohmann::json_sax<J> {
  using Base = nlohmann::json_sax<J>;

 public:
  // Moves the result out, so a builder serves one parse.
  J take() { return std::move(root_); }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(typename Base::number_integer_t v) override { return put(v); }
  bool number_unsigned(typename Base::number_unsigned_t v) override { return put(v); }
  bool number_float(typename Base::number_float_t v, const typename Base::string_t&) override {
    return put(v);
  }
  bool string(typename Base::string_t& v) override { return put(std::move(v)); }
  // JSON text has no binary values; the override is here because the interface requires it.
  bool binary(typename Base::binary_t& v) override { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(typename J::object_t()); }
  bool start_array(std::size_t) override { return open(typename J::array_t()); }
  bool end_object() override {
    open_.pop_back();
    if constexpr (kOrdered) keys_.pop_back();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }

  bool key(typename Base::string_t& k) override {
    if constexpr (kOrdered) {
      // The set takes a copy of the key, since the key itself is moved into the member on the next
      // line.
      if (!keys_.back().insert(k).second) duplicate(k);
      slot_ = &append(*open_.back(), std::move(k), nullptr);
    } else {
      auto& object = open_.back()->template get_ref<typename J::object_t&>();
      auto [it, inserted] = object.emplace(std::move(k), nullptr);
      // The name is read from the stored member, because `k` may already have been moved from.
      if (!inserted) duplicate(it->first);
      slot_ = &it->second;
    }
    return true;
  }

  // Throws instead of returning false, so a syntax error leaves the parser as an Error with the
  // parser's own explanation.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fail(parser_text(e));
  }

 private:
  static constexpr bool kOrdered = std::is_same_v<J, Ordered>;

  [[noreturn]] static void duplicate(std::string_view key) {
    fail(fmt::format("duplicate field `{}`", shown(key)));
  }

  template <class V>
  J* place(V&& v) {
    // With nothing open the value is the document itself. Otherwise it goes to the end of the
    // innermost array or replaces the null that key() left in the innermost object.
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.template get_ref<typename J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = J(std::forward<V>(v));
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  template <class V>
  bool open(V&& container) {
    // Checked before the push, so exactly max_depth containers may be open at once. If the limit
    // were 2, [[1]] would pass and [[[1]]] would fail at its third bracket.
    if (open_.size() >= max_depth) fail(fmt::format("nesting deeper than {} levels", max_depth));
    open_.push_back(place(std::forward<V>(container)));
    if constexpr (kOrdered) {
      // Only objects get a key set, matching end_object(), which pops one, and end_array(), which
      // does not.
      if (open_.back()->is_object()) keys_.emplace_back();
    }
    return true;
  }

  J root_;
  // The arrays and objects still open, innermost last. Each is the last member of its
  // parent, which grows no further until it closes, so the pointers stay valid.
  std::vector<J*> open_;
  J* slot_ = nullptr;  // the member whose key was just read
  std::vector<std::unordered_set<std::string>> keys_;
};

template <class J>
J parse_as(std::string_view text) {
  Builder<J> builder;
  try {
    if (!J::sax_parse(text.begin(), text.end(), &builder)) fail("invalid JSON");
  } catch (const Error&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    fail(parser_text(e));
  }
  return builder.take();
}

template <class J>
std::string text_of(const J& v, std::string_view key) {
  if (!v.is_string()) invalid_type(key, "a string", v);
  return v.template get<std::string>();
}

template <class J>
std::uint64_t u64_of(const J& v, std::string_view key) {
  // The parser stores non-negative integers as unsigned; the signed branch below serves values
  // built in code from signed integers.
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  // Numbers that do not fit get a value error instead of a type error: -1, 1.5 and even 1.0 end
  // here, while the string "7" is reported as the wrong type.
  if (v.is_number()) {
    fail(fmt::format("invalid value for `{}`: expected an unsigned 64-bit integer, found {}",
                     shown(key), v.dump()));
  }
  invalid_type(key, "an unsigned 64-bit integer", v);
}

template <class J>
bool bool_of(const J& v, std::string_view key) {
  if (!v.is_boolean()) invalid_type(key, "a boolean", v);
  return v.template get<bool>();
}

}  // namespace

Value parse(std::string_view text) {
  return parse_as<Value>(text);
}

Ordered parse_ordered(std::string_view text) {
  return parse_as<Ordered>(text);
}

std::string dump(const Ordered& v, int indent) {
  // Non-ASCII text is written as it is, and invalid UTF-8 inside a string becomes the replacement
  // character instead of making the dump throw. A negative indent gives a single line.
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const Value& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string as_text(const Value& v, std::string_view key) {
  return text_of(v, key);
}
std::uint64_t as_u64(const Value& v, std::string_view key) {
  return u64_of(v, key);
}
bool as_bool(const Value& v, std::string_view key) {
  return bool_of(v, key);
}
std::string as_text(const Ordered& v, std::string_view key) {
  return text_of(v, key);
}
std::uint64_t as_u64(const Ordered& v, std::string_view key) {
  return u64_of(v, key);
}
bool as_bool(const Ordered& v, std::string_view key) {
  return bool_of(v, key);
}

template <class J>
BasicFields<J>::BasicFields(const J& v, std::string_view what) : v_(v) {
  if (!v.is_object()) {
    fail(fmt::format("expected an object for {}, found {}", shown(what), type_name(v)));
  }
}

template <class J>
const J* BasicFields<J>::find(std::string_view key) const {
  // An absent member and one that is null both give nullptr, so the opt_ readers treat them alike.
  auto it = v_.find(key);
  if (it == v_.end()) return nullptr;
  // Recorded before the null test, so a known field set to null is not returned by rest().
  asked_.push_back(&*it);
  return it->is_null() ? nullptr : &*it;
}

template <class J>
const J& BasicFields<J>::at(std::string_view key) const {
  // Unlike find(), this lets a null through; the typed readers then reject it with "found null".
  auto it = v_.find(key);
  if (it == v_.end()) fail(fmt::format("missing field `{}`", shown(key)));
  asked_.push_back(&*it);
  return *it;
}

template <class J>
std::string BasicFields<J>::text(std::string_view key) const {
  return text_of(at(key), key);
}

template <class J>
std::optional<std::string> BasicFields<J>::opt_text(std::string_view key) const {
  // Only absence and null give nullopt; a value of the wrong type still throws.
  if (const auto* v = find(key)) return text_of(*v, key);
  return std::nullopt;
}

template <class J>
std::uint64_t BasicFields<J>::u64(std::string_view key) const {
  return u64_of(at(key), key);
}

template <class J>
std::optional<std::uint64_t> BasicFields<J>::opt_u64(std::string_view key) const {
  if (const auto* v = find(key)) return u64_of(*v, key);
  return std::nullopt;
}

template <class J>
bool BasicFields<J>::boolean(std::string_view key) const {
  return bool_of(at(key), key);
}

template <class J>
std::optional<bool> BasicFields<J>::opt_bool(std::string_view key) const {
  if (const auto* v = find(key)) return bool_of(*v, key);
  return std::nullopt;
}

template <class J>
const J& BasicFields<J>::array(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_array()) invalid_type(key, "an array", v);
  return v;
}

template <class J>
const J* BasicFields<J>::opt_array(std::string_view key) const {
  const auto* v = find(key);
  if (v != nullptr && !v->is_array()) invalid_type(key, "an array", *v);
  return v;
}

template <class J>
const J& BasicFields<J>::object(std::string_view key) const {
  const auto& v = at(key);
  if (!v.is_object()) invalid_type(key, "an object", v);
  return v;
}

template <class J>
Ordered BasicFields<J>::rest() const {
  // Members are identified by address, not by name. std::less gives pointers a total order even
  // across separate allocations, and a field asked for twice merely appears twice in the list.
  std::sort(asked_.begin(), asked_.end(), std::less<>());
  Ordered out = Ordered::object();
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    // With members a, b and c of which only b was asked for, a and c are copied out in the
    // source's iteration order. Keys within one object are unique, as append() requires.
    if (!std::binary_search(asked_.begin(), asked_.end(), &*it, std::less<>()))
      append(out, it.key(), *it);
  }
  return out;
}

// The member definitions are in this source file, so these two instantiations are what other
// translation units link against; another value type would need its own line here.
template class BasicFields<Value>;
template class BasicFields<Ordered>;

}  // namespace lumora::core::json

// Every file the program reads and much of what peers send is JSON: the strict reader must
// refuse bad text with a clean message and never crash, both readers must agree, and the
// record reader must survive any object it is handed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace json = lumora::core::json;
using lumora::core::Error;

namespace {

// An error text quotes the input only escaped.
void check_text(const std::string& text) {
  if (!lumora::core::valid_utf8(text)) std::abort();
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

// Reads every member of `object` with each accessor, as a record reader that does not know
// the keys would, then checks that rest() holds exactly the members left unasked.
void walk(const json::Ordered& object) {
  json::OrderedFields f(object, "record");
  std::size_t i = 0;
  std::vector<std::string> unasked;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    const std::string& key = it.key();
    if (i % 2 == 1) {
      unasked.push_back(key);
      continue;
    }
    auto attempt = [](auto&& read) {
      try {
        read();
      } catch (const Error& e) {
        check_text(e.chain());
      }
    };
    attempt([&] { (void)f.text(key); });
    attempt([&] { (void)f.opt_text(key); });
    attempt([&] { (void)f.u64(key); });
    attempt([&] { (void)f.opt_u64(key); });
    attempt([&] { (void)f.boolean(key); });
    attempt([&] { (void)f.opt_bool(key); });
    attempt([&] { (void)f.array(key); });
    attempt([&] { (void)f.opt_array(key); });
    attempt([&] { (void)f.object(key); });
    if (&f.at(key) != &*it) std::abort();
  }
  auto rest = f.rest();
  if (rest.size() != unasked.size()) std::abort();
  i = 0;
  for (auto it = rest.begin(); it != rest.end(); ++it, ++i) {
    if (it.key() != unasked[i] || *it != object.at(unasked[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const Error& e) {
    check_text(e.chain());
    // The ordered reader refuses the same texts.
    try {
      (void)json::parse_ordered(text);
    } catch (const Error&) {
      return 0;
    }
    std::abort();
  }
  auto ordered = json::parse_ordered(text);
  if (json::Value(ordered) != value) std::abort();
  // What was read writes back to text that reads the same.
  if (json::parse(json::dump(value)) != value) std::abort();
  if (json::dump(json::parse_ordered(json::dump(ordered))) != json::dump(ordered)) std::abort();

  std::vector<const json::Ordered*> todo{&ordered};
  while (!todo.empty()) {
    const auto* v = todo.back();
    todo.pop_back();
    if (v->is_object()) walk(*v);
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return 0;
}

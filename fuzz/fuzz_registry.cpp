// registry.json as the lenient reader takes it: any text is refused with "invalid
// registry.json", exactly as the general reader refuses it, or read into the record the
// general reader reads, which writes back to a text reading the same again.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // parse reads its own file form by a quicker path; it must agree with the general reader
  // on every text, in the record read or in the error's whole chain.
  std::string general_error;
  registry::Registry general;
  try {
    general = registry::Registry::from_json(core::json::parse(text));
  } catch (const core::Error& e) {
    general_error = "invalid registry.json: " + e.chain();
  }
  registry::Registry r;
  try {
    r = registry::Registry::parse(text);
  } catch (const core::Error& e) {
    if (std::strcmp(e.what(), "invalid registry.json") != 0) std::abort();
    if (e.chain() != general_error) std::abort();
    return 0;
  }
  if (!general_error.empty() || !(r == general)) std::abort();
  // Numbers the writer cannot keep as they were (an overflowing float) settle after one
  // pass, so the second pass must give the same text.
  std::string once = r.to_text();
  std::string twice = registry::Registry::parse(once).to_text();
  if (registry::Registry::parse(twice).to_text() != twice) std::abort();
  return 0;
}

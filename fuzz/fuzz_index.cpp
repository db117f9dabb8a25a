// The index bytes that follow an IndexData response: a sequence of entries.
#include "proto_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::proto;
  return fuzz::check<std::vector<Entry>>(data, size, [](const std::vector<Entry>& entries) {
    for (const Entry& e : entries) (void)to_text(Response{Response::Entry{e}});
  });
}

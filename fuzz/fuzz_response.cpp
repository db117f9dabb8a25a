// A response as a host or member returns it.
#include "proto_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::proto;
  return fuzz::check<Response>(data, size, [](const Response& r) { (void)to_text(r); });
}

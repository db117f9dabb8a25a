// A request as a guest, a browser or a member sends it.
#include "proto_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::proto;
  return fuzz::check<Request>(data, size, [](const Request& r) { (void)to_text(r); });
}

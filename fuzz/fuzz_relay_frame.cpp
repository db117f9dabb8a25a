// Any message a relay peer sends must decode to a frame or fail with core::Error, and a
// decoded frame must encode back to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/error.hpp"
#include "p2p/relay_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> message(data, size);
  try {
    auto frame = lumora::p2p::relay::decode(message);
    auto again = lumora::p2p::relay::encode(frame);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  } catch (const lumora::core::Error&) {
  }
  return 0;
}

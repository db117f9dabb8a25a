// Any bytes a peer sends as a blob request must decode or fail with core::Error, and a
// decoded request must encode back to the very same bytes (its ranges are canonical).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "blobstore/encoding.hpp"
#include "core/error.hpp"

namespace bs = lumora::blobstore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  bs::Request r;
  try {
    r = bs::decode_request(in);
  } catch (const lumora::core::Error&) {
    return 0;
  }
  auto again = bs::encode_request(r);
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) {
    std::abort();
  }
  if (r.chunks.ranges().size() > bs::max_ranges) std::abort();
  return 0;
}

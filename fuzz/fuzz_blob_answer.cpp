// Whatever a provider sends, the decoder must fail with core::Error or hand out only bytes
// that truly belong to the blob at their place: a fuzzer that makes it accept one wrong
// byte has found a way to corrupt a download.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "blobstore/encoding.hpp"
#include "core/error.hpp"

namespace bs = lumora::blobstore;

namespace {

// Five groups and a bit: a tree with parents at three levels and a short last group.
const std::vector<std::uint8_t>& blob() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(5 * bs::group_size + 100);
    std::uint32_t x = 12345;
    for (auto& b : d) {
      x = x * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return d;
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bs::Hash hash = bs::hash_bytes(blob());
  if (size < 2) return 0;
  // The first two bytes choose what was asked for, as chunk numbers.
  std::uint64_t a = data[0], b = data[1];
  bs::RangeSet chunks = bs::RangeSet::single(std::min(a, b), std::max(a, b) + 1);
  std::optional<std::uint64_t> known;
  if (a & 0x80) known = blob().size();
  bs::Decoder dec(hash, chunks, known);
  std::span<const std::uint8_t> in(data + 2, size - 2);
  std::size_t at = 0;
  try {
    while (!dec.done()) {
      std::size_t n = dec.wanted();
      if (in.size() - at < n) return 0;
      auto item = dec.next(in.subspan(at, n));
      at += n;
      if (!item) continue;
      if (auto* g = std::get_if<bs::Decoder::Group>(&*item)) {
        std::uint64_t off = g->index * bs::group_size;
        if (off + g->data.size() > blob().size()) std::abort();
        if (std::memcmp(blob().data() + off, g->data.data(), g->data.size()) != 0) std::abort();
        if (g->data.size() != bs::group_length(blob().size(), g->index)) std::abort();
      }
    }
  } catch (const lumora::core::Error&) {
    return 0;
  }
  return 0;
}

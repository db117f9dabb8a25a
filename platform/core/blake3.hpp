// BLAKE3 hashes with 32-byte output, over the vendored implementation.
#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace lumora::core {

using Blake3Hash = std::array<std::uint8_t, 32>;

Blake3Hash blake3(std::span<const std::uint8_t> bytes);
Blake3Hash blake3(std::string_view text);

// A hash fed piece by piece; the same bytes in any split give blake3() of them all.
class Blake3 {
 public:
  Blake3();
  Blake3& update(std::span<const std::uint8_t> bytes);
  Blake3& update(std::string_view text);
  // The hash of everything so far; more may still be added afterwards.
  Blake3Hash finalize() const;

 private:
  blake3_hasher h_;
};

}  // namespace lumora::core

/*
 * Wraps the C hasher as one incremental state: the constructor initializes it, updates feed it,
 * and finalize reads it without changing it; the one-shot functions run a temporary hasher through
 * the same steps.
 */
#include "core/blake3.hpp"

namespace lumora::core {

Blake3::Blake3() {
  blake3_hasher_init(&h_);
}

Blake3& Blake3::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&h_, bytes.data(), bytes.size());
  return *this;
}

Blake3& Blake3::update(std::string_view text) {
  blake3_hasher_update(&h_, text.data(), text.size());
  return *this;
}

Blake3Hash Blake3::finalize() const {
  Blake3Hash out;
  blake3_hasher_finalize(&h_, out.data(), out.size());
  return out;
}

Blake3Hash blake3(std::span<const std::uint8_t> bytes) {
  return Blake3().update(bytes).finalize();
}

Blake3Hash blake3(std::string_view text) {
  return Blake3().update(text).finalize();
}

}  // namespace lumora::core

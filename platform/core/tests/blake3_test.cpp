/*
 * Checks the BLAKE3 hasher against two known digests, then against itself: the same bytes fed
 * through update in pieces of several sizes must end in the digest of the one-shot call.
 */
#include "core/blake3.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace lumora::core;

TEST(Blake3, KnownVectors) {
  EXPECT_EQ(hex(blake3(std::span<const std::uint8_t>{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalMatchesOneShotWhateverTheSplit) {
  // Past several 1 KiB chunks and the SIMD batch sizes.
  std::vector<std::uint8_t> data(100'003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto whole = blake3(data);
  // Sizes sit below, on and past the 1 KiB chunk edge; the last piece is cut short, so 65536
  // leaves 34467 bytes for the second update.
  for (std::size_t piece : {1u, 63u, 1024u, 4097u, 65536u}) {
    SCOPED_TRACE(piece);
    Blake3 h;
    for (std::size_t at = 0; at < data.size(); at += piece)
      h.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    EXPECT_EQ(h.finalize(), whole);
  }
  Blake3 h;
  h.update("ab");
  auto partial = h.finalize();
  EXPECT_EQ(partial, blake3("ab"));
  EXPECT_EQ(h.update("c").finalize(), blake3("abc")) << "finalize leaves the hasher usable";
}

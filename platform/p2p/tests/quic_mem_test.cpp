#include "p2p/quic_mem.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumora::p2p::detail {
namespace {

void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

bool aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 16 == 0;
}

TEST(QuicMem, BlocksOfEverySizeKeepTheirBytesThroughRealloc) {
  const ngtcp2_mem* m = quic_mem();
  // From small to paged, paged to small, within the same pages, and beyond the pool.
  struct Case {
    std::size_t from, to;
  };
  const Case cases[] = {
      {16, 100},
      {100, 16},
      {1000, page_block + 1},
      {3 * page_block, 200},
      {page_block, page_block + 8},
      {page_block + 8, page_block},
      {2 * page_block, 10 * page_block},
      {10 * page_block, 100 * page_block},
      {100 * page_block, page_block},
      {0, 64},
      // Small blocks share the first pages of large ones, in pieces of a few sizes: within
      // a piece, to a larger one, from the largest piece to malloc and back.
      {40, 48},
      {40, 60},
      {1200, 1300},
      {2000, 2600},
      {2600, 2000},
      {300, 3 * page_block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    void* p = m->malloc(c.from, m->user_data);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p));
    fill(p, c.from, 3);
    void* q = m->realloc(p, c.to, m->user_data);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(aligned(q));
    EXPECT_TRUE(holds(q, std::min(c.from, c.to), 3));
    fill(q, c.to, 5);
    EXPECT_TRUE(holds(q, c.to, 5));
    m->free(q, m->user_data);
  }
  m->free(nullptr, m->user_data);
  void* empty = m->realloc(nullptr, 0, m->user_data);
  EXPECT_NE(empty, nullptr);
  m->free(empty, m->user_data);
}

TEST(QuicMem, CallocZeroesEvenReusedBlocksAndRefusesOverflow) {
  const ngtcp2_mem* m = quic_mem();
  for (std::size_t n :
       {std::size_t{24}, std::size_t{700}, std::size_t{2400}, page_block, 3 * page_block}) {
    SCOPED_TRACE(n);
    // Dirty a block of the size, free it, and ask for a zeroed one.
    void* dirty = m->malloc(n, m->user_data);
    std::memset(dirty, 0xab, n);
    m->free(dirty, m->user_data);
    auto* z = static_cast<std::uint8_t*>(m->calloc(1, n, m->user_data));
    ASSERT_NE(z, nullptr);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[i], 0) << i;
    m->free(z, m->user_data);
  }
  EXPECT_EQ(m->calloc(SIZE_MAX / 8, 16, m->user_data), nullptr);
  EXPECT_EQ(m->malloc(SIZE_MAX - 8, m->user_data), nullptr);
}

// Connections come and go all day: freed blocks serve the next ones instead of more pages.
TEST(QuicMem, FreedBlocksAreReused) {
  const ngtcp2_mem* m = quic_mem();
  auto round = [m] {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) {
      std::size_t n = page_block + static_cast<std::size_t>(i % 5) * page_block;
      void* p = m->malloc(n, m->user_data);
      fill(p, 64, 1);
      blocks.push_back(p);
    }
    for (void* p : blocks) m->free(p, m->user_data);
  };
  round();
  const std::size_t after_first = quic_mem_mapped_pages();
  for (int i = 0; i < 20; ++i) round();
  EXPECT_EQ(quic_mem_mapped_pages(), after_first);
}

// What connections hold at once, small and large blocks mixed: no block overlaps another
// or the head of a large one, and freed ones serve the next round.
TEST(QuicMem, MixedBlocksNeverOverlapAndAreReused) {
  const ngtcp2_mem* m = quic_mem();
  const std::size_t sizes[] = {32,   64,   108,  168,  216,  256,  348,   512, 1048,
                               2048, 2544, 2545, 4248, 7192, 8216, 12184, 8352};
  struct Block {
    std::uint8_t* p;
    std::size_t n;
  };
  auto round = [&](int seed) {
    std::vector<Block> blocks;
    for (int conn = 0; conn < 150; ++conn) {
      for (std::size_t n : sizes) {
        auto* p = static_cast<std::uint8_t*>(n == 168 || n == 8352 ? m->calloc(1, n, m->user_data)
                                                                   : m->malloc(n, m->user_data));
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(aligned(p));
        fill(p, n, static_cast<std::uint8_t>(seed + blocks.size()));
        blocks.push_back({p, n});
      }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(holds(blocks[i].p, blocks[i].n, static_cast<std::uint8_t>(seed + i))) << i;
    }
    // Every other one first, so that the free lists mix.
    for (std::size_t i = 0; i < blocks.size(); i += 2) m->free(blocks[i].p, m->user_data);
    for (std::size_t i = 1; i < blocks.size(); i += 2) m->free(blocks[i].p, m->user_data);
  };
  round(0);
  const std::size_t after_first = quic_mem_mapped_pages();
  for (int i = 1; i < 6; ++i) round(i);
  EXPECT_EQ(quic_mem_mapped_pages(), after_first);
}

// After a crowd of connections has gone, their pages go back to the kernel but for a
// reserve, the first pages (where small blocks live) included once their small blocks are
// freed too.
TEST(QuicMem, PagesOfFreedBlocksGoBackBeyondAReserve) {
  const ngtcp2_mem* m = quic_mem();
  std::vector<void*> blocks;
  for (int i = 0; i < 3000; ++i) {
    for (std::size_t n : {page_block, std::size_t{100}, std::size_t{1000}}) {
      auto* p = static_cast<std::uint8_t*>(m->malloc(n, m->user_data));
      ASSERT_NE(p, nullptr);
      p[0] = 1;
      p[n - 1] = 1;
      blocks.push_back(p);
    }
  }
  const std::size_t busy = quic_mem_resident_pages();
  for (void* p : blocks) m->free(p, m->user_data);
  const std::size_t idle = quic_mem_resident_pages();
  if (busy == 0) GTEST_SKIP() << "blocks come from malloc in this build";
  EXPECT_GE(busy, 6000u);
  // 2048 pages are kept for reuse; some pages still hold small blocks freed after their
  // large ones.
  EXPECT_LT(idle, 2048u + 600u);
}

}  // namespace
}  // namespace lumora::p2p::detail

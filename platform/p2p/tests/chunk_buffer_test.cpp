// Stream bytes at absolute offsets: what goes in comes out unchanged, whatever the mix of
// appends, partial reads and releases, also while released blocks are reused.
#include "p2p/chunk_buffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace lumora::p2p::detail {
namespace {

std::vector<std::uint8_t> pattern(std::uint64_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 131 + 7);
  return v;
}

// The bytes iov() describes from `from` to the end.
std::vector<std::uint8_t> gathered(const ChunkBuffer& b, std::uint64_t from) {
  std::vector<std::uint8_t> out;
  ngtcp2_vec vec[8];
  while (from < b.end()) {
    std::size_t n = b.iov(from, vec, 8);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
      from += vec[i].len;
    }
  }
  return out;
}

// The send side: appends of many sizes, acknowledgements that release up to an offset,
// and the retransmission view (iov) checked against what was written, over several
// megabytes so that blocks are released and reused many times.
TEST(ChunkBuffer, SendSideKeepsUnacknowledgedBytesThroughReuse) {
  std::mt19937 rng(12345);
  ChunkBuffer b;
  std::uint64_t written = 0;
  std::uint64_t acked = 0;
  for (int step = 0; step < 4000; ++step) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(0, 90000)(rng);
    b.append(pattern(written, n));
    written += n;
    ASSERT_EQ(b.end(), written);
    // Acknowledge part of what is outstanding, sometimes all of it.
    std::uint64_t upto = step % 7 == 0 ? written
                                       : acked + std::uniform_int_distribution<std::uint64_t>(
                                                     0, (written - acked) * 3 / 4)(rng);
    b.release_to(upto);
    acked = std::max(acked, upto);
    ASSERT_EQ(b.begin(), acked);
    ASSERT_LE(b.spares(), ChunkBuffer::max_spares);
    if (step % 50 == 0 || written - acked < 200000) {
      auto from = acked + (written - acked) / 3;
      ASSERT_EQ(gathered(b, from), pattern(from, static_cast<std::size_t>(written - from)))
          << "step " << step;
    }
  }
}

// The receive side: appends and reads into buffers of assorted sizes come out in order.
TEST(ChunkBuffer, ReceiveSideReadsInOrderThroughReuse) {
  std::mt19937 rng(777);
  ChunkBuffer b;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  std::vector<std::uint8_t> buf;
  for (int step = 0; step < 4000; ++step) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 70000)(rng);
    b.append(pattern(in, n));
    in += n;
    buf.resize(std::uniform_int_distribution<std::size_t>(1, 100000)(rng));
    std::size_t got = b.read(buf);
    ASSERT_EQ(got, std::min<std::uint64_t>(buf.size(), in - out));
    buf.resize(got);
    ASSERT_EQ(buf, pattern(out, got)) << "step " << step;
    out += got;
    ASSERT_EQ(b.size(), in - out);
  }
}

}  // namespace
}  // namespace lumora::p2p::detail

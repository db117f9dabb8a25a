// The GSO batching rule: equal segments, only the last one shorter, one path per batch.
#include "p2p/gso_batch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lumora::p2p::detail {
namespace {

// The local side is fixed, so two of these paths differ exactly when their ports do.
NetPath path_to(unsigned short port) {
  return NetPath::of({boost::asio::ip::make_address("127.0.0.1"), 1000},
                     {boost::asio::ip::make_address("127.0.0.1"), port});
}

// Writes packets of the given sizes (each filled with its index) and returns the batches as
// the socket would get them: their packet sizes, in order.
std::vector<std::vector<std::size_t>> batches_of(const std::vector<std::size_t>& sizes,
                                                 const std::vector<unsigned short>& ports = {}) {
  GsoBatch batch(65000, 64);
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> current;
  // Compares the sizes recorded here with what the batch holds, so it must run before clear() or
  // restart() changes the batch.
  auto sent = [&] {
    // Every segment the kernel cuts must hold one packet's bytes only.
    std::size_t off = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
      EXPECT_LE(off + current[i], batch.size());
      // The last packet is exempt, since it may be shorter than the segment. The sum below still
      // covers it.
      if (i + 1 < current.size()) {
        EXPECT_EQ(current[i], batch.segment());
      }
      off += current[i];
    }
    EXPECT_EQ(off, batch.size());
    out.push_back(current);
    current.clear();
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto path = path_to(ports.empty() ? 2000 : ports[i]);
    // Room has to be made before the packet is written, because its bytes go to the tail before
    // append() decides whether they join the batch.
    if (batch.full(sizes[i])) {
      sent();
      batch.clear();
    }
    std::memset(batch.tail(), static_cast<int>(i), sizes[i]);
    // A refused packet already lies behind the batch's own bytes. With 1200, 800, 800 the third is
    // refused, the first two are reported as sent, and restart() brings the third to the front.
    if (!batch.append(sizes[i], path)) {
      sent();
      batch.restart(sizes[i], path);
      EXPECT_EQ(batch.data()[0], static_cast<std::uint8_t>(i)) << "the packet moved to the front";
    }
    current.push_back(sizes[i]);
  }
  // The loop reports a batch only when a later packet pushes it out, so the last one is reported
  // here.
  if (!batch.empty()) sent();
  return out;
}

TEST(GsoBatch, FollowsTheSegmentRule) {
  using B = std::vector<std::vector<std::size_t>>;
  struct Case {
    std::string label;
    std::vector<std::size_t> sizes;
    std::vector<unsigned short> ports;
    B batches;
  };
  std::vector<Case> cases = {
      {"equal packets share a batch", {1200, 1200, 1200}, {}, {{1200, 1200, 1200}}},
      {"a shorter last packet may end a batch", {1200, 1200, 800}, {}, {{1200, 1200, 800}}},
      {"nothing follows a shorter packet", {1200, 800, 800}, {}, {{1200, 800}, {800}}},
      {"data after an ACK-only packet starts a new batch",
       {60, 1200, 1200},
       {},
       {{60}, {1200, 1200}}},
      {"a larger packet starts a new batch", {1000, 1000, 1200}, {}, {{1000, 1000}, {1200}}},
      {"another path starts a new batch", {1200, 1200}, {2000, 3000}, {{1200}, {1200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(batches_of(c.sizes, c.ports), c.batches);
  }
}

TEST(GsoBatch, IsCutAtItsCapacityAndSegmentCount) {
  // 70 packets of 100 bytes are only 7,000 bytes, far below the capacity, so the segment count
  // makes the cut: 64 packets, then 6.
  auto by_segments = batches_of(std::vector<std::size_t>(70, 100));
  ASSERT_EQ(by_segments.size(), 2u);
  EXPECT_EQ(by_segments[0].size(), 64u);
  // Here the bytes make the cut: four packets take 64,000 of the 65,000 bytes, and a fifth would
  // need 80,000.
  auto by_bytes = batches_of(std::vector<std::size_t>(60, 16000));
  for (const auto& b : by_bytes) EXPECT_LE(b.size() * 16000, 65000u);
}

TEST(GsoBatch, HoldsNoBufferWhileEmpty) {
  GsoBatch batch(65000, 64);
  EXPECT_FALSE(batch.allocated()) << "an idle or half-open connection must not hold 65 kB";
  batch.tail();
  ASSERT_TRUE(batch.append(1200, path_to(2000)));
  // With a packet still waiting, release() must change nothing. It gives the memory back only once
  // clear() has emptied the batch.
  batch.release();
  EXPECT_TRUE(batch.allocated()) << "a batch not yet sent keeps its bytes";
  batch.clear();
  batch.release();
  EXPECT_FALSE(batch.allocated());
}

}  // namespace
}  // namespace lumora::p2p::detail

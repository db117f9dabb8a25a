// Stream bytes at absolute offsets, kept in growing blocks.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/container/deque.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumora::p2p::detail {

// Bytes at absolute stream offsets in growing blocks. The send side keeps them until they
// are acknowledged (ngtcp2 retransmits from our memory); the receive side until read.
// A stream that moves a lot reuses its largest blocks: handing each back to the allocator
// only to get a fresh one makes the kernel unmap and fault in the pages over and over.
// An empty buffer holds no memory (a stream that is never written to costs nothing).
class ChunkBuffer {
 public:
  static constexpr std::size_t max_block = 65536;
  static constexpr std::size_t max_spares = 2;

  void append(std::span<const std::uint8_t> data);
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  // Vectors covering [from, end), at most `max`; returns how many were filled.
  std::size_t iov(std::uint64_t from, ngtcp2_vec* vec, std::size_t max) const;
  // Forgets everything before `offset`.
  void release_to(std::uint64_t offset);
  // Copies from the beginning and releases what was copied.
  std::size_t read(std::span<std::uint8_t> out);
  void clear() { release_to(end_); }
  // Released blocks kept for reuse (at most max_spares, each of max_block bytes).
  std::size_t spares() const { return spares_.size(); }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint64_t offset = 0;  // of data[0]
  };
  boost::container::deque<Block> blocks_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spares_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace lumora::p2p::detail

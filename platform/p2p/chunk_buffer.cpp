/*
 * Queues stream bytes by absolute offset, for sending and for receiving. append() adds at end_,
 * iov() lends out pointers without copying, and release_to() moves begin_ forward and gives up
 * blocks that lie wholly behind it. read() is a copy followed by a release. Full-size blocks pass
 * from release_to() to append() through spares_.
 */
#include "p2p/chunk_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace lumora::p2p::detail {

void ChunkBuffer::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
      // Blocks grow from 4 KiB so that small messages stay small.
      std::size_t last = blocks_.empty() ? 2048 : blocks_.back().capacity;
      std::size_t cap = std::min<std::size_t>(max_block, std::max<std::size_t>(last * 2, 4096));
      Block b;
      // Spares have exactly max_block bytes, so one fits only once growth has reached that size:
      // 4096, 8192, then on to 65536.
      if (cap == max_block && !spares_.empty()) {
        b.data = std::move(spares_.back());
        spares_.pop_back();
      } else {
        b.data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      }
      b.capacity = cap;
      b.offset = end_;
      blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    std::size_t n = std::min(data.size(), b.capacity - b.used);
    std::memcpy(b.data.get() + b.used, data.data(), n);
    b.used += n;
    end_ += n;
    data = data.subspan(n);
  }
}

std::size_t ChunkBuffer::iov(std::uint64_t from, ngtcp2_vec* vec, std::size_t max) const {
  std::size_t n = 0;
  for (const Block& b : blocks_) {
    if (n == max) break;
    std::uint64_t bend = b.offset + b.used;
    // A block ending at `from` holds nothing wanted and uses up no vector.
    if (bend <= from) continue;
    std::size_t skip = from > b.offset ? static_cast<std::size_t>(from - b.offset) : 0;
    vec[n].base = b.data.get() + skip;
    vec[n].len = b.used - skip;
    ++n;
  }
  return n;
}

void ChunkBuffer::release_to(std::uint64_t offset) {
  offset = std::min(offset, end_);
  if (offset <= begin_) return;
  begin_ = offset;
  while (!blocks_.empty()) {
    const Block& b = blocks_.front();
    bool full = b.used == b.capacity;
    if (b.offset + b.used <= begin_ && (full || begin_ == end_)) {
      // The memory is moved out before the block is popped, or it would be freed with it. At two
      // spares of 64 KiB, a buffer keeps at most 128 KiB for reuse.
      if (b.capacity == max_block && spares_.size() < max_spares) {
        spares_.push_back(std::move(blocks_.front().data));
      }
      blocks_.pop_front();
    } else {
      break;
    }
  }
}

std::size_t ChunkBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  for (const Block& b : blocks_) {
    if (done == out.size()) break;
    std::uint64_t bend = b.offset + b.used;
    std::uint64_t from = begin_ + done;
    if (bend <= from) continue;
    std::size_t skip = static_cast<std::size_t>(from - b.offset);
    std::size_t n = std::min(out.size() - done, b.used - skip);
    std::memcpy(out.data() + done, b.data.get() + skip, n);
    done += n;
  }
  // Released in one step after the loop, because releasing pops blocks the loop is still walking.
  release_to(begin_ + done);
  return done;
}

}  // namespace lumora::p2p::detail

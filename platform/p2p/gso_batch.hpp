// The packets of one write pass, gathered into batches that one sendmsg with UDP_SEGMENT
// can carry. The kernel cuts a batch into segments of the first packet's size, so every
// packet must have that size but the last, which may be shorter; a packet that breaks
// this starts the next batch.
#pragma once

#include <cstdint>
#include <memory>

#include "p2p/net_path.hpp"

namespace lumora::p2p::detail {

// Whether a packet of `len` bytes may follow `count` packets of `total` bytes whose first
// had `segment` bytes, on the same path or not.
bool joins_batch(std::size_t count, std::size_t total, std::size_t segment, bool same_path,
                 std::size_t len);

class GsoBatch {
 public:
  GsoBatch(std::size_t capacity, std::size_t max_segments)
      : capacity_(capacity), max_segments_(max_segments) {}

  bool empty() const { return count_ == 0; }
  // No room for another packet of up to `max` bytes: send the batch first.
  bool full(std::size_t max) const { return size_ + max > capacity_ || count_ >= max_segments_; }
  // Where the next packet is written (at least `max` bytes, unless full(max)). The buffer
  // is allocated here, so a connection with nothing to send holds none.
  std::uint8_t* tail();
  // The packet of `len` bytes just written at tail(), for `path`. False when it cannot
  // join: send the batch, then call restart(len, path) (instead of clear) to make the
  // packet the next batch.
  bool append(std::size_t len, const NetPath& path);
  void restart(std::size_t len, const NetPath& path);
  // The batch was handed to the socket.
  void clear() { size_ = count_ = 0; }
  // Gives the buffer back while the batch is empty.
  void release();

  const std::uint8_t* data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  std::size_t segment() const { return segment_; }
  std::size_t count() const { return count_; }
  const NetPath& path() const { return path_; }
  bool allocated() const { return buf_ != nullptr; }

 private:
  std::size_t capacity_;
  std::size_t max_segments_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  NetPath path_;
};

}  // namespace lumora::p2p::detail

// What one end of a relay connection has waiting for its WebSocket writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "p2p/relay_frame.hpp"

namespace lumora::p2p::relay {

// Bounded by frames and bytes, where every datagram counts as a frame of its own. Datagrams
// queued one after another coalesce into batch frames, so that a writer sends all it finds
// in one message; any other frame keeps its place between them. Not thread-safe: the owner
// locks around it.
class Outbox {
 public:
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::size_t datagrams = 0;
  };

  // `batch_type` is FrameType::send_batch or FrameType::recv_batch.
  Outbox(FrameType batch_type, std::size_t max_frames, std::size_t max_bytes);

  // False, and nothing queued, when the datagram would go past a bound.
  bool push_datagram(const NodeId& node, std::span<const std::uint8_t> datagram);
  // One encoded frame; false when it would go past a bound.
  bool push_frame(std::vector<std::uint8_t> frame);
  // The oldest message, with every datagram queued since the last frame when it is a
  // batch. `sent`, the previous message once written, lends its storage to a later batch.
  std::optional<Message> pop(std::vector<std::uint8_t> sent = {});
  void clear();

  bool empty() const { return frames_ == 0; }
  std::size_t frames() const { return frames_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void seal();

  std::size_t max_frames_;
  std::size_t max_bytes_;
  std::deque<Message> ready_;
  // The newest datagrams, after everything in ready_.
  BatchBuilder open_;
  // Storage of a message already sent, for the batch after the open one: a busy writer
  // then fills buffers that have their size already.
  std::vector<std::uint8_t> spare_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace lumora::p2p::relay

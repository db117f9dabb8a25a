/*
 * Queues encoded messages for a writer, merging consecutive datagrams into one open batch. Pushes
 * grow open_ or close it with seal(), which moves it to the back of ready_; pop() takes from the
 * front and seals the open batch once nothing else waits. frames_ and bytes_ cover both.
 */
#include "p2p/relay_outbox.hpp"

namespace lumora::p2p::relay {

Outbox::Outbox(FrameType batch_type, std::size_t max_frames, std::size_t max_bytes)
    : max_frames_(max_frames), max_bytes_(max_bytes), open_(batch_type) {}

bool Outbox::push_datagram(const NodeId& node, std::span<const std::uint8_t> datagram) {
  if (frames_ >= max_frames_) return false;
  // A datagram that does not fit the open batch starts the next one, header and all.
  auto cost = open_.cost(datagram.size());
  // Mirrors the refusal test in add(), so that bytes_ grows by exactly what pop() later subtracts.
  if (open_.size() + cost > max_message_size || open_.count() == max_batch_datagrams) {
    cost = batch_header_size + batch_entry_overhead + datagram.size();
  }
  if (bytes_ + cost > max_bytes_) return false;
  if (!open_.add(node, datagram)) {
    seal();
    open_.add(node, datagram);
  }
  ++frames_;
  bytes_ += cost;
  return true;
}

bool Outbox::push_frame(std::vector<std::uint8_t> frame) {
  if (frames_ >= max_frames_ || bytes_ + frame.size() > max_bytes_) return false;
  // Keeps the order: datagrams pushed earlier must leave before this frame.
  seal();
  ++frames_;
  bytes_ += frame.size();
  ready_.push_back(Message{std::move(frame), 0});
  return true;
}

void Outbox::seal() {
  if (open_.empty()) return;
  auto count = open_.count();
  ready_.push_back(Message{open_.take(std::move(spare_)), count});
  spare_ = {};
}

std::optional<Outbox::Message> Outbox::pop(std::vector<std::uint8_t> sent) {
  if (sent.capacity() > spare_.capacity()) spare_ = std::move(sent);
  if (ready_.empty()) seal();
  if (ready_.empty()) {
    // An idle connection keeps no more than the open batch's storage.
    spare_ = {};
    return std::nullopt;
  }
  auto m = std::move(ready_.front());
  ready_.pop_front();
  // Zero datagrams marks a message from push_frame(), which counted as one frame.
  frames_ -= m.datagrams == 0 ? 1 : m.datagrams;
  bytes_ -= m.bytes.size();
  return m;
}

void Outbox::clear() {
  ready_.clear();
  open_.take();
  frames_ = 0;
  bytes_ = 0;
}

}  // namespace lumora::p2p::relay

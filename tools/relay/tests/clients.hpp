// Relay clients as a test thread sees them: an inbox of what one received, and a wait
// until one is connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/race.hpp"
#include "core/runtime.hpp"
#include "p2p/relay_client.hpp"

namespace lumora::relay::testing {

using namespace std::chrono_literals;

// Datagrams a relay client received, for a test thread to wait on.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<p2p::NodeId, std::vector<std::uint8_t>>> items;

  // The client keeps the inbox alive: a late datagram never finds it gone.
  static std::shared_ptr<Inbox> of(p2p::RelayClient& c) {
    auto box = std::make_shared<Inbox>();
    c.on_receive([box](const p2p::NodeId& from, std::span<const std::uint8_t> d) {
      std::lock_guard lock(box->mu);
      box->items.emplace_back(from, std::vector<std::uint8_t>(d.begin(), d.end()));
      box->cv.notify_all();
    });
    return box;
  }
  using Item = std::pair<p2p::NodeId, std::vector<std::uint8_t>>;

  std::optional<Item> pop(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !items.empty(); })) return std::nullopt;
    auto item = std::move(items.front());
    items.pop_front();
    return item;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return items.size();
  }
};

inline void wait_connected(p2p::RelayClient& c, std::chrono::milliseconds limit = 5s) {
  core::run_sync<void>([&]() { return core::with_timeout(limit, c.connected(), "not connected"); });
}

}  // namespace lumora::relay::testing

// What the directory keeps about its callers between requests: a request budget per
// caller (its address, and its node id once the signature is checked) and the signatures
// already seen within their window, so that a copied request cannot be sent again.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace lumora::directory {

// Requests allowed per second with a burst allowance, by caller. A caller quiet long
// enough to have its whole burst back is forgotten, so that the table holds only recent
// callers; past `max_callers` of those, new ones wait.
class Budgets {
 public:
  using Clock = std::chrono::steady_clock;
  Budgets(double rate, double burst, std::size_t max_callers = 100'000);
  // One request of `caller` at `now`: false when its budget is spent.
  bool take(std::string_view caller, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  void forget_idle(Clock::time_point now);

  std::mutex mu_;
  double rate_;
  double burst_;
  std::size_t max_callers_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point last_sweep_{};
};

// Signatures seen, each kept until its signed time has left the accepted window: a
// 16-byte digest of each, about 80 bytes with its place in the table and in the queue, so
// the default capacity holds an hour of a thousand requests a second.
class Seen {
 public:
  explicit Seen(std::size_t capacity = std::size_t{1} << 22) : capacity_(capacity) {}
  enum class Outcome { first, again, full };
  // Records `signature` (its bytes), valid until `until` (Unix seconds), at `now`. Past the
  // capacity nothing new is accepted until old entries expire.
  Outcome record(std::string_view signature, std::uint64_t until, std::uint64_t now);

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::mutex mu_;
  std::size_t capacity_;
  std::unordered_set<Key, KeyHash> keys_;
  std::deque<std::pair<std::uint64_t, Key>> by_expiry_;  // oldest expiry first
};

}  // namespace lumora::directory

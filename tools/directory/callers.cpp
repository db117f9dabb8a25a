#include "callers.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace lumora::directory {

Budgets::Budgets(double rate, double burst, std::size_t max_callers)
    : rate_(rate), burst_(std::max(1.0, burst)), max_callers_(max_callers) {}

bool Budgets::take(std::string_view caller, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(caller));
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_callers_) forget_idle(now);
    if (buckets_.size() >= max_callers_) return false;
    it = buckets_.emplace(std::string(caller), Bucket{burst_, now}).first;
  }
  auto& b = it->second;
  std::chrono::duration<double> dt = now - b.last;
  b.last = std::max(b.last, now);
  b.tokens = std::min(burst_, b.tokens + std::max(0.0, dt.count()) * rate_);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  // A sweep now and then keeps the table to the callers of the last few seconds.
  if (now - last_sweep_ > std::chrono::seconds(10)) forget_idle(now);
  return true;
}

void Budgets::forget_idle(Clock::time_point now) {
  last_sweep_ = now;
  const std::chrono::duration<double> refill(burst_ / rate_);
  std::erase_if(buckets_, [&](const auto& kv) {
    const auto& b = kv.second;
    return b.tokens + std::chrono::duration<double>(now - b.last).count() * rate_ >= burst_ ||
           now - b.last >= refill;
  });
}

std::size_t Seen::KeyHash::operator()(const Key& k) const noexcept {
  // The key is a digest already: its first bytes are as good a hash as any.
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

Seen::Outcome Seen::record(std::string_view signature, std::uint64_t until, std::uint64_t now) {
  Key key{};
  crypto_generichash(key.data(), key.size(),
                     reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                     nullptr, 0);
  std::lock_guard lock(mu_);
  while (!by_expiry_.empty() && by_expiry_.front().first < now) {
    keys_.erase(by_expiry_.front().second);
    by_expiry_.pop_front();
  }
  if (keys_.contains(key)) return Outcome::again;
  if (keys_.size() >= capacity_) return Outcome::full;
  keys_.insert(key);
  // Expiries arrive nearly in order; one out of order only stays a little longer.
  if (!by_expiry_.empty() && until < by_expiry_.back().first) until = by_expiry_.back().first;
  by_expiry_.emplace_back(until, key);
  return Outcome::first;
}

}  // namespace lumora::directory

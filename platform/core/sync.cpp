/*
 * Holding the mutex means having one message in a channel of capacity one: lock sends it, release
 * receives it back. Notify uses such a channel the other way round, its buffered message being the
 * stored permit. WaiterList completes its queue under its own lock.
 */
#include "core/sync.hpp"

#include "core/error.hpp"

namespace lumora::core {

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) {
    m_->slot_.try_receive([](boost::system::error_code) {});
    m_ = nullptr;
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (slot_.try_send(boost::system::error_code{})) return Guard(this);
  return std::nullopt;
}

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(Error("cancelled"));
}

Task<void> WaiterList::wait() {
  co_await wait_until([] { return false; });
}

bool WaiterList::notify() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) return false;
  // Completing only defers the caller's resumption, so no waiter runs while mu_ is held.
  waiters_.complete_front(nullptr);
  return true;
}

std::size_t WaiterList::notify_all() {
  std::lock_guard lock(mu_);
  std::size_t n = waiters_.size();
  while (!waiters_.empty()) waiters_.complete_front(nullptr);
  return n;
}

std::size_t WaiterList::fail(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  std::size_t n = waiters_.size();
  waiters_.fail_all(error);
  return n;
}

std::size_t WaiterList::size() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void Notify::notify_one() {
  // When a permit is already stored the send fails and is ignored, so three calls with nobody
  // waiting leave one permit.
  ch_.try_send(boost::system::error_code{});
}

Task<void> Notify::notified() {
  co_await ch_.async_receive(asio::use_awaitable);
}

}  // namespace lumora::core

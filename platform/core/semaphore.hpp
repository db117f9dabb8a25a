// A counting semaphore for tasks: at most `n` permits out at once, the other takers wait in
// order. A permit may be held across a co_await and is given back when it is dropped.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "core/task.hpp"

namespace lumora::core {

class Semaphore {
 public:
  // `ex` only serves the channel's own bookkeeping: takers resume on their executors.
  Semaphore(asio::any_io_executor ex, std::size_t n) : slots_(ex, n) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_ != nullptr) {
        s_->slots_.try_receive([](boost::system::error_code) {});
        s_ = nullptr;
      }
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    Semaphore* s_ = nullptr;
  };

  Task<Permit> acquire() {
    co_await slots_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Permit(this);
  }
  std::optional<Permit> try_acquire() {
    if (slots_.try_send(boost::system::error_code{})) return Permit(this);
    return std::nullopt;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// A permit of `s`, without a trip through the scheduler when one is free.
inline Task<Semaphore::Permit> take(Semaphore& s) {
  if (auto p = s.try_acquire()) co_return std::move(*p);
  co_return co_await s.acquire();
}

}  // namespace lumora::core

// What tasks share to wait for each other: an async mutex, a notify permit, queues of
// operations parked by their owner, waiter lists and a set-once cell.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/container/deque.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/task.hpp"

namespace lumora::core {

// A mutex that a task may hold across a co_await. Waiters are served in order.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(ex, 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  // Takes the mutex if it is free at once.
  std::optional<Guard> try_lock();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// Wakes one waiter; with no waiter it stores one permit, which the next wait takes.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ch_(ex, 1) {}
  void notify_one();
  // Completes after a notify_one (at once when a permit is stored).
  Task<void> notified();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// ---- operations parked by their owner -------------------------------------------------

// The cancellation of one parked operation: the caller's cancellation slot runs `cancel`
// where the operation's owner lives (set while the operation is parked).
struct CancelKey {
  std::function<void(CancelKey*)> cancel;
};

// What a cancelled waiter ends with: "cancelled".
std::exception_ptr cancelled_error();

// A type-erased completion handler that can be move-assigned: Boost 1.81's own move
// assignment wraps the source as a new handler, which wraps it again, until the stack
// runs out (a queue that erases from its middle moves its entries that way).
template <class Signature>
class AnyHandler : public asio::any_completion_handler<Signature> {
  using Base = asio::any_completion_handler<Signature>;

 public:
  using Base::Base;
  AnyHandler(AnyHandler&&) noexcept = default;
  AnyHandler& operator=(AnyHandler&& other) noexcept {
    Base taken(static_cast<Base&&>(other));
    this->swap(taken);
    return *this;
  }
};

// Operations parked until their owner completes them: each with an error or `Args`, on
// the executor of its caller, who never runs inside the owner's strand or lock; each
// cancellable on its own. Not synchronised: the owner keeps it on one strand or under one
// lock. A queue never used holds no memory; one emptied keeps its first block for the next
// operations (an owner done with it for good may let it go by assigning `{}`).
template <class... Args>
class WaiterQueue {
 public:
  using Handler = AnyHandler<void(std::exception_ptr, Args...)>;
  struct Op {
    Handler handler;
    std::shared_ptr<CancelKey> key;
    asio::any_io_executor ex;  // where the caller resumes
  };

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  template <class OnCancel>
  void push(Op op, OnCancel on_cancel) {
    if (op.key) op.key->cancel = on_cancel;
    entries_.push_back(std::move(op));
  }
  void complete_front(std::exception_ptr e, Args... args) {
    auto op = std::move(entries_.front());
    entries_.pop_front();
    finish(std::move(op), std::move(e), std::move(args)...);
  }
  void fail_all(const std::exception_ptr& e) {
    while (!entries_.empty()) complete_front(e, Args{}...);
  }
  // False when the operation is no longer parked here.
  bool cancel(CancelKey* key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key.get() == key) {
        auto op = std::move(*it);
        entries_.erase(it);
        finish(std::move(op), cancelled_error(), Args{}...);
        return true;
      }
    }
    return false;
  }
  // Deferred, not posted: a caller on this thread resumes once the owner's work is done,
  // instead of waking another thread of the pool for every completed operation.
  // The tracked executor moves into the deferred job, which is handed over through an
  // untracked copy: once this returns, nothing of the caller's context stays with whoever
  // completed it, and the caller may end its context as soon as it has resumed.
  static void finish(Op op, std::exception_ptr e, Args... args) {
    if (op.key) op.key->cancel = nullptr;
    auto to = asio::prefer(op.ex, asio::execution::outstanding_work.untracked);
    asio::defer(to, [h = std::move(op.handler), work = std::move(op.ex), e = std::move(e),
                     args...]() mutable { std::move(h)(std::move(e), std::move(args)...); });
  }

 private:
  boost::container::deque<Op> entries_;
};

// Starts `start(op)` on `strand` and waits on the caller's executor for the operation to
// complete with an R (an op of WaiterQueue<R>; WaiterQueue<> for void). Cancelling the
// caller runs the op's CancelKey on `strand`.
template <class R, class Strand, class F>
Task<R> wait_on(const Strand& strand, F start) {
  using Queue = std::conditional_t<std::is_void_v<R>, WaiterQueue<>, WaiterQueue<R>>;
  using Sig = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                 void(std::exception_ptr, detail::ValueOf<R>)>;
  auto init = [strand, start = std::move(start)](auto handler) mutable {
    auto key = std::make_shared<CancelKey>();
    asio::any_io_executor ex = asio::get_associated_executor(handler, strand.get_inner_executor());
    typename Queue::Op op{typename Queue::Handler(std::move(handler)), key, ex};
    // The type-erased handler puts a cancellation state of its own into the caller's
    // slot, so ours goes behind it.
    auto slot = op.handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([strand, key](asio::cancellation_type) {
        asio::post(strand, [key] {
          if (key->cancel) key->cancel(key.get());
        });
      });
    }
    asio::dispatch(
        strand, [start = std::move(start), op = std::move(op)]() mutable { start(std::move(op)); });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(init, asio::use_awaitable);
  } else {
    R r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(init,
                                                                             asio::use_awaitable);
    co_return r;
  }
}

// The cancellation of an operation parked in `owner->*member` (a WaiterQueue); it does
// nothing once the owner is gone.
template <class T, class W>
auto canceller(const std::shared_ptr<T>& owner, W T::*member) {
  return [w = std::weak_ptr<T>(owner), member](CancelKey* key) {
    if (auto o = w.lock()) ((*o).*member).cancel(key);
  };
}

// Tasks parked until something they wait for happens: notify() wakes the one that waited
// longest, notify_all() every one, fail() ends every one with an error. Unlike Notify, a
// wake with nobody waiting is not kept, so a waiter checks its condition before wait()
// under the same lock or strand as whoever notifies. A waiter that is cancelled leaves the
// list at once with "cancelled". Waiters may be woken from any thread and resume on their
// own executors; the list must outlive them.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  Task<void> wait();
  // Returns at once when `ready()` is true, else parks like wait(). `ready` is called under
  // the list's lock, so a change made before a notify is either seen by it or followed by a
  // wake of this waiter; whoever changes the state notifies after the change.
  template <class Ready>
  Task<void> wait_until(Ready ready) {
    auto init = [this, &ready](auto handler) {
      auto key = std::make_shared<CancelKey>();
      // The caller's context stays busy while it waits.
      asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
      Queue::Op op{Queue::Handler(std::move(handler)), key, std::move(ex)};
      auto slot = op.handler.get_cancellation_slot();
      std::lock_guard lock(mu_);
      bool now = false;
      try {
        now = ready();
      } catch (...) {
        Queue::finish(std::move(op), std::current_exception());
        return;
      }
      if (now) {
        Queue::finish(std::move(op), nullptr);
        return;
      }
      if (slot.is_connected()) {
        slot.assign([this, key](asio::cancellation_type) {
          std::lock_guard lock(mu_);
          if (key->cancel) key->cancel(key.get());
        });
      }
      waiters_.push(std::move(op), [this](CancelKey* k) { waiters_.cancel(k); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        init, asio::use_awaitable);
  }
  // False when nobody was waiting.
  bool notify();
  // How many were woken.
  std::size_t notify_all();
  std::size_t fail(std::exception_ptr error);
  std::size_t size() const;

 private:
  using Queue = WaiterQueue<>;
  mutable std::mutex mu_;
  Queue waiters_;
};

// A value that is set once and read many times; readers may wait for it.
template <class T>
class OnceCell {
 public:
  // False, and `value` dropped, when the cell was already set.
  bool set(T value) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
    return true;
  }
  const T* get() const {
    std::lock_guard lock(mu_);
    return value_ ? &*value_ : nullptr;
  }
  Task<const T*> wait() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (value_) co_return &*value_;
      w = std::make_shared<Waiter>(co_await asio::this_coro::executor, 1);
      waiters_.push_back(w);
    }
    co_await w->async_receive(asio::use_awaitable);
    co_return get();
  }

 private:
  using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lumora::core

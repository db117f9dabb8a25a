// Operations parked on a connection's or endpoint's strand, each completed on its caller's
// executor and cancellable one by one, and the bridge that starts them from a task.
#pragma once

#include <boost/container/deque.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>

#include "core/runtime.hpp"

namespace lumora::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

std::exception_ptr cancelled_error();

// The cancellation of one operation: the slot handler, installed on the caller's thread,
// posts to the strand and runs `cancel` (set when the operation parks).
struct CancelKey {
  std::function<void(CancelKey*)> cancel;
};

// Operations waiting on the endpoint strand. Each completes through its own executor, so a
// caller never runs inside the strand.
template <class... Args>
class Waiters {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, Args...)>;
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
  // Deferred, not posted: the caller resumes on this thread once the strand's work is
  // done, instead of waking another thread of the pool for every completed operation.
  static void finish(Op op, std::exception_ptr e, Args... args) {
    if (op.key) op.key->cancel = nullptr;
    asio::defer(op.ex, [h = std::move(op.handler), e = std::move(e), args...]() mutable {
      std::move(h)(std::move(e), std::move(args)...);
    });
  }

 private:
  boost::container::deque<Op> entries_;
};

// Starts `start(op)` on `strand` and waits for the operation's completion on the caller's
// executor, with per-operation cancellation.
template <class R, class F>
core::Task<R> run_on(const Strand& strand, F start) {
  auto init = [strand, start = std::move(start)](auto handler) mutable {
    auto key = std::make_shared<CancelKey>();
    asio::any_io_executor ex = asio::get_associated_executor(handler, strand.get_inner_executor());
    typename Waiters<R>::Op op{typename Waiters<R>::Handler(std::move(handler)), key, ex};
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
  R r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      init, asio::use_awaitable);
  co_return r;
}

template <class F>
core::Task<void> run_on_void(const Strand& strand, F start) {
  auto init = [strand, start = std::move(start)](auto handler) mutable {
    auto key = std::make_shared<CancelKey>();
    asio::any_io_executor ex = asio::get_associated_executor(handler, strand.get_inner_executor());
    typename Waiters<>::Op op{typename Waiters<>::Handler(std::move(handler)), key, ex};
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
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      init, asio::use_awaitable);
}

// The cancellation of an operation parked in `owner->*member`; it does nothing once the
// owner is gone.
template <class T, class W>
auto canceller(const std::shared_ptr<T>& owner, W T::*member) {
  return [w = std::weak_ptr<T>(owner), member](CancelKey* key) {
    if (auto o = w.lock()) ((*o).*member).cancel(key);
  };
}

}  // namespace lumora::p2p::detail

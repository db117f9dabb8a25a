// Suspending a task until something outside it completes it, and running a function
// elsewhere (another context, a strand, a pool, a foreign event loop) from a task.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/task.hpp"

namespace lumora::core {

namespace detail {

// The one completion of a suspended task: the first of complete() and cancellation wins,
// later ones do nothing. Whatever completes it may run on any thread; the task resumes on
// its own executor.
template <class V>
class Resume {
 public:
  using Fn = std::function<void(std::exception_ptr, std::optional<V>)>;
  explicit Resume(Fn fn) : fn_(std::move(fn)) {}
  bool complete(std::exception_ptr e, std::optional<V> v) {
    Fn fn;
    {
      std::lock_guard lock(mu_);
      if (!fn_) return false;
      fn.swap(fn_);
    }
    fn(std::move(e), std::move(v));
    return true;
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return !fn_;
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

// Suspends the calling task and hands `start` its Resume. Cancelling the task resumes it
// at once with "cancelled"; what completes it later is ignored. The caller's context is
// kept busy while the task is suspended.
template <class V, class Start>
Task<V> suspend(Start start) {
  using Sig = void(std::exception_ptr, std::optional<V>);
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), Sig>(
      [&start](auto handler) {
        using H = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<H>(std::move(handler));
        auto resume = std::make_shared<Resume<V>>(
            [h, work, ex](std::exception_ptr e, std::optional<V> v) mutable {
              // The tracked work moves into the posted job, so nothing of the caller's
              // context stays with whoever completed it once this returns.
              asio::post(ex, [h = std::move(h), work = std::move(work), e = std::move(e),
                              v = std::move(v)]() mutable { std::move (*h)(e, std::move(v)); });
            });
        if (slot.is_connected()) {
          // Once completed, the task may resume on another thread and free the slot that
          // holds this handler: nothing of the handler is touched after complete().
          slot.assign([w = std::weak_ptr<Resume<V>>(resume)](asio::cancellation_type) {
            if (auto r = w.lock()) r->complete(std::make_exception_ptr(Error("cancelled")), {});
          });
        }
        start(std::move(resume));
      },
      asio::use_awaitable);
  co_return std::move(*r);
}

// Runs `fn`, completing `resume` with its value or exception.
template <class V, class F>
void complete_with(Resume<V>& resume, F& fn) {
  std::optional<V> v;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      v.emplace();
    } else {
      v.emplace(fn());
    }
  } catch (...) {
    resume.complete(std::current_exception(), std::nullopt);
    return;
  }
  resume.complete(nullptr, std::move(v));
}
}  // namespace detail

// Runs `fn` on `target` and resumes on the caller's executor with its result or exception.
// `target` is an executor (another context, a strand, a pool's executor) or a function that
// takes a std::function<void()> and runs it somewhere (a foreign event loop). A job that has
// started finishes; a caller that was cancelled meanwhile gets "cancelled" at once and the
// result is dropped. `fn` must own what it touches.
template <class Target, class F>
auto run_on(Target target, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = detail::ValueOf<R>;
  auto v = co_await detail::suspend<V>([&target, &fn](std::shared_ptr<detail::Resume<V>> resume) {
    auto job = [resume = std::move(resume), fn = std::move(fn)]() mutable {
      detail::complete_with(*resume, fn);
    };
    if constexpr (asio::execution::is_executor<Target>::value || asio::is_executor<Target>::value) {
      asio::post(target, std::move(job));
    } else {
      target(std::function<void()>(std::move(job)));
    }
  });
  if constexpr (!std::is_void_v<R>) co_return std::move(v);
}

}  // namespace lumora::core

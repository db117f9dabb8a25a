// The task runtime: a pool-driven io_context, the blocking pool, time-outs, spawning, and
// the small synchronisation primitives that tasks share.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace lumora {
namespace asio = boost::asio;
}

namespace lumora::core {

template <class T = void>
using Task = asio::awaitable<T>;

// An io_context run by a pool of threads (the hardware threads, at least 2).
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  // Stops the context and joins the threads; called by the destructor.
  void stop();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The pool for all file-system and other blocking work.
asio::thread_pool& blocking_pool();

namespace detail {
template <class R>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes on the caller's executor with its result or
// exception. A job that has started finishes; a caller that was cancelled meanwhile gets
// "cancelled" at once and the result is dropped. `fn` must own what it touches.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Out = std::shared_ptr<detail::Outcome<R>>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Out)>;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  // The job keeps the caller's context alive until it has dropped its channel reference:
  // a channel must not outlive the context whose executor it holds.
  auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  asio::post(blocking_pool(), [ch, work, fn = std::move(fn)]() mutable {
    auto out = std::make_shared<detail::Outcome<R>>();
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out->value = true;
      } else {
        out->value.emplace(fn());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    ch->try_send(boost::system::error_code{}, std::move(out));
    ch.reset();
  });
  auto [ec, out] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !out) throw Error("cancelled");
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

namespace detail {
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<void> race_side(Task<T> op, std::optional<RaceValue<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}
}  // namespace detail

// Runs `a` and `b` together and ends with whichever completes first, success or failure:
// a failure is rethrown as it is, a success comes back as alternative 0 (`a`) or 1 (`b`)
// (void becomes std::monostate). The other side is cancelled and awaited before this
// returns, and whatever it produced is dropped, so both must honour cancellation and race
// only what may be dropped. (Asio's `a || b` waits for a *success*: a side that fails at
// once would wait for the other.)
template <class A, class B>
Task<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> first_of(Task<A> a, Task<B> b) {
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  // The sides write into this frame, which outlives them: the group completes only once
  // both have ended.
  std::optional<detail::RaceValue<A>> ra;
  std::optional<detail::RaceValue<B>> rb;
  auto [order, ea, eb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_side(std::move(a), ra), asio::deferred),
          asio::co_spawn(ex, detail::race_side(std::move(b), rb), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return Result(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return Result(std::in_place_index<1>, std::move(*rb));
}

// Runs `op`; when it has not completed after `limit`, cancels it and throws an Error of
// kind timed_out with `message`. An op that fails ends this at once with its own error.
// `op` must honour cancellation.
template <class T>
Task<T> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op,
                     std::string message = "timed out") {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await first_of(std::move(op), timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) throw Error(std::move(message), ErrorKind::timed_out);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
}

// Waits for `d`; throws when cancelled.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Starts a long-lived task. What escapes it is logged on `target` with the task's name;
// it never terminates the program.
void spawn(asio::any_io_executor ex, Task<void> task, std::string target, std::string name);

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

// Runs `task` on `ex` and waits for it from a thread outside the runtime, rethrowing what it
// throws. A task still running after `limit` throws "task did not finish in time" (kind
// timed_out) and goes on running: the caller must not free what it still uses.
template <class T>
T block_on(asio::any_io_executor ex, Task<T> task,
           std::chrono::steady_clock::duration limit = std::chrono::hours(24 * 365)) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e, auto... v) {
    if (e) {
      done->set_exception(e);
    } else if constexpr (sizeof...(v) == 0) {
      done->set_value();
    } else {
      done->set_value(std::move(v)...);
    }
  });
  if (fut.wait_for(limit) != std::future_status::ready) {
    throw Error("task did not finish in time", ErrorKind::timed_out);
  }
  return fut.get();
}

// Runs `task` to completion on a fresh single-threaded context; for tests and tools.
template <class T>
T run_sync(std::function<Task<T>()> make) {
  asio::io_context ctx;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        if constexpr (std::is_void_v<T>) {
          co_await make();
          result = true;
        } else {
          result.emplace(co_await make());
        }
      },
      [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace lumora::core

// The task runtime: a pool-driven io_context, the blocking pool, time-outs, spawning, and
// the small synchronisation primitives that tasks share.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/container/deque.hpp>

#include <chrono>
#include <deque>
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

// An io_context run by a pool of threads (2 unless told otherwise).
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
using ValueOf = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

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

// Runs `fn` on `pool`; see run_on.
template <class F>
auto blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  return run_on(pool.get_executor(), std::move(fn));
}

// The same on the shared blocking pool.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return blocking(blocking_pool(), std::move(fn));
}

namespace detail {
template <class T>
using RaceValue = ValueOf<T>;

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
// once would wait for the other, and it runs its sides unserialised on a threaded
// executor.)
namespace detail {
// Whether `ex` is a strand that runs the calling thread's current handler.
bool on_strand(const asio::any_io_executor& ex);

template <class A, class B>
Task<std::variant<RaceValue<A>, RaceValue<B>>> race(Task<A> a, Task<B> b) {
  using Result = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  // The sides write into this frame, which outlives them: the group completes only once
  // both have ended.
  std::optional<RaceValue<A>> ra;
  std::optional<RaceValue<B>> rb;
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, race_side(std::move(a), ra), asio::deferred),
                             asio::co_spawn(ex, race_side(std::move(b), rb), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return Result(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return Result(std::in_place_index<1>, std::move(*rb));
}
}  // namespace detail

template <class A, class B>
Task<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> first_of(Task<A> a, Task<B> b) {
  // The race runs serialised on a strand: the group starts the sides, cancels the loser from
  // the winner's completion and passes the caller's cancellation on, and none of that may
  // happen on one thread while a side runs or starts on another (a side cancelled before
  // Asio's entry point is inside its try terminates the program). A caller on a strand
  // races on it; any other gets a strand for the race.
  auto ex = co_await asio::this_coro::executor;
  if (detail::on_strand(ex)) co_return co_await detail::race(std::move(a), std::move(b));
  co_return co_await asio::co_spawn(asio::make_strand(ex), detail::race(std::move(a), std::move(b)),
                                    asio::use_awaitable);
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
  static void finish(Op op, std::exception_ptr e, Args... args) {
    if (op.key) op.key->cancel = nullptr;
    asio::defer(op.ex, [h = std::move(op.handler), e = std::move(e), args...]() mutable {
      std::move(h)(std::move(e), std::move(args)...);
    });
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

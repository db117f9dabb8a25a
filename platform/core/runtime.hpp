// The task runtime: a pool-driven io_context, the blocking pool, and the ways to run a task
// to its end from outside the runtime.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/suspend.hpp"
#include "core/task.hpp"

namespace lumora::core {

// An io_context run by a pool of threads (2 unless told otherwise), each named `name`.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0, std::string_view name = "runtime");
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

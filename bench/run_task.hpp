// Runs a task on a runtime and waits for it from a benchmark's main thread, rethrowing
// what it throws.
#pragma once

#include <future>

#include "core/runtime.hpp"

namespace lumora::bench {

template <class T>
T run(core::Runtime& rt, core::Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e, auto... v) {
    if (e) {
      done.set_exception(e);
    } else if constexpr (sizeof...(v) == 0) {
      done.set_value();
    } else {
      done.set_value(std::move(v)...);
    }
  });
  return result.get();
}

}  // namespace lumora::bench

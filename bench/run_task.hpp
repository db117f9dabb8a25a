// Runs a task on a runtime and waits for it from a benchmark's main thread, rethrowing
// what it throws.
#pragma once

#include "core/runtime.hpp"

namespace lumora::bench {

template <class T>
T run(core::Runtime& rt, core::Task<T> task) {
  return core::block_on(rt.executor(), std::move(task));
}

}  // namespace lumora::bench

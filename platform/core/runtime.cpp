#include "core/runtime.hpp"

#include <algorithm>

namespace lumora::core {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(ctx_)) {
  // Two threads by default: the work is mostly short steps of tasks handing each other
  // data, and every further thread adds wake-ups and cross-thread hand-offs (a guest read
  // costs the host about twice the CPU with one thread per hardware thread). Blocking work
  // has its own pool.
  if (threads == 0) threads = 2;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace lumora::core

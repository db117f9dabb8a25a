#include "core/runtime.hpp"

#include <memory>
#include <string>

#include "core/thread.hpp"

namespace lumora::core {

// The threads the program starts, each named so that `top -H` shows whose it is:
//   runtime      this context's threads (2), where every task runs, and Asio's resolver
//                thread, which the first name lookup starts from one of them;
//   blocking     the blocking pool (4), for work that may wait for a disk;
//   blob-store   the blob store's own context (4), its database and file work;
//   blake3-hash  the hashing threads of one import, while it runs;
//   the WebRTC layer's GLib loop, one for all peer connections (named there);
//   the notifier's GLib thread (named there), and the GTK main thread, which keeps the
//   program's name.
Runtime::Runtime(unsigned threads, std::string_view name) : work_(asio::make_work_guard(ctx_)) {
  // Two threads by default: the work is mostly short steps of tasks handing each other
  // data, and every further thread adds wake-ups and cross-thread hand-offs (a guest read
  // costs the host about twice the CPU with one thread per hardware thread). Blocking work
  // has its own pool.
  if (threads == 0) threads = 2;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = std::string(name)] {
      name_this_thread(name);
      ctx_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
}

// Tasks still suspended are not run to their end. A repeated call finds no threads left. Call it
// from outside the pool, as a thread cannot join itself.
void Runtime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::thread_pool& blocking_pool() {
  // Sized to the work, not the machine: a few disk-bound jobs at once keep a disk busy, and
  // more threads only sleep. The pool starts its threads itself, so they take its name from
  // the thread that starts them.
  static std::unique_ptr<asio::thread_pool> pool(
      start_named("blocking", [] { return std::make_unique<asio::thread_pool>(4); }));
  return *pool;
}

}  // namespace lumora::core

/*
 * Runs tasks on a small thread pool around one io_context and implements what they wait on.
 * AsyncMutex and Notify both rest on a channel with room for one message: a full slot means
 * "locked" in the first and "wake-up stored" in the second. WaiterList completes its parked
 * operations under its mutex, but that only queues each resumption on the waiter's executor.
 */
#include "core/runtime.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace lumora::core {

// The work guard keeps run() from returning while nothing is queued.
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
  // hardware_concurrency() may return 0; the floor gives 4 threads then, and 16 on a 16-thread
  // machine.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
// target() matches the exact wrapped type, so both strand forms are tried; any other executor
// counts as no strand.
bool on_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return s->running_in_this_thread();
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  return false;
}
}  // namespace detail

void spawn(asio::any_io_executor ex, Task<void> task, std::string target, std::string name) {
  asio::co_spawn(ex, std::move(task),
                 [target = std::move(target), name = std::move(name)](std::exception_ptr e) {
                   if (e) log::get(target)->error("tâche « {} » : {}", name, chain(e));
                 });
}

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) {
    // Emptying the slot lets the longest-waiting lock() complete its send.
    m_->slot_.try_receive([](boost::system::error_code) {});
    m_ = nullptr;
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (slot_.try_send(boost::system::error_code{})) return Guard(this);
  return std::nullopt;
}

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(Error("cancelled"));
}

Task<void> WaiterList::wait() {
  co_await wait_until([] { return false; });
}

bool WaiterList::notify() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) return false;
  waiters_.complete_front(nullptr);
  return true;
}

// Holding the lock throughout keeps a woken task that waits again from being woken twice.
std::size_t WaiterList::notify_all() {
  std::lock_guard lock(mu_);
  std::size_t n = waiters_.size();
  while (!waiters_.empty()) waiters_.complete_front(nullptr);
  return n;
}

std::size_t WaiterList::fail(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  std::size_t n = waiters_.size();
  waiters_.fail_all(error);
  return n;
}

std::size_t WaiterList::size() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void Notify::notify_one() {
  // A full slot refuses the send, so three calls with nobody waiting leave one permit.
  ch_.try_send(boost::system::error_code{});
}

Task<void> Notify::notified() {
  co_await ch_.async_receive(asio::use_awaitable);
}

}  // namespace lumora::core

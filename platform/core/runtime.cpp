#include "core/runtime.hpp"

#include "core/log.hpp"

namespace lumora::core {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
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

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn(asio::any_io_executor ex, Task<void> task, std::string target, std::string name) {
  asio::co_spawn(ex, std::move(task),
                 [target = std::move(target), name = std::move(name)](std::exception_ptr e) {
                   if (e) log::get(target)->error("tâche « {} » : {}", name, chain(e));
                 });
}

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) {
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

void Notify::notify_one() {
  ch_.try_send(boost::system::error_code{});
}

Task<void> Notify::notified() {
  co_await ch_.async_receive(asio::use_awaitable);
}

}  // namespace lumora::core

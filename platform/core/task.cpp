/*
 * Sleeping waits on a timer bound to the calling task's own executor, and a spawned task runs
 * detached, its failure going to the log.
 */
#include "core/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace lumora::core {

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn(asio::any_io_executor ex, Task<void> task, std::string target, std::string name) {
  asio::co_spawn(ex, std::move(task),
                 [target = std::move(target), name = std::move(name)](std::exception_ptr e) {
                   // A task that ends normally arrives with a null e and logs nothing.
                   if (e) log::get(target)->error("tâche « {} » : {}", name, chain(e));
                 });
}

}  // namespace lumora::core

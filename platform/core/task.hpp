// What every asynchronous piece of the program is written in: the task type, and how a
// long-lived task is started and how a task waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <type_traits>
#include <variant>

namespace lumora {
namespace asio = boost::asio;
}

namespace lumora::core {

template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
// A task's result as a value: void becomes std::monostate.
template <class R>
using ValueOf = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}  // namespace detail

// Waits for `d`; throws when cancelled.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Starts a long-lived task. What escapes it is logged on `target` with the task's name;
// it never terminates the program.
void spawn(asio::any_io_executor ex, Task<void> task, std::string target, std::string name);

}  // namespace lumora::core

// Races of two tasks that end with the first to complete, success or failure, and the
// time-outs built on them.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/task.hpp"

namespace lumora::core {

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

}  // namespace lumora::core

// The body of every C callback trampoline (ngtcp2, GnuTLS, GLib, GStreamer, GTK, WebKit):
// nothing may unwind through a C library's frames, so whatever escapes is caught here and
// turned into the library's failure value.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lumora::core {

// Logs "rappel {what} : {chain}" on "lumora_core"; never throws. What guarded does with a
// failure value, for a failure function that does more.
void callback_failed(std::string_view what, const std::exception_ptr& error) noexcept;

// Runs `fn()` and returns its result. When it throws, anything at all: with a failure value,
// the error is logged and the value returned; with a function of (what, exception_ptr), that
// function records the error its own way and returns the value (it must not throw).
template <class F, class Failure>
auto guarded(std::string_view what, F&& fn, Failure&& failure) noexcept
    -> std::invoke_result_t<F&> {
  try {
    return fn();
  } catch (...) {
    if constexpr (std::is_invocable_v<Failure&, std::string_view, std::exception_ptr>) {
      return failure(what, std::current_exception());
    } else {
      callback_failed(what, std::current_exception());
      return std::forward<Failure>(failure);
    }
  }
}

// The same for a callback that returns nothing to the library.
template <class F>
void guarded(std::string_view what, F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    callback_failed(what, std::current_exception());
  }
}

}  // namespace lumora::core

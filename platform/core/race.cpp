/*
 * Unwraps a type-erased executor to ask whether the calling thread is inside its strand; an
 * executor of neither strand type tested counts as no strand.
 */
#include "core/race.hpp"

#include <boost/asio/io_context.hpp>

namespace lumora::core {

namespace detail {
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

}  // namespace lumora::core

/*
 * Makes the core::Error that Waiters::cancel hands to the operation it removes.
 */
#include "p2p/waiters.hpp"

#include "core/error.hpp"

namespace lumora::p2p::detail {

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(core::Error("operation cancelled"));
}

}  // namespace lumora::p2p::detail

// The error chain a call throws, for the tests of the server scaffolding.
#pragma once

#include <exception>
#include <string>

#include "core/error.hpp"

namespace lumora::serve::testing {

// The error chain of what `fn` throws, or "no error".
template <class F>
std::string failure(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return core::chain(e);
  }
  return "no error";
}

}  // namespace lumora::serve::testing

#include "core/guarded.hpp"

#include "core/error.hpp"
#include "core/log.hpp"

namespace lumora::core {

void callback_failed(std::string_view what, const std::exception_ptr& error) noexcept {
  try {
    static constinit log::Logger logger{"lumora_core"};
    logger->error("rappel {} : {}", what, chain(error));
  } catch (...) {
    // Out of memory while reporting: the failure value is all that is left to give.
  }
}

}  // namespace lumora::core

/*
 * Turns system clock times into unsigned Unix counts through one template, so both units share the
 * same rounding and the same floor at 0.
 */
#include "core/time.hpp"

namespace lumora::core {

namespace {
template <class Unit>
std::uint64_t since_epoch(std::chrono::system_clock::time_point t) {
  auto n = std::chrono::duration_cast<Unit>(t.time_since_epoch()).count();
  // The sign is tested before the cast, because -5 as an unsigned 64-bit value would be close to
  // 2^64.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return since_epoch<std::chrono::seconds>(t);
}

std::uint64_t unix_micros(std::chrono::system_clock::time_point t) {
  return since_epoch<std::chrono::microseconds>(t);
}

std::uint64_t unix_seconds() {
  return unix_seconds(std::chrono::system_clock::now());
}

std::uint64_t unix_micros() {
  return unix_micros(std::chrono::system_clock::now());
}

}  // namespace lumora::core

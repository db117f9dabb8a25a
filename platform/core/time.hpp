// Wall-clock times as Unix counts, for what is stored or sent.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumora::core {

// Seconds and microseconds since 1970-01-01 UTC; a time before it (a clock set wrong)
// counts as 0 rather than wrapping around.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_micros(std::chrono::system_clock::time_point t);
// The same for now.
std::uint64_t unix_seconds();
std::uint64_t unix_micros();

}  // namespace lumora::core

/*
 * Checks that time points become whole Unix counts, with times before 1970 held at 0, and that the
 * overloads without an argument follow the real clock.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace lumora::core;
using namespace std::chrono;

TEST(UnixTime, CountsFromTheEpochAndNeverWraps) {
  system_clock::time_point epoch{};
  // The 999 milliseconds are dropped, not rounded up.
  EXPECT_EQ(unix_seconds(epoch + seconds(1'700'000'000) + milliseconds(999)), 1'700'000'000u);
  EXPECT_EQ(unix_micros(epoch + seconds(2) + microseconds(5)), 2'000'005u);
  EXPECT_EQ(unix_seconds(epoch - seconds(5)), 0u) << "a clock before 1970 must not wrap";
  EXPECT_EQ(unix_micros(epoch - microseconds(1)), 0u);

  // Read first, so it is a lower bound for both later readings; the 5 seconds below allow for a
  // slow run.
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto now = unix_seconds();
  auto micros = unix_micros();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
  EXPECT_GE(micros / 1'000'000, before);
}

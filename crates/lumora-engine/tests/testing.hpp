// Helpers shared by the engine's tests: the ones every layer's tests share, under the names
// the engine's tests know them by.
#pragma once

#include "core/testing/testing.hpp"

namespace lumora::testing {

using core::testing::b3sum;
using core::testing::error_chain;
using core::testing::mode_of;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

}  // namespace lumora::testing

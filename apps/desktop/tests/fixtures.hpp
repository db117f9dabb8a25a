// The page's tests read the same shapes the commands answer: every command result a test
// checks is written, pretty with a two-space indent, to ui/test/fixtures/<name>.json.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"

namespace lumora::testing {

inline void write_fixture(const std::string& name, const core::json::Ordered& value) {
  const std::filesystem::path dir = LUMORA_UI_FIXTURES;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / (name + ".json"), std::ios::binary | std::ios::trunc);
  out << core::json::dump(value, 2) << "\n";
}

}  // namespace lumora::testing

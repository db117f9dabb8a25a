// Helpers of the family client's tests: a temporary data folder and the error chain of a
// call. (The desktop tests' own testing.hpp brings the window's helpers, which these
// tests do not need.)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace lumora::family_testing {

class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() / "lumora-family-XXXXXX";
    std::string tmpl = base.string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The error chain that `fn` throws, or "no error".
inline std::string error_chain(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return core::chain(e);
  }
  return "no error";
}

}  // namespace lumora::family_testing

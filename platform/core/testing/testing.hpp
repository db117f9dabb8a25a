// What the tests of every layer share: a temporary folder, the error chain a call throws,
// and small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

// Tests that use these helpers check core::Error chains with them.
#include "core/error.hpp"

namespace lumora::core::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The error chain that `fn` throws, or "no error".
std::string error_chain(const std::function<void()>& fn);

// Writes `bytes` to `path`, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

std::string read_file(const std::filesystem::path& path);

// The BLAKE3 hash of `file` as the b3sum tool gives it, 64 hex digits: the tests' oracle.
std::string b3sum(const std::filesystem::path& file);

// The permission bits of `path` (not following a final link).
unsigned mode_of(const std::filesystem::path& path);

// A loopback TCP port nobody listens on right now, for a child process to listen on.
int free_tcp_port();

}  // namespace lumora::core::testing

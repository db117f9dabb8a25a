// File descriptors owned, files saved atomically and files read whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::core {

// Owns a file descriptor and closes it once; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte to `fd`, resuming after short writes and EINTR. A failed write throws
// the system's reason; a write that takes nothing throws "write made no progress" (errno
// says nothing then, so none is reported).
void write_all(int fd, std::span<const std::byte> bytes);
void write_all(int fd, std::string_view bytes);
// The same at `offset` through pwrite: the descriptor's own offset does not move.
void pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Writes `bytes` to `temp` (default: the target's name followed by ".tmp"), sets `mode`
// when given, fsyncs, renames it over `target` and fsyncs the folder. On failure the
// target is untouched and the temporary file removed.
void save_atomic(const std::filesystem::path& target, std::string_view bytes,
                 std::optional<mode_t> mode = std::nullopt, std::filesystem::path temp = {});

// The whole file, or nullopt when it does not exist; other failures throw core::Error.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace lumora::core

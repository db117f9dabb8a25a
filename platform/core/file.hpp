// File descriptors owned, files saved atomically and files read whole.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Sets the modification time of `fd` to `ns` nanoseconds after the epoch, leaving its
// access time; throws the system's reason.
void set_mtime(int fd, std::uint64_t ns);

// Writes `bytes` to `temp` (default: the target's name followed by ".tmp"), sets `mode`
// when given, fsyncs, renames it over `target` and fsyncs the folder. On failure the
// target is untouched and the temporary file removed.
void save_atomic(const std::filesystem::path& target, std::string_view bytes,
                 std::optional<mode_t> mode = std::nullopt, std::filesystem::path temp = {});

// The same with the file's content given in pieces, written one after the other.
void save_atomic(const std::filesystem::path& target, const std::vector<std::string_view>& pieces,
                 std::optional<mode_t> mode = std::nullopt, std::filesystem::path temp = {});

// What a read of a whole file found: its bytes and its status when it was opened.
struct FileRead {
  std::string bytes;
  struct stat st {};
};

// The limit read_file applies when its caller names none.
inline constexpr std::uint64_t default_read_limit = std::uint64_t{16} << 20;

// Reads a file we keep, whole. Only a regular file is read, and opening never waits: a FIFO
// or a device put in its place would block the open or the read for ever, so it is refused
// ("NAME is not a regular file", kind invalid_data; a folder gives the system's "Is a
// directory"). A file of more than `limit` bytes, or one that grows past it while being
// read, is refused too ("NAME is larger than the limit of N bytes", kind invalid_data)
// before its bytes are taken into memory. nullopt when the file does not exist; the
// system's other errors are thrown as they are.
std::optional<FileRead> read_kept(const std::filesystem::path& path, std::uint64_t limit);

// The bytes of read_kept.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::uint64_t limit = default_read_limit);

// Keeps a file that could not be read out of the way of the save that will replace it: a
// new name beside it, "NAME.unreadable-<Unix seconds>" (with "-2", "-3"... when taken),
// takes the same file (a hard link, so the original name stays until the save renames over
// it; a folder is renamed instead). Never replaces an existing file. Returns the new path;
// throws core::Error when no name could be given.
std::filesystem::path keep_aside(const std::filesystem::path& path);

}  // namespace lumora::core

#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.hpp"

namespace lumora::core {

void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Never retried on EINTR: the descriptor is gone either way on Linux.
  if (old >= 0 && old != fd) ::close(old);
}

namespace {

// `attempt(data, size, done)` writes some of `size` bytes from `data`, `done` being how many
// are written already, and returns what write(2) would.
template <class Attempt>
void write_fully(const char* data, std::size_t size, Attempt attempt) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = attempt(data + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw from_errno(errno);
    }
    if (n == 0) throw Error("write made no progress");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_all(int fd, std::span<const std::byte> bytes) {
  write_fully(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
              [fd](const char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

void write_all(int fd, std::string_view bytes) {
  write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

void pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  write_fully(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
              [fd, offset](const char* p, std::size_t n, std::size_t done) {
                return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
              });
}

void save_atomic(const std::filesystem::path& target, std::string_view bytes,
                 std::optional<mode_t> mode, std::filesystem::path temp) {
  if (temp.empty()) temp = target.string() + ".tmp";
  try {
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666))};
    if (!f) throw from_errno(errno, "cannot create " + temp.string());
    // The mode is set on the open file, before any byte is written or the name is published.
    if (mode && ::fchmod(f.get(), *mode) != 0) throw from_errno(errno);
    write_all(f.get(), bytes);
    if (::fsync(f.get()) != 0) throw from_errno(errno);
    int fd = f.release();
    if (::close(fd) != 0) throw from_errno(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw from_errno(errno);
  } catch (const Error&) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself is durable only once the folder is synced.
  auto dir = target.parent_path();
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d) ::fsync(d.get());
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    throw from_errno(errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw from_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace lumora::core

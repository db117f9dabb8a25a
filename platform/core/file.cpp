/*
 * Saves files by writing a temporary and renaming it over the target, reads regular files whole
 * under a size limit, and sets unreadable ones aside under a fresh name. Descriptors sit in an Fd,
 * so a throw on any path still closes them. The plain and positioned writers share one retry loop,
 * and system failures become exceptions built from errno. In a save the order matters: mode,
 * bytes, fsync, close, rename, then a sync of the folder.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/time.hpp"

namespace lumora::core {

void Fd::reset(int fd) noexcept {
  // The new value is stored before the old descriptor is closed; resetting to the descriptor
  // already held closes nothing.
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
  // Short writes resume where they stopped: with 10 bytes of which 4 were taken, the next attempt
  // gets data + 4, size 6 and done 4. An empty input makes no attempt at all.
  while (done < size) {
    ssize_t n = attempt(data + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw from_errno(errno);
    }
    // Without this throw a write that keeps returning 0 would loop for ever.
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
                // pwrite leaves the descriptor's offset alone, so progress has to be added by
                // hand: offset 100 with 4 bytes done continues at 104.
                return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
              });
}

void set_mtime(int fd, std::uint64_t ns) {
  // futimens takes the access time first and the modification time second. 1'500'000'000 ns splits
  // into 1 second and 500'000'000 ns.
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  if (::futimens(fd, times) != 0) throw from_errno(errno, "cannot set the file's time");
}

void save_atomic(const std::filesystem::path& target, std::string_view bytes,
                 std::optional<mode_t> mode, std::filesystem::path temp) {
  save_atomic(target, std::vector<std::string_view>{bytes}, mode, std::move(temp));
}

void save_atomic(const std::filesystem::path& target, const std::vector<std::string_view>& pieces,
                 std::optional<mode_t> mode, std::filesystem::path temp) {
  // The default name lies in the target's own folder, hence normally on the same filesystem, which
  // rename requires. A caller's own `temp` must meet that too.
  if (temp.empty()) temp = target.string() + ".tmp";
  try {
    // O_TRUNC discards what an interrupted save may have left under this name. The mode given to
    // open is narrowed by the umask and ignored for an existing file, which is why a requested
    // mode is set again by fchmod.
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666))};
    if (!f) throw from_errno(errno, "cannot create " + temp.string());
    // The mode is set on the open file, before any byte is written or the name is published.
    if (mode && ::fchmod(f.get(), *mode) != 0) throw from_errno(errno);
    for (auto piece : pieces) write_all(f.get(), piece);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(f.get()) != 0) throw from_errno(errno);
    // Released first so that the result of close can be checked, and so that the destructor does
    // not close the same number again.
    int fd = f.release();
    if (::close(fd) != 0) throw from_errno(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw from_errno(errno);
  } catch (const Error&) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself is durable only once the folder is synced.
  auto dir = target.parent_path();
  // A bare name such as "a.json" has an empty parent path, which means the current folder.
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d) ::fsync(d.get());
}

namespace {

std::string name_of(const std::filesystem::path& path) {
  auto name = path.filename().string();
  // A path ending in a slash has an empty filename, so the whole path is shown instead.
  return name.empty() ? path.string() : name;
}

Error too_large(const std::filesystem::path& path, std::uint64_t limit) {
  return Error(fmt::format("{} is larger than the limit of {} bytes", name_of(path), limit),
               ErrorKind::invalid_data);
}

}  // namespace

std::optional<FileRead> read_kept(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    throw from_errno(errno);
  }
  FileRead out;
  // The status comes from the open descriptor, not the path, so the checks below apply to the very
  // file that is read.
  if (::fstat(f.get(), &out.st) != 0) throw from_errno(errno);
  if (S_ISDIR(out.st.st_mode)) throw from_errno(EISDIR);
  if (!S_ISREG(out.st.st_mode)) {
    throw Error(fmt::format("{} is not a regular file", name_of(path)), ErrorKind::invalid_data);
  }
  const auto size = static_cast<std::uint64_t>(out.st.st_size);
  // Refuses early, before the reserve; the check inside the loop covers a file that grows
  // afterwards. With a limit of 100, a file of 90 bytes at fstat that yields 120 is refused there.
  if (size > limit) throw too_large(path, limit);
  out.bytes.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw from_errno(errno);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    if (out.bytes.size() > limit) throw too_large(path, limit);
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto got = read_kept(path, limit);
  if (!got) return std::nullopt;
  // The move is explicit because a member of `got` is not moved implicitly on return.
  return std::move(got->bytes);
}

std::filesystem::path keep_aside(const std::filesystem::path& path) {
  const auto base = fmt::format("{}.unreadable-{}", path.string(), unix_seconds());
  for (int n = 1; n <= 100; ++n) {
    // The names tried are base, base-2, base-3 and so on up to base-100.
    auto candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    // link fails with EEXIST rather than replacing, so testing a name and taking it are one step,
    // with no gap for another process.
    if (::link(path.c_str(), candidate.c_str()) == 0) return candidate;
    if (errno == EEXIST) continue;
    if (errno != EPERM) throw from_errno(errno, "cannot keep " + name_of(path) + " aside");
    // A folder cannot be linked: it moves, still without replacing anything.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno == EEXIST) continue;
    throw from_errno(errno, "cannot keep " + name_of(path) + " aside");
  }
  throw Error("cannot keep " + name_of(path) + " aside: every new name is taken");
}

}  // namespace lumora::core

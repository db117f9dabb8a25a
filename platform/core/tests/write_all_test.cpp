// write_all and pwrite_all against a kernel that answers oddly. This program replaces
// write(2) and pwrite(2): on a file whose name says so, a write takes nothing (returns 0
// without setting errno) or takes one byte at a time; every other write goes to the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace lumora::core;
using lumora::core::testing::TempDir;

namespace {

enum class Answer { kernel, nothing, one_byte };

Answer answer_for(int fd) {
  char link[PATH_MAX];
  auto proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return Answer::kernel;
  std::string path(link, static_cast<std::size_t>(n));
  if (path.find("takes-nothing") != std::string::npos) return Answer::nothing;
  if (path.find("one-byte") != std::string::npos) return Answer::one_byte;
  return Answer::kernel;
}

// Only while a test runs its writes, so that the test framework's own output is untouched.
std::atomic<bool> armed{false};

struct Armed {
  Armed() { armed = true; }
  ~Armed() { armed = false; }
};

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  Answer a = armed ? answer_for(fd) : Answer::kernel;
  if (a == Answer::nothing) return 0;
  if (a == Answer::one_byte && n > 1) n = 1;
  return ::syscall(SYS_write, fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  Answer a = armed ? answer_for(fd) : Answer::kernel;
  if (a == Answer::nothing) return 0;
  if (a == Answer::one_byte && n > 1) n = 1;
  return ::syscall(SYS_pwrite64, fd, buf, n, offset);
}

namespace {

struct Stalled {
  const char* label;
  std::function<void(const fs::path& dir)> write;
};

TEST(WriteAll, AWriteThatTakesNothingEndsWithItsOwnError) {
  const Stalled cases[] = {
      {"save_atomic spun for ever on a write that returned 0",
       [](const fs::path& dir) {
         save_atomic(dir / "state.json", "{}", std::nullopt, dir / "takes-nothing.tmp");
       }},
      {"write_all reported a stale errno for a write that returned 0",
       [](const fs::path& dir) {
         Fd f(::open((dir / "takes-nothing").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         write_all(f.get(), std::string_view("icon bytes"));
       }},
      {"pwrite_all reported a stale errno for a write that returned 0",
       [](const fs::path& dir) {
         Fd f(::open((dir / "takes-nothing").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         std::uint8_t bytes[] = {1, 2, 3};
         pwrite_all(f.get(), bytes, 4096);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Armed on;
    // What an earlier, unrelated call left behind must not become this failure's reason.
    errno = EACCES;
    try {
      c.write(dir.path());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), "write made no progress");
      EXPECT_EQ(e.kind(), ErrorKind::other);
    }
    EXPECT_FALSE(fs::exists(dir / "state.json")) << "a failed save publishes nothing";
    EXPECT_FALSE(fs::exists(dir / "takes-nothing.tmp")) << "a failed save leaves no temporary";
  }
}

TEST(WriteAll, ShortWritesResumeWhereTheyStopped) {
  TempDir dir;
  Armed on;
  save_atomic(dir / "saved", "written a byte at a time", std::nullopt, dir / "one-byte.tmp");
  EXPECT_EQ(read_file(dir / "saved"), "written a byte at a time");

  // pwrite_all writes at its offset and leaves the descriptor's own offset alone.
  Fd f(::open((dir / "one-byte").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  write_all(f.get(), std::string_view("0123456789"));
  std::uint8_t patch[] = {'a', 'b', 'c'};
  pwrite_all(f.get(), patch, 3);
  EXPECT_EQ(::lseek(f.get(), 0, SEEK_CUR), 10);
  write_all(f.get(), std::string_view("!"));
  EXPECT_EQ(read_file(dir / "one-byte"), "012abc6789!");
}

TEST(WriteAll, AFailedWriteGivesTheSystemsReason) {
  Fd f(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(f);
  try {
    write_all(f.get(), std::string_view("x"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), std::strerror(ENOSPC));
  }
}

}  // namespace

#include "core/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace lumora::core;
using lumora::core::testing::TempDir;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(SaveAtomic, WritesReplacesAndSetsMode) {
  TempDir dir;
  auto target = dir.path() / "registry.json";
  save_atomic(target, "one");
  EXPECT_EQ(read_file(target), "one");
  save_atomic(target, "two", 0600);
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "registry.json.tmp"))
      << "the temporary file is renamed away";
}

TEST(SaveAtomic, CustomTempName) {
  TempDir dir;
  auto target = dir.path() / "blobs.json";
  save_atomic(target, "[]", std::nullopt, dir.path() / "blobs.tmp");
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_FALSE(fs::exists(dir.path() / "blobs.tmp"));
}

TEST(SaveAtomic, FailureLeavesTargetUntouched) {
  TempDir dir;
  auto target = dir.path() / "state";
  save_atomic(target, "kept");
  // A folder in the way of the temporary file makes the save fail before any rename.
  fs::create_directory(dir.path() / "state.tmp");
  EXPECT_THROW(save_atomic(target, "lost"), Error);
  EXPECT_EQ(read_file(target), "kept");
}

TEST(ReadFile, MissingIsNulloptOtherFailuresThrow) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path() / "absent"), std::nullopt);
  EXPECT_THROW(read_file(dir.path()), Error) << "reading a folder is an error, not absence";
}

namespace {
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}
int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
}  // namespace

TEST(Fd, ClosesOnceAndHandsOver) {
  int raw = open_null();
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw)) << "moving must not close";
  }
  EXPECT_FALSE(is_open(raw)) << "the last owner closes it";

  int kept = open_null();
  {
    Fd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(is_open(kept)) << "a released descriptor stays open";

  int other = open_null();
  Fd e(kept);
  e.reset(other);
  EXPECT_FALSE(is_open(kept)) << "reset closes what was held";
  EXPECT_EQ(e.get(), other);
  e.reset();
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(e.get(), -1);
}

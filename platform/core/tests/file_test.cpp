#include "core/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"

namespace fs = std::filesystem;
using namespace lumora::core;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/core-file-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(SaveAtomic, WritesReplacesAndSetsMode) {
  TempDir dir;
  auto target = dir.path / "registry.json";
  save_atomic(target, "one");
  EXPECT_EQ(read_file(target), "one");
  save_atomic(target, "two", 0600);
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "registry.json.tmp")) << "the temporary file is renamed away";
}

TEST(SaveAtomic, CustomTempName) {
  TempDir dir;
  auto target = dir.path / "blobs.json";
  save_atomic(target, "[]", std::nullopt, dir.path / "blobs.tmp");
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_FALSE(fs::exists(dir.path / "blobs.tmp"));
}

TEST(SaveAtomic, FailureLeavesTargetUntouched) {
  TempDir dir;
  auto target = dir.path / "state";
  save_atomic(target, "kept");
  // A folder in the way of the temporary file makes the save fail before any rename.
  fs::create_directory(dir.path / "state.tmp");
  EXPECT_THROW(save_atomic(target, "lost"), Error);
  EXPECT_EQ(read_file(target), "kept");
}

TEST(ReadFile, MissingIsNulloptOtherFailuresThrow) {
  TempDir dir;
  EXPECT_EQ(read_file(dir.path / "absent"), std::nullopt);
  EXPECT_THROW(read_file(dir.path), Error) << "reading a folder is an error, not absence";
}

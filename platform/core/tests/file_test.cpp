/*
 * Exercises the file helpers on real files and descriptors: atomic saves, size-limited reads,
 * setting a file aside and descriptor ownership. Results are judged from outside, by content,
 * mode, the names left in the folder and whether a descriptor is still open. Failures are provoked
 * by ordinary obstacles, such as a folder where a file is expected.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/error.hpp"
#include "core/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace lumora::core;
using lumora::core::testing::TempDir;

namespace {

// Follows a final link and keeps the nine rwx bits, unlike the shared testing helper of the same
// name, which looks at the link itself and keeps the set-ID and sticky bits too.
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
  // The target already exists here, so this checks that a requested mode also applies when a file
  // is replaced.
  save_atomic(target, "two", 0600);
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "registry.json.tmp"))
      << "the temporary file is renamed away";
}

TEST(SaveAtomic, CustomTempName) {
  TempDir dir;
  auto target = dir.path() / "blobs.json";
  // The temporary file is given as a full path and need not be the target's name plus a suffix.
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

// Each case builds a path that read_kept must refuse at a limit of 1024, with the exact message
// and the kind invalid_data. The last part shows the limit is inclusive: 1024 bytes pass, 1025 do
// not.
TEST(ReadFile, RefusesWhatIsNoRegularFileOrTooLargeWithoutWaitingOrReading) {
  TempDir dir;
  struct Case {
    const char* label;
    // Called inside the loop, so each file appears just before its own check.
    std::function<fs::path()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO must not block the open for ever",
       [&] {
         auto p = dir.path() / "fifo.json";
         ::mkfifo(p.c_str(), 0600);
         return p;
       },
       "fifo.json is not a regular file"},
      {"a link to a device must not be read without end",
       [&] {
         auto p = dir.path() / "zero.json";
         fs::create_symlink("/dev/zero", p);
         return p;
       },
       "zero.json is not a regular file"},
      {"a sparse file past the limit must not be taken into memory",
       [&] {
         auto p = dir.path() / "huge.json";
         Fd f{::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
         // Sets a length of 4 GiB without writing data. The shift is done in off_t because 4 << 30
         // does not fit a 32-bit int.
         EXPECT_EQ(::ftruncate(f.get(), off_t{4} << 30), 0);
         return p;
       },
       "huge.json is larger than the limit of 1024 bytes"},
      {"one byte past the limit is refused",
       [&] {
         auto p = dir.path() / "over.json";
         save_atomic(p, std::string(1025, ' '));
         return p;
       },
       "over.json is larger than the limit of 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = c.make();
    try {
      read_kept(path, 1024);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The whole chain is compared, so the message must name the file without its folder.
      EXPECT_EQ(e.chain(), c.error);
      EXPECT_EQ(e.kind(), ErrorKind::invalid_data);
    }
  }
  auto at_limit = dir.path() / "at-limit.json";
  save_atomic(at_limit, std::string(1024, ' '));
  auto got = read_kept(at_limit, 1024);
  // ASSERT ends the test on an empty result, before got is dereferenced below.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size(), 1024u);
  EXPECT_TRUE(S_ISREG(got->st.st_mode));
}

TEST(KeepAside, TheFileStaysWholeUnderANewNameAndNothingIsReplaced) {
  TempDir dir;
  auto target = dir.path() / "messages.json";
  save_atomic(target, "[{\"broken\"");
  auto first = keep_aside(target);
  EXPECT_EQ(first.parent_path(), dir.path());
  // Only the prefix is fixed by the test; the rest of the name is left open.
  EXPECT_TRUE(first.filename().string().starts_with("messages.json.unreadable-")) << first;
  // The save that follows replaces the name, not the kept bytes.
  save_atomic(target, "[]");
  EXPECT_EQ(read_file(first), "[{\"broken\"");
  save_atomic(target, "second");
  auto second = keep_aside(target);
  EXPECT_NE(second, first) << "a second file kept aside must not replace the first";
  EXPECT_EQ(read_file(first), "[{\"broken\"");
  EXPECT_EQ(read_file(second), "second");

  auto folder = dir.path() / "blobs.json";
  fs::create_directory(folder);
  auto moved = keep_aside(folder);
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_FALSE(fs::exists(folder)) << "a folder cannot be linked, so it moves";
}

TEST(SaveAtomic, PiecesAreWrittenInOrder) {
  TempDir dir;
  auto target = dir.path() / "list.json";
  // The comma belongs to the third piece: nothing may be inserted between pieces.
  save_atomic(target, std::vector<std::string_view>{"[", "1", ",2", "]"});
  EXPECT_EQ(read_file(target), "[1,2]");
}

namespace {
// F_GETFD fails on a closed descriptor and changes nothing on an open one. The answer is
// meaningful only while no later open has reused the number.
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
    // Declared last, so destroyed first: c closes raw at the end of the block, while a and b hold
    // -1 by then.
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

  // Opened while kept is still open, so the two numbers differ and the checks below can tell them
  // apart.
  int other = open_null();
  // The test owns kept again after release, so handing it to e gives it a single owner.
  Fd e(kept);
  e.reset(other);
  EXPECT_FALSE(is_open(kept)) << "reset closes what was held";
  EXPECT_EQ(e.get(), other);
  e.reset();
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(e.get(), -1);
}

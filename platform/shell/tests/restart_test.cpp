// The shell's restart after an update renamed a new build over the running program: the
// process is replaced by the program at its path, with the same arguments.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Runs a real probe program in a temporary folder and checks that it restarts in place. The probe
// renames a second copy of itself over its own file, asks for a restart and quits on its second
// run. Each run adds a line to a marker file, which the test compares with the expected text after
// the process has ended.
extern char** environ;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellRestart, StartsTheRenamedOverProgramWithTheSameArguments) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-restart-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const std::filesystem::path dir = pattern;
  const auto program = dir / "probe";
  const auto build = dir / "new-build";
  // Works on copies, because the probe overwrites the file it was started from.
  std::filesystem::copy_file(LUMORA_RESTART_PROBE, program);
  std::filesystem::copy_file(LUMORA_RESTART_PROBE, build);
  const auto marker = dir / "marker";

  std::vector<std::string> args = {program.string(), marker.string(), build.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null added after them ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << slurp(marker);
  // Both lines must show the pid that was spawned: replacing a process keeps its pid, whereas
  // starting a new one would not. The repeated paths show that the arguments survived.
  EXPECT_EQ(slurp(marker), fmt::format("first pid={0} {1} {2}\nagain pid={0} {1} {2}\n", pid,
                                       marker.string(), build.string()));
  // The error code overload keeps a failed clean-up from throwing and failing the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

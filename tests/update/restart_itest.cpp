// End to end: a copy of a small program updates itself from the update server to a signed
// newer build and restarts into it by exec, with the same process and arguments.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "update_testing.hpp"

// POSIX leaves it to the program to declare environ; it is passed on so the child gets this
// process's environment.
extern char** environ;

using namespace lumora::update_testing;

namespace {

// A status of -1 means the program could not be started.
struct Ran {
  int status = -1;
  pid_t pid = 0;
};

// Runs a program to its end and also returns its pid, which the tests compare with the one the
// probe writes to its marker.
Ran start_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawn wants non-const pointers. They point into the strings of argv, which outlive the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Ran r;
  if (posix_spawn(&r.pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int st = 0;
  // waitpid fails when a signal interrupts it, so it is called again until it reports the child.
  while (::waitpid(r.pid, &st, 0) < 0) {
  }
  // Death by a signal becomes 128 plus its number, for example 137 for signal 9, so it cannot pass
  // for the expected status 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.path() / "zadud-probe";
    // The update overwrites the running program's file, so each test works on a copy and the built
    // probe stays usable for the next.
    std::filesystem::copy_file(LUMORA_PROBE_OLD, program);
    ::chmod(program.c_str(), 0755);
    write_file(dir.path() / "cert.pem", server.cert_pem());
    server.put("/builds/probe", read_file(LUMORA_PROBE_NEW));
  }

  void offer(const std::string& signature) {
    server.put("/updates/latest.json", manifest("1.1.14", server.url("/builds/probe"), signature));
  }

  Ran run_probe() {
    // The order is the one the probe expects: marker, endpoint, key file, certificate file. The
    // list is kept in args for marker_args().
    args = {program.string(), (dir.path() / "marker").string(), server.url("/updates/latest.json"),
            signer.pub_path().string(), (dir.path() / "cert.pem").string()};
    return start_and_wait(args);
  }

  // Repeats the probe's own format, a space before each argument and no program name. Call it
  // after run_probe(), which fills args.
  std::string marker_args() const {
    std::string s;
    for (std::size_t i = 1; i < args.size(); ++i) s += " " + args[i];
    return s;
  }

  TempDir dir;
  TempDir keys;
  Signer signer{keys.path()};
  UpdateServer server;
  std::filesystem::path program;
  std::vector<std::string> args;
};

TEST_F(SelfUpdate, InstallsTheSignedBuildAndRestartsIntoIt) {
  offer(signer.sign(read_file(LUMORA_PROBE_NEW)));
  auto ran = run_probe();
  EXPECT_EQ(ran.status, 0);
  // {0} and {1} are used twice, so both versions must report the same pid and arguments; only an
  // exec within the same process satisfies that.
  EXPECT_EQ(read_file(dir.path() / "marker"),
            fmt::format("1.1.13 pid={0}{1}\ninstalled, restarting\n1.1.14 pid={0}{1}\n", ran.pid,
                        marker_args()));
  EXPECT_EQ(read_file(program), read_file(LUMORA_PROBE_NEW));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SelfUpdate, ATamperedBuildLeavesTheOldProgramRunningAndIntact) {
  auto tampered = read_file(LUMORA_PROBE_NEW);
  // Flips one bit in the middle, so the size stays the same and only the signature can reveal the
  // change.
  tampered[tampered.size() / 2] ^= 0x20;
  offer(signer.sign(read_file(LUMORA_PROBE_NEW)));
  // Replaces the intact build put there by SetUp(), while the manifest still carries the signature
  // of the intact one.
  server.put("/builds/probe", tampered);
  auto ran = run_probe();
  // The probe also exits with 0 after a refusal, so the marker's text is what shows the outcome.
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(read_file(dir.path() / "marker"),
            fmt::format("1.1.13 pid={}{}\nrefused: the update's signature does not match the "
                        "downloaded file\nstill running\n",
                        ran.pid, marker_args()));
  EXPECT_EQ(read_file(program), read_file(LUMORA_PROBE_OLD));
  EXPECT_EQ(server.hits("/builds/probe"), 1u);
}

}  // namespace

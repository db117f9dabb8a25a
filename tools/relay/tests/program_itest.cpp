// The lumora-relay program as a user runs it: certificate files, a port, signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clients.hpp"
#include "core/runtime.hpp"
#include "core/testing/testing.hpp"
#include "p2p/relay_client.hpp"
#include "relay/testing.hpp"

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace lumora::relay {
namespace {
using namespace std::chrono_literals;
using p2p::RelayClient;
using p2p::SecretKey;

using lumora::core::testing::TempDir;
using lumora::core::testing::write_file;

// A child process with its stdout and stderr on pipes.
struct Program {
  // Positive while there is a child to reap. It must go back to -1 once reaped, or the destructor
  // would signal a process id that may belong to another process.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Takes the arguments by value because argv needs writable pointers into strings that live until
  // the spawn returns. The first one must be a path, as posix_spawn does not search PATH.
  explicit Program(std::vector<std::string> args) {
    int o[2], e[2];
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(e), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes to the pipes through its descriptors 1 and 2 and has no use for the read
    // ends.
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addclose(&fa, o[0]);
    posix_spawn_file_actions_addclose(&fa, e[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up the write ends, or reading would never see the end of the output
    // after the child exits.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~Program() {
    // Covers tests that stop early on a failed assertion: the child is killed and reaped. The
    // check also matters because kill with -1 would signal every process the user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
    close(err);
  }
  // One line of stdout, or what was read when the limit passed.
  std::string line(std::chrono::milliseconds limit = 10s) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      // Recomputed for each byte, so the limit covers the whole line: with 10 s allowed and 3 s
      // gone, poll waits at most 7 s.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      // One byte at a time, so that nothing past the newline is taken: from "ab\ncd" this returns
      // "ab" and leaves "cd" in the pipe.
      if (read(out, &c, 1) != 1) break;
      text += c;
    }
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
  }
  // Stderr up to its end (the program's exit), or what came within the limit.
  std::string all_stderr(std::chrono::milliseconds limit = 5s) {
    std::string text;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{err, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      auto n = read(err, buf, sizeof buf);
      // Zero is the end of the stream, reached once no process holds the write end.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // The exit status after SIGTERM, or -1 when it did not exit in time.
  int terminate(std::chrono::milliseconds limit = 10s) {
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, and the loop tries again after
      // 20 ms.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // A death by signal is reported as the shell does it: an unhandled SIGTERM, number 15,
        // gives 143 and cannot pass for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // pid is left set, so the destructor still kills the child.
    return -1;
  }
};

TEST(RelayProgram, ServesClientsAndStopsOnSignal) {
  TempDir dir;
  auto cert = testing::self_signed();
  write_file(dir.path() / "cert.pem", cert.cert_pem);
  write_file(dir.path() / "key.pem", cert.key_pem);
  // Port 0 lets the system choose a free port; the program prints the resulting URL as its first
  // line of stdout.
  Program relay({LUMORA_RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--cert",
                 (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string(),
                 "--queue-frames", "256"});
  auto url_text = relay.line();
  // rfind with position 0 only matches at the start, so this is a prefix test. Stderr is read only
  // if it fails.
  ASSERT_EQ(url_text.rfind("https://127.0.0.1:", 0), 0u) << url_text << relay.all_stderr();
  auto url = p2p::parse_relay_url(url_text);

  core::Runtime rt(2);
  p2p::TlsTrust trust;
  // The certificate is self-signed, so the clients have to be told to trust it.
  trust.add_pem(cert.cert_pem);
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = RelayClient::start(rt.executor(), url, ka, trust);
  auto b = RelayClient::start(rt.executor(), url, kb, trust);
  auto inbox = testing::Inbox::of(*b);
  // Both must be connected before the send, because the relay does not keep datagrams for an
  // absent destination.
  for (auto* c : {a.get(), b.get()}) testing::wait_connected(*c, 10s);
  std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(a->send(kb.public_key(), hello));
  auto got = inbox->pop(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, ka.public_key());
  a->close();
  b->close();
  // Stopping comes before reading the log: stderr only ends when the program exits, and the pipe
  // keeps what was written.
  EXPECT_EQ(relay.terminate(), 0);
  auto log = relay.all_stderr();
  EXPECT_NE(log.find("relais à l'écoute sur 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("authentifié"), std::string::npos) << log;
}

TEST(RelayProgram, RefusesToStartWithoutUsableArguments) {
  TempDir dir;
  // A file that exists but holds no certificate lets a case get past opening the files and fail on
  // their content.
  write_file(dir.path() / "junk.pem", "not a certificate\n");
  auto junk = (dir.path() / "junk.pem").string();
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string message;
  };
  // Each case has one fault the message must name; 99999, for instance, is above the highest port,
  // 65535.
  std::vector<Case> cases = {
      {"no listen address", {"--cert", junk, "--key", junk}, "--listen is required"},
      {"bad port",
       {"--listen", "127.0.0.1:99999", "--cert", junk, "--key", junk},
       "invalid port in --listen"},
      {"missing certificate file",
       {"--listen", "127.0.0.1:0", "--cert", (dir.path() / "none.pem").string(), "--key", junk},
       "no such file"},
      {"unusable certificate",
       {"--listen", "127.0.0.1:0", "--cert", junk, "--key", junk},
       "invalid relay certificate"},
      {"unknown option", {"--frobnicate", "1"}, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {LUMORA_RELAY_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(args);
    // Waits for the program to exit by itself, as stderr ends only then.
    auto err = p.all_stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    int status = 0;
    // Reaped here rather than through terminate(), which would send a signal and hide the
    // program's own exit status.
    ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
    p.pid = -1;
    // Death by a signal does not count as a refusal: the program has to exit by itself with a
    // non-zero status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  }
}

}  // namespace
}  // namespace lumora::relay

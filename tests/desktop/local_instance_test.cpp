// The local instance of scripts/run: a relay and a directory service started on loopback
// with a certificate of their own, shared by the programs of one folder, and the real
// program online on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/runtime.hpp"
#include "core/testing/testing.hpp"
#include "desktop_testing.hpp"
#include "guest.hpp"
#include "p2p/endpoint.hpp"
#include "protocols.hpp"
#include "registry.hpp"

namespace lumora::testing {
namespace {

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(60));
}

struct Shell {
  int status;
  std::string out;
};

Shell shell(const std::string& command) {
  Shell r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string pid_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string pid;
  in >> pid;
  return pid;
}

bool alive(const std::string& pid) {
  return !pid.empty() && std::filesystem::exists("/proc/" + pid);
}

class LocalInstance : public ::testing::Test {
 protected:
  ~LocalInstance() override { instance("stop"); }

  Shell instance(const std::string& args) {
    std::ostringstream c;
    c << "LUMORA_BUILD_DIR='" << LUMORA_BUILD_TREE << "' LUMORA_LOCAL_RELAY_PORT=" << relay_port
      << " LUMORA_LOCAL_DIRECTORY_PORT=" << directory_port << " '" << LUMORA_SOURCE_TREE
      << "/scripts/local-instance' " << args;
    return shell(c.str());
  }

  std::string folder() const { return "'" + local.path().string() + "'"; }
  std::string cert() const { return (local.path() / "cert.pem").string(); }
  std::string url(int port) const { return "https://127.0.0.1:" + std::to_string(port); }

  // Whether a TLS client that trusts only `ca` (and checks the name) gets an answer.
  static bool answers(const std::string& at, const std::string& ca) {
    return shell("curl -sS -o /dev/null --max-time 10 --cacert '" + ca + "' " + at + "/").status ==
           0;
  }

  TempDir local;
  TempDir data;
  int relay_port = core::testing::free_tcp_port();
  int directory_port = core::testing::free_tcp_port();
};

TEST_F(LocalInstance, ServicesAnswerOverTlsAndTheProgramGoesOnlineOnThem) {
  auto started = instance("start " + folder() + " " + std::to_string(::getpid()));
  ASSERT_EQ(started.status, 0) << started.out;
  EXPECT_NE(started.out.find("LUMORA_DIRECTORY_URL=" + url(directory_port) + "\n"),
            std::string::npos)
      << started.out;
  EXPECT_NE(started.out.find("LUMORA_TRUST=" + cert() + "\n"), std::string::npos) << started.out;

  // Both services speak TLS with the made certificate, for the loopback address and name;
  // a client with only the system's certificates refuses them.
  EXPECT_TRUE(answers(url(relay_port), cert()));
  EXPECT_TRUE(answers(url(directory_port), cert()));
  EXPECT_TRUE(answers("https://localhost:" + std::to_string(directory_port), cert()));
  EXPECT_NE(shell("curl -sS -o /dev/null --max-time 10 " + url(relay_port) + "/").status, 0);
  auto mode = std::filesystem::status(local.path() / "key.pem").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second start for the same folder shares the running pair.
  auto relay_pid = pid_of(local.path() / "relay.pid");
  auto directory_pid = pid_of(local.path() / "directory.pid");
  ASSERT_TRUE(alive(relay_pid));
  ASSERT_TRUE(alive(directory_pid));
  auto again = instance("start " + folder() + " " + std::to_string(::getppid()));
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(pid_of(local.path() / "relay.pid"), relay_pid);
  EXPECT_EQ(pid_of(local.path() / "directory.pid"), directory_pid);
  EXPECT_EQ(read_text(local.path() / "cert.pem"), read_text(cert()));

  // A new data folder is pointed at the local relay; an existing registry is left alone.
  auto seeded = instance("seed " + folder() + " '" + data.path().string() + "'");
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  auto reg = registry::Home::open(data.path()).load();
  EXPECT_EQ(reg.relays, std::vector<std::string>{url(relay_port)});
  EXPECT_EQ(reg.webapp, url(relay_port));
  TempDir kept;
  write_text(kept.path() / "registry.json", R"({"relays": ["https://relay.example"]})");
  ASSERT_EQ(instance("seed " + folder() + " '" + kept.path().string() + "'").status, 0);
  EXPECT_EQ(read_text(kept.path() / "registry.json"), R"({"relays": ["https://relay.example"]})");

  // The real program, given the variables, is reachable through the local relay.
  core::Runtime rt(4);
  auto ex = rt.executor();
  Child program({LUMORA_ZADUD}, {{"LUMORA_HOME", data.path().string()},
                                 {"LUMORA_DIRECTORY_URL", url(directory_port)},
                                 {"LUMORA_TRUST", cert()}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data.path() / "host.key"); }, 60s))
      << program.stderr_text();
  auto node = registry::Home::open(data.path()).secret_key().public_key();

  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  auto relay = p2p::parse_relay_url(url(relay_port));
  b.relays({relay});
  b.trust(p2p::TlsTrust{}.add_pem(read_text(cert())));
  auto peer = run(ex, b.bind(ex));
  p2p::Addr addr{node, {relay}, {}};
  bool reached = eventually(
      [&] {
        try {
          run(ex, guest::Guest::connect(peer, addr, std::string(proto::zadud_alpn)));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      90s);
  EXPECT_TRUE(reached) << program.stderr_text();
  peer->close();
  run(ex, peer->closed());
  ::kill(program.pid(), SIGTERM);
  program.wait(10s);

  // The services stop with their last live user, and only then.
  ASSERT_EQ(instance("release " + folder() + " " + std::to_string(::getpid())).status, 0);
  EXPECT_TRUE(alive(relay_pid));
  EXPECT_TRUE(alive(directory_pid));
  ASSERT_EQ(instance("release " + folder() + " " + std::to_string(::getppid())).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(relay_pid) && !alive(directory_pid); }, 10s));
  EXPECT_FALSE(answers(url(relay_port), cert()));
}

// Wrong variables stop the program at once with the reason, before any window.
TEST_F(LocalInstance, BadVariablesAreRefusedAtStart) {
  write_text(local.path() / "not-a-cert.pem", "hello\n");
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"LUMORA_DIRECTORY_URL", "http://127.0.0.1:1",
       "LUMORA_DIRECTORY_URL n'est pas une adresse https : http://127.0.0.1:1"},
      {"LUMORA_DIRECTORY_URL", "https://", "LUMORA_DIRECTORY_URL n'est pas une adresse https"},
      {"LUMORA_TRUST", (local.path() / "missing.pem").string(), "LUMORA_TRUST introuvable"},
      {"LUMORA_TRUST", local.path().string(), "LUMORA_TRUST illisible"},
      {"LUMORA_TRUST", (local.path() / "not-a-cert.pem").string(),
       "LUMORA_TRUST ne contient aucun certificat PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Child program({LUMORA_ZADUD}, {{"LUMORA_HOME", data.path().string()}, {c.name, c.value}});
    EXPECT_EQ(program.wait(20s), 101);
    EXPECT_NE(program.stderr_text().find(c.message), std::string::npos) << program.stderr_text();
  }
}

}  // namespace
}  // namespace lumora::testing

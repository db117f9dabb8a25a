// node-start: the program's node start (start_host: endpoint, blob store, router with
// every protocol) against the bare guest host of host.cpp (endpoint and guest protocol
// only), both through a relay on loopback, each host in a process of its own:
//   bench_node_start RUNS GUESTS        drives the runs and prints one line per run
//   bench_node_start host ours|bare DIR RELAY CERT
// A host prints "t0 NS" (CLOCK_MONOTONIC) right before it starts and "ready" once its
// relay has it, then answers "rss" with its resident memory in KiB until stdin ends.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "bare_host.hpp"
#include "core/text.hpp"
#include "guest.hpp"
#include "host.hpp"
#include "node.hpp"
#include "node_start.hpp"
#include "p2p/router.hpp"
#include "process.hpp"
#include "registry.hpp"
#include "relay/testing.hpp"

// Compares two kinds of host by the time they need to serve a first listing and by their memory
// with guests connected. drive keeps the relay and the guests in the parent, prepares a fresh home
// for each host and starts this same program again as a HostProcess, whose serve opens that home.
// The two sides talk over pipes in lockstep, so the order of the lines matters and each side must
// flush what it writes. The measured time runs from the host's own start stamp to the moment the
// parent holds the listing.
extern char** environ;

using namespace lumora;
using bench::rss_kb;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(120));
}

// Readings are compared between two processes: on Linux this clock counts for the whole system, so
// the parent can subtract the child's t0 from its own t1.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void answer_until_eof() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rss") std::printf("rss %ld\n", rss_kb());
    // The parent blocks on the answer and a pipe is block buffered, so a reply left in the buffer
    // would stall both sides.
    std::fflush(stdout);
  }
}

int serve(const std::string& variant, const std::string& dir, const std::string& relay_text,
          const std::string& cert) {
  core::Runtime rt;
  auto ex = rt.executor();
  p2p::TlsTrust trust;
  // Loaded before t0 is taken, so reading the certificate is not timed.
  trust.add_pem(read_text(cert));
  std::printf("t0 %lld\n", static_cast<long long>(now_ns()));
  std::fflush(stdout);
  // This variant gets only the directory, whose registry drive has filled with the relay; the bare
  // one uses relay_text.
  if (variant == "ours") {
    auto app = std::make_shared<desktop::App>(dir, activity::Activity::create(), ex);
    app->family = family::Family::create(ex, dir);
    app->relay_trust = trust;
    run(ex, desktop::start_host(app, [](auto&, auto&) -> core::Task<bool> { co_return true; }));
    run(ex, app->router->endpoint()->home_relay_connected());
    std::printf("ready\n");
    std::fflush(stdout);
    answer_until_eof();
    run(ex, app->router->shutdown());
  } else {
    auto home = registry::Home::open(dir);
    auto b = p2p::Builder::minimal();
    b.relays({p2p::parse_relay_url(relay_text)});
    b.trust(trust);
    // The key from the home gives the endpoint the node id that drive computed from the same
    // directory and dials.
    b.secret_key(home.secret_key());
    auto ep = run(ex, b.bind(ex));
    auto served = bench::serve_guests(ex, home, ep);
    run(ex, ep->home_relay_connected());
    std::printf("ready\n");
    std::fflush(stdout);
    answer_until_eof();
    run(ex, served.router->shutdown());
  }
  return 0;
}

// A host process with its standard input and output on pipes.
struct HostProcess {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  HostProcess(const std::string& variant, const std::string& dir, const std::string& relay,
              const std::string& cert) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the writing end of its own input, or its stdin would not end when
    // the parent closes it.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {"/proc/self/exe", "host", variant, dir, relay, cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1, so any value but 0 is a failure. The
    // strings in args must outlive this call, as argv only points into them.
    if (::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn");
    }
    // The parent's copies of the child's ends are closed too: while out[1] stayed open here, line
    // would block instead of seeing the end of a host that died.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
  }
  std::string line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from)) throw std::runtime_error("host ended");
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void say(const std::string& s) {
    std::fputs((s + "\n").c_str(), to);
    std::fflush(to);
  }
  ~HostProcess() {
    // Closing the host's input comes first: it ends answer_until_eof and lets the host shut down.
    // A waitpid before that would block for ever.
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

int drive(int runs, int guests) {
  core::Runtime rt(4);
  auto ex = rt.executor();
  auto relay = relay::testing::TestRelay::start(ex);
  char base[] = "/tmp/lumora-bench-node-XXXXXX";
  if (!::mkdtemp(base)) return 1;
  std::filesystem::path root(base);
  std::filesystem::create_directories(root / "share");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(root / "share" / ("f" + std::to_string(i) + ".txt")) << "bench";
  }
  auto cert = (root / "relay.pem").string();
  std::ofstream(cert) << relay.certificate.cert_pem;

  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.relays({relay.url});
  b.trust(relay.trust);
  auto guest_ep = run(ex, b.bind(ex));
  // The guest is on the relay before the first run, so its own way there is not measured.
  run(ex, guest_ep->home_relay_connected());

  for (int r = 0; r < runs; ++r) {
    for (std::string variant : {"ours", "bare"}) {
      auto dir = root / (variant + std::to_string(r));
      auto home = registry::Home::open(dir);
      auto node = home.secret_key().public_key();
      auto invite = home.update([&](registry::Registry& reg) {
        reg.relays = {relay.url.text};
        reg.webapp = "https://bench.test";
        auto id = reg.add_zadud(root / "share", "Bench").id;
        return reg.create_invite(node, id, "bench", true, std::nullopt);
      });
      HostProcess host(variant, dir.string(), relay.url.text, cert);
      // Drops the prefix: "t0 123" leaves 123.
      auto t0 = std::stoll(host.line().substr(3));
      if (host.line() != "ready") throw std::runtime_error("host not ready");
      p2p::Addr addr{node, {relay.url}, {}};
      auto hello =
          proto::Request{proto::Request::Hello{invite.ticket.invite, invite.ticket.secret}};
      auto g = run(ex, guest::Guest::connect(guest_ep, addr, std::string(host::alpn)));
      run(ex, g->call(hello));
      auto listing = run(ex, g->call(proto::Request{proto::Request::List{""}}));
      auto t1 = now_ns();
      if (!listing.response.get<proto::Response::Entries>()) throw std::runtime_error("no listing");
      // Held in a list so that the connections are still open when the memory is read; with g, 100
      // guests make 101 connections.
      std::vector<std::shared_ptr<guest::Guest>> idle;
      for (int i = 0; i < guests; ++i) {
        auto c = run(ex, guest::Guest::connect(guest_ep, addr, std::string(host::alpn)));
        run(ex, c->call(hello));
        idle.push_back(c);
      }
      host.say("rss");
      auto rss = host.line();
      // A difference of 34,560,000 ns prints as 34.56 ms; substr(4) cuts "rss " from the answer.
      std::printf("%s ms=%.2f rss_kb=%s\n", variant.c_str(), static_cast<double>(t1 - t0) / 1e6,
                  rss.substr(4).c_str());
      std::fflush(stdout);
      idle.clear();
      g.reset();
    }
  }
  guest_ep->close();
  run(ex, guest_ep->closed());
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string(argv[1]) == "host")
      return serve(argv[2], argv[3], argv[4], argv[5]);
    // Children take the branch above; in the parent, missing numbers mean 5 runs and 100 guests.
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    int guests = argc > 2 ? std::atoi(argv[2]) : 100;
    return drive(runs, guests);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "node-start: %s\n", core::chain(e).c_str());
    return 1;
  }
}

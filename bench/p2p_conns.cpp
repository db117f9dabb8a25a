// Connections on loopback, in one of three roles:
//   server                 listens and prints "PORT NODE"; answers every stream, "mem" with
//                          its own memory figures and "quit" by ending the process
//   client PORT NODE       measures memory of idle connections on both sides, then the time
//                          of a dial plus one stream round trip
//   relay SAMPLES          in one process with a relay: the time of a dial plus one round
//                          trip through the relay, and until the connection is direct
// Memory is the resident set (/proc/self/statm), the heap in use (mallinfo2) and the pages
// of the QUIC allocator's pool in memory (outside the heap); one connection costs the
// difference between two counts divided by the connections opened.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/error.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/task.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/quic_mem.hpp"
#include "relay/testing.hpp"
#include "run_task.hpp"

using namespace lumora;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using bench::run;

namespace {

constexpr const char* alpn = "lumora/bench/0";

struct Memory {
  double rss_kib = 0;
  double heap_kib = 0;
  double quic_pages_kib = 0;
};

Memory memory_now() {
  Memory m;
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  m.rss_kib = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
  auto mi = mallinfo2();
  m.heap_kib = static_cast<double>(mi.uordblks + mi.hblkhd) / 1024;
  m.quic_pages_kib = static_cast<double>(p2p::detail::quic_mem_resident_pages()) *
                     static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
  return m;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

core::Task<std::string> ask(std::shared_ptr<p2p::Connection> conn, std::string request) {
  auto s = co_await conn->open_bi();
  co_await s.send->write(bytes(request));
  co_await s.send->finish();
  auto answer = co_await s.recv->read_to_end(1 << 16);
  co_return std::string(answer.begin(), answer.end());
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which `share` of the samples lie.
double quantile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(share * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

p2p::Builder loopback_builder() {
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  b.alpns({alpn});
  // P2P_BENCH_PAYLOAD: the UDP payload on loopback, to compare with the common 1452.
  if (const char* p = std::getenv("P2P_BENCH_PAYLOAD")) {
    b.options().loopback_udp_payload = std::stoul(p);
  }
  return b;
}

// ---- server ------------------------------------------------------------------------------

struct ServerState {
  explicit ServerState(asio::any_io_executor ex) : quit(ex) {}
  std::size_t open = 0;  // touched on the one runtime thread only
  core::Notify quit;
};

core::Task<void> serve(std::shared_ptr<p2p::Connection> conn, std::shared_ptr<ServerState> st) {
  ++st->open;
  for (;;) {
    p2p::BiStream s;
    try {
      s = co_await conn->accept_bi();
    } catch (const std::exception&) {
      break;
    }
    try {
      auto req = co_await s.recv->read_to_end(1 << 16);
      std::string request(req.begin(), req.end()), answer = request;
      if (request == "mem") {
        auto m = memory_now();
        answer = std::to_string(m.rss_kib) + " " + std::to_string(m.heap_kib) + " " +
                 std::to_string(st->open) + " " + std::to_string(m.quic_pages_kib);
      }
      co_await s.send->write(bytes(answer));
      co_await s.send->finish();
      if (request == "quit") st->quit.notify_one();
    } catch (const std::exception&) {
    }
  }
  --st->open;
}

core::Task<void> accept_all(std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<ServerState> st) {
  auto ex = co_await asio::this_coro::executor;
  // Every dialler is let in, as a protocol handler lets in the peers it accepts.
  while (auto conn = co_await ep->accept()) {
    conn->admit();
    core::spawn(ex, serve(conn, st), "bench", "connection");
  }
}

int server() {
  core::Runtime rt(1);
  auto ep = run(rt, loopback_builder().bind(rt.executor()));
  auto st = std::make_shared<ServerState>(rt.executor());
  std::printf("%u %s\n", ep->local_endpoints().front().port(), ep->node_id().to_string().c_str());
  std::fflush(stdout);
  core::spawn(rt.executor(), accept_all(ep, st), "bench", "accept");
  run(rt, st->quit.notified());
  // Let the answer to "quit" reach the client before the close does.
  run(rt, core::sleep(100ms));
  ep->close();
  run(rt, ep->closed());
  return 0;
}

// ---- client ------------------------------------------------------------------------------

struct Sample {
  Memory client, server;
};

// Both sides' memory once the server holds `expect` connections and they have gone quiet.
core::Task<Sample> sample(std::shared_ptr<p2p::Connection> control, std::size_t expect) {
  co_await core::sleep(500ms);
  for (int i = 0; i < 200; ++i) {
    Sample s;
    std::size_t open = 0;
    auto answer = co_await ask(control, "mem");
    std::sscanf(answer.c_str(), "%lf %lf %zu %lf", &s.server.rss_kib, &s.server.heap_kib, &open,
                &s.server.quic_pages_kib);
    if (open == expect) {
      s.client = memory_now();
      co_return s;
    }
    co_await core::sleep(50ms);
  }
  throw core::Error("the server never held " + std::to_string(expect) + " connections");
}

void print_step(const char* what, std::size_t n, const Sample& from, const Sample& to) {
  auto per = [n](double a, double b) { return (b - a) / static_cast<double>(n); };
  std::printf(
      "%-26s client %7.1f KiB rss %7.1f KiB heap, server %7.1f KiB rss %7.1f KiB heap\n", what,
      per(from.client.rss_kib, to.client.rss_kib), per(from.client.heap_kib, to.client.heap_kib),
      per(from.server.rss_kib, to.server.rss_kib), per(from.server.heap_kib, to.server.heap_kib));
  std::printf("%-26s client %7.1f KiB quic pages, server %7.1f KiB quic pages\n", "",
              per(from.client.quic_pages_kib, to.client.quic_pages_kib),
              per(from.server.quic_pages_kib, to.server.quic_pages_kib));
}

core::Task<void> client_main(p2p::Addr server, std::size_t first, std::size_t total, int setups) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = co_await loopback_builder().bind(ex);
  auto control = co_await ep->connect(server, alpn);
  co_await ask(control, "warm-up");

  std::vector<std::shared_ptr<p2p::Connection>> idle;
  auto open_until = [&](std::size_t n) -> core::Task<void> {
    while (idle.size() < n) idle.push_back(co_await ep->connect(server, alpn));
  };
  auto base = co_await sample(control, 1);
  co_await open_until(first);
  auto at_first = co_await sample(control, 1 + first);
  co_await open_until(total);
  auto at_total = co_await sample(control, 1 + total);
  print_step(("first " + std::to_string(first) + " idle, each:").c_str(), first, base, at_first);
  print_step(("all " + std::to_string(total) + " idle, each:").c_str(), total, base, at_total);
  std::printf("%zu idle connections:     client %7.0f KiB rss, server %7.0f KiB rss in all\n",
              total, at_total.client.rss_kib - base.client.rss_kib,
              at_total.server.rss_kib - base.server.rss_kib);
  double both = (at_total.client.rss_kib - base.client.rss_kib + at_total.server.rss_kib -
                 base.server.rss_kib) /
                static_cast<double>(total);
  std::printf("idle connection, both sides: %.1f KiB\n", both);
  idle.clear();
  co_await sample(control, 1);

  std::vector<double> times;
  for (int i = 0; i < setups; ++i) {
    auto t0 = Clock::now();
    auto conn = co_await ep->connect(server, alpn);
    co_await ask(conn, "ping");
    times.push_back(ms(Clock::now() - t0));
  }
  std::printf("direct set-up (dial + round trip, %d): median %.2f ms, p90 %.2f ms\n", setups,
              quantile(times, 0.5), quantile(times, 0.9));
  co_await ask(control, "quit");
  ep->close();
  co_await ep->closed();
}

int client(const char* port, const char* node, std::size_t total, int setups) {
  core::Runtime rt(1);
  p2p::Addr server;
  server.node = p2p::NodeId::parse(node);
  server.direct.emplace_back(asio::ip::make_address_v4("127.0.0.1"),
                             static_cast<std::uint16_t>(std::stoul(port)));
  run(rt, client_main(server, std::min<std::size_t>(100, total), total, setups));
  return 0;
}

// ---- through a relay ---------------------------------------------------------------------

core::Task<double> timed_ask(std::shared_ptr<p2p::Connection> conn, Clock::time_point t0) {
  co_await ask(conn, "ping");
  co_return ms(Clock::now() - t0);
}

// The time from t0 until the connection has left the relay, or nothing after 10 s.
core::Task<std::optional<double>> until_direct(std::shared_ptr<p2p::Connection> conn,
                                               Clock::time_point t0) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (conn->path().relayed) {
    if (Clock::now() - t0 > 10s) co_return std::nullopt;
    tick.expires_after(200us);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return ms(Clock::now() - t0);
}

core::Task<void> relay_main(relay::testing::TestRelay& relay, int samples) {
  auto ex = co_await asio::this_coro::executor;
  auto builder = p2p::Builder::minimal();
  // The wildcard, so that the nodes advertise real direct addresses (in a namespace of
  // its own, the bench sees only loopback ones).
  builder.bind_v4({asio::ip::address_v4::any(), 0});
  builder.bind_v6({asio::ip::make_address_v6("::1"), 0});
  builder.relays({relay.url}).trust(relay.trust).alpns({alpn});
  auto server = co_await builder.bind(ex);
  co_await core::with_timeout(10s, server->home_relay_connected());
  auto st = std::make_shared<ServerState>(ex);
  core::spawn(ex, accept_all(server, st), "bench", "accept");
  p2p::Addr by_relay{server->node_id(), {relay.url}, {}};

  std::vector<double> setup, direct;
  int stayed = 0;
  for (int i = 0; i < samples; ++i) {
    // A fresh node each time, so that no earlier probe has found the path for it.
    auto client = co_await builder.bind(ex);
    co_await core::with_timeout(10s, client->home_relay_connected());
    auto t0 = Clock::now();
    auto conn = co_await core::with_timeout(10s, client->connect(by_relay, alpn));
    // The move can happen while the first round trip is under way: watch for it meanwhile.
    auto asking = timed_ask(conn, t0);
    auto watching = until_direct(conn, t0);
    auto [asked, moved] = co_await (std::move(asking) && std::move(watching));
    setup.push_back(asked);
    if (moved) {
      direct.push_back(*moved);
    } else {
      ++stayed;
    }
    conn = nullptr;
    client->close();
    co_await client->closed();
  }
  std::printf("relayed set-up (dial + round trip, %d): median %.2f ms, p90 %.2f ms\n", samples,
              quantile(setup, 0.5), quantile(setup, 0.9));
  std::printf("until direct (from the dial, %zu): median %.2f ms, p90 %.2f ms, %d stayed relayed\n",
              direct.size(), quantile(direct, 0.5), quantile(direct, 0.9), stayed);
  server->close();
  co_await server->closed();
}

int relayed(int samples) {
  core::Runtime rt(2);
  auto relay = relay::testing::TestRelay::start(rt.executor());
  run(rt, relay_main(relay, samples));
  relay.server.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string role = argc > 1 ? argv[1] : "";
    if (role == "server" && argc == 2) return server();
    if (role == "client" && (argc == 4 || argc == 6)) {
      std::size_t total = argc == 6 ? std::stoul(argv[4]) : 1000;
      int setups = argc == 6 ? std::stoi(argv[5]) : 200;
      return client(argv[2], argv[3], total, setups);
    }
    if (role == "relay" && argc == 3) return relayed(std::stoi(argv[2]));
    std::fprintf(stderr,
                 "usage: bench_p2p_conns server | client PORT NODE [CONNS SETUPS] | relay "
                 "SAMPLES\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_p2p_conns: %s\n", lumora::core::chain(e).c_str());
    return 1;
  }
}

// Traffic through a relay on loopback, in one process with a runtime per party:
//   datagrams COUNT SIZE    raw relay datagrams from one client to another
//   quic relay|direct BYTES one QUIC stream through the relay only, or on the direct path
// Each prints one line of key=value figures.
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_client.hpp"
#include "relay/testing.hpp"

using namespace lumora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* alpn = "lumora/bench/0";
constexpr std::size_t chunk = 1 << 20;

template <class T>
T run(core::Runtime& rt, core::Task<T> task) {
  // The calling thread blocks on the future, and get() rethrows what the task threw. Never call
  // this from a thread of the same runtime: with a single thread the task could not run and the
  // wait would not end.
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int datagrams(std::size_t count, std::size_t size) {
  // Declared first so that they are destroyed last, after the relay and the clients that run on
  // them.
  core::Runtime relay_rt(2), a_rt(1), b_rt(1);
  auto relay = relay::testing::TestRelay::start(relay_rt.executor());
  p2p::RelayClient::Options o;
  auto ka = p2p::SecretKey::generate(), kb = p2p::SecretKey::generate();
  auto a = p2p::RelayClient::start(a_rt.executor(), relay.url, ka, relay.trust, o);
  auto b = p2p::RelayClient::start(b_rt.executor(), relay.url, kb, relay.trust, o);
  // Both are written by the receive callback on the runtime of b and read by the main thread,
  // hence the atomics.
  std::atomic<std::size_t> got{0};
  std::atomic<std::int64_t> last_ns{0};
  b->on_receive([&](const p2p::NodeId&, std::span<const std::uint8_t>) {
    ++got;
    last_ns = Clock::now().time_since_epoch().count();
  });
  // Both clients must be connected before the clock starts, so that the figure leaves out their
  // connection setup.
  run(a_rt, a->connected());
  run(b_rt, b->connected());

  std::vector<std::uint8_t> datagram(size, 0x5a);
  auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < count) {
    // The client's queue is the flow control: a full queue means the relay is behind.
    if (a->send(kb.public_key(), datagram)) {
      ++sent;
    } else {
      std::this_thread::sleep_for(20us);
    }
  }
  // Done when nothing more has arrived for half a second.
  std::size_t seen = 0;
  // Stops when everything has arrived or when a whole half second brought nothing new. With lost
  // datagrams, readings of 900, 950 and 950 end the loop at the third.
  do {
    seen = got;
    std::this_thread::sleep_for(500ms);
  } while (got != seen && got < count);
  // The end is the last arrival, stored as clock ticks by the callback, so the idle wait above
  // does not count as transfer time.
  auto end = Clock::time_point(Clock::duration(last_ns.load()));
  double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("datagrams sent=%zu delivered=%zu size=%zu seconds=%.3f relay_dropped=%llu\n", sent,
              got.load(), size, seconds,
              static_cast<unsigned long long>(relay.server->stats().dropped));
  a->close();
  b->close();
  relay.server->close();
  return 0;
}

// One datagram back and forth at a time: the relay's round trip when idle.
int ping(std::size_t count) {
  core::Runtime relay_rt(2), a_rt(1), b_rt(1);
  auto relay = relay::testing::TestRelay::start(relay_rt.executor());
  auto ka = p2p::SecretKey::generate(), kb = p2p::SecretKey::generate();
  auto a = p2p::RelayClient::start(a_rt.executor(), relay.url, ka, relay.trust);
  auto b = p2p::RelayClient::start(b_rt.executor(), relay.url, kb, relay.trust);
  // Points to the promise of the ping in flight, which lives on the main thread's stack, or is
  // null when none is awaited. Access goes through mu once the callbacks are running.
  std::promise<void>* waiting = nullptr;
  std::mutex mu;
  b->on_receive(
      [&](const p2p::NodeId& from, std::span<const std::uint8_t> d) { b->send(from, d); });
  a->on_receive([&](const p2p::NodeId&, std::span<const std::uint8_t>) {
    std::lock_guard lock(mu);
    // An answer that comes after its ping was given up, with none awaited, finds null and is
    // dropped. Clearing the pointer afterwards matters too, since setting a promise twice throws.
    if (waiting) waiting->set_value();
    waiting = nullptr;
  });
  run(a_rt, a->connected());
  run(b_rt, b->connected());
  std::vector<std::uint8_t> datagram(1200, 0x5a);
  std::vector<double> rtts;
  for (std::size_t i = 0; i < count; ++i) {
    std::promise<void> back;
    auto f = back.get_future();
    {
      std::lock_guard lock(mu);
      // Set before sending, or a fast answer would find null and the ping would wait out its full
      // second.
      waiting = &back;
    }
    auto t0 = Clock::now();
    a->send(kb.public_key(), datagram);
    if (f.wait_for(1s) != std::future_status::ready) {
      // The pointer must be cleared before the promise goes out of scope. Taking the lock also
      // waits for a callback that may be using it. The lost ping adds no sample and shows only as
      // a lower answered count.
      std::lock_guard lock(mu);
      waiting = nullptr;
      continue;
    }
    rtts.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(rtts.begin(), rtts.end());
  // Picks from the sorted samples by rounding the position down: with 100 samples, 0.9 gives 0.9 *
  // 99 = 89.1, so index 89. With no samples it gives 0.0, as size() - 1 would wrap around.
  auto at = [&](double q) {
    return rtts.empty() ? 0.0 : rtts[static_cast<std::size_t>(q * (rtts.size() - 1))];
  };
  std::printf("ping count=%zu answered=%zu median_us=%.1f p90_us=%.1f\n", count, rtts.size(),
              at(0.5), at(0.9));
  a->close();
  b->close();
  relay.server->close();
  return 0;
}

p2p::Builder node(const relay::testing::TestRelay& relay, bool relay_only) {
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.alpns({alpn});
  b.relays({relay.url}).trust(relay.trust);
  // The server and the client are built with the same flag, so in relay mode neither side offers
  // or uses a direct path.
  if (relay_only) b.hide_direct_addresses().disable_direct_paths();
  return b;
}

int quic(bool relay_only, std::size_t bytes) {
  core::Runtime relay_rt(2), server_rt(1), client_rt(1);
  auto relay = relay::testing::TestRelay::start(relay_rt.executor());
  auto server = run(server_rt, node(relay, relay_only).bind(server_rt.executor()));
  auto client = run(client_rt, node(relay, relay_only).bind(client_rt.executor()));
  // Both sides join the relay first, so the setup time measured later covers only the connection
  // between them.
  run(server_rt, server->home_relay_connected());
  run(client_rt, client->home_relay_connected());

  auto serve = [&]() -> core::Task<void> {
    auto conn = co_await server->accept();
    conn->admit();
    auto s = co_await conn->accept_bi();
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
      std::size_t n = co_await s.recv->read_some(buf);
      if (n == 0) break;
    }
    std::uint8_t ok = 1;
    co_await s.send->write(std::span(&ok, 1));
    co_await s.send->finish();
    co_await conn->closed();
  };
  // Started without waiting, because the main thread has to go on and drive the client. The
  // closure and the locals it refers to must stay alive until served.get() returns.
  auto served = asio::co_spawn(server_rt.executor(), serve(), asio::use_future);

  p2p::Addr addr;
  addr.node = server->node_id();
  addr.relays = {relay.url};
  // The relay address is given in both modes; the direct addresses are what differs.
  if (!relay_only) addr.direct = server->local_endpoints();
  double setup = 0, seconds = 0;
  bool relayed = false;
  auto send = [&]() -> core::Task<void> {
    auto t0 = Clock::now();
    auto conn = co_await client->connect(addr, alpn);
    // Connection setup is timed apart from the transfer, whose own clock starts once the stream is
    // open.
    setup = seconds_since(t0);
    auto s = co_await conn->open_bi();
    std::vector<std::uint8_t> buf(chunk, 0x5a);
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += chunk) {
      co_await s.send->write(std::span(buf).first(std::min(chunk, bytes - sent)));
    }
    co_await s.send->finish();
    auto answer = co_await s.recv->read_to_end(16);
    seconds = seconds_since(start);
    if (answer.size() != 1) throw core::Error("no answer");
    // Read while the connection is still open and after the transfer, so the printed line shows
    // which path was in use at the end, whatever mode was asked for.
    relayed = conn->path().relayed;
    conn->close(0, "done");
  };
  run(client_rt, send());
  // The server task ends once it sees the client's close. Waiting here rethrows a failure on that
  // side, and the relay's counters are read only after both sides are done.
  served.get();
  auto rs = relay.server->stats();
  std::printf(
      "quic mode=%s bytes=%zu seconds=%.3f setup_ms=%.2f relayed=%d relay_forwarded=%llu "
      "relay_dropped=%llu\n",
      relay_only ? "relay" : "direct", bytes, seconds, setup * 1e3, relayed ? 1 : 0,
      static_cast<unsigned long long>(rs.forwarded), static_cast<unsigned long long>(rs.dropped));
  client->close();
  server->close();
  relay.server->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "datagrams") {
      return datagrams(std::stoul(args[1]), std::stoul(args[2]));
    }
    if (args.size() == 2 && args[0] == "ping") return ping(std::stoul(args[1]));
    // The mode word is checked here because quic takes only a bool; any other word would otherwise
    // run as direct. A number that cannot be parsed throws and gives status 1, while a wrong form
    // gives the usage text and 2.
    if (args.size() == 3 && args[0] == "quic" && (args[1] == "relay" || args[1] == "direct")) {
      return quic(args[1] == "relay", std::stoul(args[2]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_p2p_relay: %s\n", core::chain(e).c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_p2p_relay datagrams COUNT SIZE | quic relay|direct BYTES\n");
  return 2;
}

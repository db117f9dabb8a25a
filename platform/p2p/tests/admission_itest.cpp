// What a peer that no protocol handler has let in can make a listener hold: strangers that
// complete the handshake and send all they may, against the listener's own count of the
// bytes it holds for them; and what admission gives back.
#include <gtest/gtest.h>

#include <mutex>

#include "core/race.hpp"
#include "p2p/constants.hpp"
#include "quic_support.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Admission : public EndpointsTest {};

bool eventually_closed(asio::any_io_executor ex, const std::shared_ptr<Connection>& c) {
  auto wait = [](std::shared_ptr<Connection> c) -> core::Task<bool> {
    for (int i = 0; i < 100 && !c->close_reason(); ++i) co_await core::sleep(20ms);
    co_return c->close_reason().has_value();
  };
  return run(ex, wait(c));
}

// Writes `n` bytes on a new stream and leaves it open; the writes complete once queued.
core::Task<void> push(std::shared_ptr<Connection> conn, std::size_t n) {
  auto s = co_await conn->open_bi();
  std::vector<std::uint8_t> chunk(64 * 1024, 7);
  for (std::size_t sent = 0; sent < n; sent += chunk.size()) co_await s.send->write(chunk);
  // Kept open: the stream's bytes stay the listener's to hold.
  co_await conn->closed();
}

core::Task<EndpointStats> settled(std::shared_ptr<Endpoint> ep, std::size_t connections) {
  EndpointStats s;
  std::size_t last = SIZE_MAX;
  // Until the count stops moving: every stranger has sent what its credit let it.
  for (int i = 0; i < 100; ++i) {
    co_await core::sleep(100ms);
    s = co_await ep->stats();
    if (s.connections >= connections && s.buffered == last) break;
    last = s.buffered;
  }
  co_return s;
}

TEST_F(Admission, StrangersShareASmallBudgetUntilAdmittedAndAdmissionRaisesCredit) {
  constexpr std::size_t strangers = 20;
  constexpr std::size_t streams = 3;
  constexpr std::size_t per_stream = 1 << 20;
  auto server = make();
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> held;
  auto hold = [&]() -> core::Task<void> {
    for (;;) {
      auto in = co_await server->accept();
      if (!in) co_return;
      std::lock_guard lock(mu);
      held.push_back(in);  // accepted, never read, not admitted
    }
  };
  core::spawn(ex, hold(), "test", "hold");
  std::vector<std::shared_ptr<Connection>> out;
  for (std::size_t i = 0; i < strangers; ++i) {
    auto ep = make();
    auto conn = run(ex, ep->connect(direct_addr(*server), test_alpn));
    for (std::size_t k = 0; k < streams; ++k)
      core::spawn(ex, push(conn, per_stream), "test", "push");
    out.push_back(conn);
  }
  auto s = run(ex, settled(server, strangers));
  EXPECT_EQ(s.unadmitted, strangers);
  // Each may have sent its connection window at most, and not a stream window per stream.
  EXPECT_LE(s.unadmitted_buffered, strangers * limits::unadmitted_connection_window)
      << "strangers made the listener hold " << s.unadmitted_buffered << " bytes";
  EXPECT_EQ(s.buffered, s.unadmitted_buffered);

  // Admitted, one of them may send its full windows, and is no longer counted.
  auto admitted = run(ex, [&]() -> core::Task<std::shared_ptr<Connection>> {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (!held.empty()) co_return held.front();
      }
      co_await core::sleep(10ms);
    }
  }());
  admitted->admit();
  auto after = run(ex, settled(server, strangers));
  EXPECT_EQ(after.unadmitted, strangers - 1);
  EXPECT_GT(after.buffered - after.unadmitted_buffered, limits::unadmitted_connection_window)
      << "admission must raise the peer's credit";
  EXPECT_TRUE(admitted->admitted());
  for (auto& c : out) c->close(0, "");
  std::lock_guard lock(mu);
  held.clear();
}

// Many sources filling the budget of connections not yet admitted together: a newcomer from
// an address with none takes the place of the oldest of the address holding most, instead
// of being turned away until they give up.
TEST_F(Admission, ANewSourceGetsInWhenOthersHoldTheWholeBudget) {
  constexpr std::size_t room = 12;
  auto b = loopback_builder();
  b.options().unadmitted_budget = room * limits::unadmitted_connection_window;
  auto server = make(b);
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> held;
  auto hold = [&]() -> core::Task<void> {
    for (;;) {
      auto in = co_await server->accept();
      if (!in) co_return;
      std::lock_guard lock(mu);
      held.push_back(in);
    }
  };
  core::spawn(ex, hold(), "test", "hold");
  auto from = [&](const std::string& address) {
    Builder c = loopback_builder();
    c.bind_v4({asio::ip::make_address_v4(address), 0});
    return make(c);
  };
  // Two addresses take it all, one of them most of it.
  std::vector<std::shared_ptr<Connection>> crowd;
  for (std::size_t i = 0; i < room; ++i) {
    auto ep = from(i < room - 2 ? "127.0.0.10" : "127.0.0.11");
    crowd.push_back(run(ex, ep->connect(direct_addr(*server), test_alpn)));
  }
  EXPECT_EQ(run(ex, server->stats()).unadmitted, room);
  auto guest = from("127.0.0.2");
  auto start = std::chrono::steady_clock::now();
  auto conn = run(ex, core::with_timeout(5s, guest->connect(direct_addr(*server), test_alpn),
                                         "the newcomer was kept out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto s = run(ex, server->stats());
  EXPECT_EQ(s.unadmitted_evicted, 1u);
  EXPECT_LE(s.unadmitted, room);
  // The one that made room was the oldest of the largest holder.
  EXPECT_TRUE(eventually_closed(ex, crowd.front()));
  conn->close(0, "");
  std::lock_guard lock(mu);
  held.clear();
}

}  // namespace
}  // namespace lumora::p2p

// The router on real loopback endpoints, and the builder's presets.
#include <gtest/gtest.h>

#include <atomic>

#include "core/race.hpp"
#include "p2p/router.hpp"
#include "quic_support.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Answers one stream with its ALPN, then waits until the connection ends.
class NamingHandler : public ProtocolHandler {
 public:
  explicit NamingHandler(std::string name) : name_(std::move(name)) {}
  // Stays suspended until the connection closes, so `running` counts the handlers that a router
  // shutdown still has to wait for. The counters are atomic because handlers may run on different
  // threads of the runtime while the test body reads them.
  core::Task<void> accept(std::shared_ptr<Connection> conn) override {
    ++accepted;
    ++running;
    try {
      auto s = co_await conn->accept_bi();
      // Ends when the asker finishes its half, even with nothing sent; more than 1024 bytes would
      // break the exchange.
      co_await s.recv->read_to_end(1024);
      co_await s.send->write(bytes(name_));
      co_await s.send->finish();
      co_await conn->closed();
    } catch (const std::exception&) {
    }
    // Placed after the catch, so a connection that fails midway is also counted out.
    --running;
  }
  core::Task<void> shutdown() override {
    // Every accept has returned by now.
    running_at_shutdown = running.load();
    ++shut;
    co_return;
  }
  // `running_at_shutdown` starts at -1, which tells a shutdown that never ran from one that found
  // 0 handlers running.
  std::atomic<int> accepted{0}, running{0}, shut{0}, running_at_shutdown{-1};

 private:
  std::string name_;
};

// Asks the handler behind `conn` for its name.
core::Task<std::string> ask_name(std::shared_ptr<Connection> conn) {
  auto s = co_await conn->open_bi();
  // Finishing without a write sends an empty request, and this is what makes the new stream
  // visible to the peer's accept_bi.
  co_await s.send->finish();
  auto answer = co_await s.recv->read_to_end(1024);
  co_return text(answer);
}

TEST(Router, DispatchesByAlpnAndShutdownWaitsForHandlers) {
  core::Runtime rt{4};
  auto ex = rt.executor();
  // Declared after the runtime and so destroyed before it: closing the endpoints needs a runtime
  // that still runs.
  Endpoints endpoints{ex};
  auto zadud = std::make_shared<NamingHandler>("zadud");
  auto family = std::make_shared<NamingHandler>("family");
  // The empty list drops the test ALPN that loopback_builder sets; the refused connect below
  // depends on it.
  auto server = endpoints.bind(loopback_builder().alpns({}));
  auto client = endpoints.bind(loopback_builder());
  auto router = Router::Builder(server)
                    .accept("lumora/zadud/0", zadud)
                    .accept("lumora/family/0", family)
                    .spawn();
  auto task = [&]() -> core::Task<void> {
    auto a = co_await client->connect(direct_addr(*server), "lumora/zadud/0");
    auto b = co_await client->connect(direct_addr(*server), "lumora/family/0");
    EXPECT_EQ(co_await ask_name(a), "zadud");
    EXPECT_EQ(co_await ask_name(b), "family");
    try {
      co_await client->connect(direct_addr(*server), test_alpn);
      ADD_FAILURE() << "an unregistered protocol was accepted";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.reason().code, 0x178u);
    }
    // Both connections are still open here, so both handlers are parked in closed(). Shutdown has
    // to end them itself and then wait for them.
    co_await router->shutdown();
    EXPECT_TRUE(router->is_shutdown());
    EXPECT_TRUE(server->is_closed());
    // A close that never arrives fails after 5 s here, well before the limit at which run aborts
    // the whole binary.
    co_await core::with_timeout(5s, a->closed());
    co_await core::with_timeout(5s, b->closed());
    EXPECT_EQ(a->close_reason()->origin, CloseReason::Origin::remote);
  };
  run(ex, task());
  EXPECT_EQ(zadud->accepted.load(), 1);
  EXPECT_EQ(family->accepted.load(), 1);
  EXPECT_EQ(zadud->shut.load(), 1);
  EXPECT_EQ(zadud->running_at_shutdown.load(), 0);
  EXPECT_EQ(family->running_at_shutdown.load(), 0);
}

TEST(Builder, Presets) {
  auto def = Builder::default_preset();
  EXPECT_EQ(def.options().relays, default_relays());
  EXPECT_FALSE(def.options().relays.empty());
  EXPECT_TRUE(def.options().address_lookup);
  // No lookup service exists for this protocol yet: none is contacted.
  EXPECT_TRUE(def.options().lookup_service.empty());

  auto min = Builder::minimal();
  EXPECT_TRUE(min.options().relays.empty());
  EXPECT_FALSE(min.options().address_lookup);
  auto a = parse_relay_url("https://relay.example.org");
  auto b = parse_relay_url("https://other.example.org:8443");
  // The third URL differs from the first only in the case of its scheme and a trailing slash, so
  // three entries become two, in the order first given.
  min.relays({a, b, parse_relay_url("HTTPS://relay.example.org/")});
  // A URL listed twice counts once.
  EXPECT_EQ(min.options().relays, (std::vector<RelayUrl>{a, b}));
}

TEST(Builder, BindsEphemeralPortsOnBothWildcards) {
  core::Runtime rt{2};
  auto ep = run(rt.executor(), Builder::minimal().bind(rt.executor()));
  auto locals = ep->local_endpoints();
  // An assertion that stops the test, since the loop below would pass without checking anything on
  // an empty list.
  ASSERT_FALSE(locals.empty());
  for (const auto& l : locals) {
    EXPECT_TRUE(l.address().is_unspecified()) << l.address().to_string();
    EXPECT_NE(l.port(), 0);
  }
  EXPECT_EQ(ep->addr().node, ep->node_id());
  ep->close();
  run(rt.executor(), ep->closed());
}

}  // namespace
}  // namespace lumora::p2p

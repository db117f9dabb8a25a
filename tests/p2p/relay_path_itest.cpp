// Connections through a real relay on 127.0.0.1: relayed only, and moving to the direct
// path once the peers have found each other.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include "core/race.hpp"
#include "p2p/connection.hpp"
#include "p2p/probe.hpp"
#include "p2p/relay_client.hpp"
#include "quic_support.hpp"
#include "relay/testing.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class RelayPath : public ::testing::Test {
 protected:
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  lumora::relay::testing::TestRelay relay = lumora::relay::testing::TestRelay::start(ex);
  Endpoints endpoints{ex};

  void TearDown() override { endpoints.close_all(); }

  std::shared_ptr<Endpoint> node(bool direct_paths) {
    Builder b = loopback_builder();
    // The wildcard, so that the direct addresses a node advertises are real ones.
    b.bind_v4({asio::ip::address_v4::any(), 0});
    b.relays({relay.url}).trust(relay.trust);
    if (!direct_paths) b.hide_direct_addresses().disable_direct_paths();
    auto ep = endpoints.bind(b);
    run(ex, core::with_timeout(10s, ep->home_relay_connected()));
    return ep;
  }

  // Only the node id and the relay: nothing says where the peer is on the network.
  static Addr by_relay(const Endpoint& ep) {
    Addr a;
    a.node = ep.node_id();
    a.relays = ep.addr().relays;
    return a;
  }
};

TEST_F(RelayPath, DialByNodeIdAndRelayWithDirectAddressesHidden) {
  auto server = node(false);
  auto client = node(false);
  EXPECT_TRUE(server->addr().direct.empty());
  auto task = [&]() -> core::Task<void> {
    auto out = co_await core::with_timeout(10s, client->connect(by_relay(*server), test_alpn));
    auto in = co_await server->accept();
    EXPECT_EQ(in->remote_node_id(), client->node_id());
    asio::co_spawn(ex, answer_all(in), asio::detached);
    EXPECT_EQ(co_await ask(out, "through the relay"), "re:through the relay");
    std::string big(300000, 'b');
    EXPECT_EQ(co_await ask(out, big), "re:" + big);
    co_await core::sleep(1500ms);
    EXPECT_TRUE(out->path().relayed);
    EXPECT_TRUE(in->path().relayed);
    EXPECT_EQ(out->path().migrations, 0u);
    // A close still carries its code and reason through the relay.
    in->close(403, "invitation revoked");
    co_await core::with_timeout(5s, out->closed());
    auto r = out->close_reason();
    EXPECT_TRUE(r && r->remote_application(403) && r->reason == "invitation revoked");
  };
  run(ex, task());
}

TEST_F(RelayPath, ConnectionMovesToDirectPathAndKeepsWorking) {
  auto server = node(true);
  auto client = node(true);
  EXPECT_FALSE(server->addr().direct.empty());
  auto task = [&]() -> core::Task<void> {
    auto out = co_await core::with_timeout(10s, client->connect(by_relay(*server), test_alpn));
    auto in = co_await server->accept();
    asio::co_spawn(ex, answer_all(in), asio::detached);
    EXPECT_EQ(co_await ask(out, "first"), "re:first");
    for (int i = 0; i < 100 && out->path().relayed; ++i) co_await core::sleep(50ms);
    EXPECT_FALSE(out->path().relayed) << out->path().remote;
    EXPECT_GE(out->path().migrations, 1u);
    EXPECT_EQ(co_await ask(out, "direct"), "re:direct");
    for (int i = 0; i < 100 && in->path().relayed; ++i) co_await core::sleep(50ms);
    EXPECT_FALSE(in->path().relayed) << in->path().remote;
    std::string big(2 << 20, 'd');
    EXPECT_EQ(co_await ask(out, big), "re:" + big);
  };
  run(ex, task());
}

// What an attacker on the same relay sends: its own address list naming someone else's
// port, to a node it has no connection with (node ids are public in every link).
TEST_F(RelayPath, AStrangersAddressListThroughTheRelayMakesNoTraffic) {
  auto victim = node(true);
  asio::ip::udp::socket target(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
  target.non_blocking(true);
  auto attacker = RelayClient::start(ex, relay.url, SecretKey::generate(), relay.trust);
  run(ex, core::with_timeout(10s, attacker->connected()));
  probe::Addresses list;
  for (int i = 0; i < 16; ++i) list.direct.push_back(target.local_endpoint());
  auto message = probe::encode(list);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(attacker->send(victim->node_id(), message));
  }
  auto quiet = [&]() -> core::Task<std::size_t> {
    std::size_t received = 0;
    for (int i = 0; i < 30; ++i) {
      co_await core::sleep(50ms);
      std::array<std::uint8_t, 2048> buf;
      boost::system::error_code ec;
      while (target.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++received;
    }
    co_return received;
  };
  EXPECT_EQ(run(ex, quiet()), 0u) << "the victim probed the addresses a stranger named";
  auto stats = run(ex, victim->stats());
  EXPECT_EQ(stats.strangers_ignored, 10u);
  EXPECT_EQ(stats.relay_peers, 0u) << "a stranger must leave no entry behind";
  attacker->close();
}

}  // namespace
}  // namespace lumora::p2p

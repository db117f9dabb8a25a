// Two nodes in network namespaces of their own with a relay in a third: with UDP between
// the nodes dropped, the connection stays on the relay; let through, it moves to the
// direct path; dropped again, it falls back to the relay. Skipped without root, ip netns
// and nftables.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include "core/race.hpp"
#include "netns.hpp"
#include "p2p/connection.hpp"
#include "quic_support.hpp"
#include "relay/testing.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

core::Task<bool> wait_relayed(std::shared_ptr<Connection> conn, bool relayed) {
  for (int i = 0; i < 200 && conn->path().relayed != relayed; ++i) co_await core::sleep(50ms);
  co_return conn->path().relayed == relayed;
}

TEST(RelayNetns, BlockedDirectPathStaysOnRelayAndFallsBackToIt) {
  LUMORA_NETNS_OR_SKIP();
  netns::Topology net;
  net.block();
  netns::Context in_relay(net.relay), in_a(net.a), in_b(net.b);
  auto relay = in_relay.call([&] {
    return lumora::relay::testing::TestRelay::start(in_relay.executor(), {},
                                                    net.addr_relay.to_string());
  });
  auto builder = Builder::minimal();
  builder.relays({relay.url}).trust(relay.trust).alpns({test_alpn});
  auto server = in_a.run([&] { return builder.bind(in_a.executor()); });
  auto client = in_b.run([&] { return builder.bind(in_b.executor()); });
  in_a.run([&] { return core::with_timeout(10s, server->home_relay_connected()); });
  in_b.run([&] { return core::with_timeout(10s, client->home_relay_connected()); });
  Addr by_relay{server->node_id(), {relay.url}, {}};

  auto conn =
      in_b.run([&] { return core::with_timeout(10s, client->connect(by_relay, test_alpn)); });
  auto in = in_a.run([&] { return server->accept(); });
  asio::co_spawn(in_a.executor(), answer_all(in), asio::detached);
  EXPECT_EQ(in_b.run([&] { return ask(conn, "one"); }), "re:one");
  // Probes go unanswered for several rounds: nothing moves.
  in_b.run([&] { return core::sleep(3s); });
  EXPECT_TRUE(conn->path().relayed);
  EXPECT_EQ(in_b.run([&] { return ask(conn, "two"); }), "re:two");

  net.unblock();
  EXPECT_TRUE(in_b.run([&] { return wait_relayed(conn, false); })) << conn->path().remote;
  EXPECT_EQ(in_b.run([&] { return ask(conn, "direct"); }), "re:direct");

  net.block();
  EXPECT_TRUE(in_b.run([&] { return wait_relayed(conn, true); })) << conn->path().remote;
  // Packets lost on the dead direct path have grown the retransmission back-off; the first
  // retry over the relay can take several seconds on a loaded machine.
  EXPECT_EQ(in_b.run([&] { return core::with_timeout(30s, ask(conn, "back")); }), "re:back");

  in = nullptr;
  conn = nullptr;
  in_a.call([&] { server->close(); });
  in_b.call([&] { client->close(); });
  in_a.run([&] { return server->closed(); });
  in_b.run([&] { return client->closed(); });
  in_relay.call([&] { relay.server.reset(); });
}

}  // namespace
}  // namespace lumora::p2p

// The relay across network namespaces: two peers that cannot exchange UDP with each other
// still reach each other through a relay in a third namespace. Runs as root only.
#include <poll.h>

#include <gtest/gtest.h>

#include "clients.hpp"
#include "core/task.hpp"
#include "netns/netns.hpp"
#include "p2p/relay_client.hpp"
#include "relay/testing.hpp"

namespace lumora::relay {
namespace {
using namespace std::chrono_literals;
using p2p::RelayClient;
using p2p::SecretKey;
using udp = asio::ip::udp;

// Whether one datagram from namespace `from` reaches `to_addr` in namespace `to`.
bool udp_arrives(netns::Context& from, netns::Context& to, const asio::ip::address& to_addr) {
  auto receiver = to.call([&] {
    auto s = std::make_unique<udp::socket>(to.executor(), udp::endpoint(to_addr, 0));
    return s;
  });
  auto target = receiver->local_endpoint();
  from.call([&] {
    udp::socket s(from.executor(), udp::v4());
    boost::system::error_code ec;
    s.send_to(asio::buffer("probe", 5), target, 0, ec);
    return 0;
  });
  return to.call([&] {
    pollfd p{receiver->native_handle(), POLLIN, 0};
    bool got = ::poll(&p, 1, 700) == 1;
    receiver.reset();
    return got;
  });
}

TEST(RelayNetns, PeersWithoutUdpBetweenThemExchangeThroughTheRelay) {
  LUMORA_NETNS_OR_SKIP();
  netns::Topology net;
  net.block();
  netns::Context relay_ns(net.relay), a_ns(net.a), b_ns(net.b);

  auto relay = relay_ns.call([&] {
    return testing::TestRelay::start(relay_ns.executor(), {}, net.addr_relay.to_string());
  });
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a =
      a_ns.call([&] { return RelayClient::start(a_ns.executor(), relay.url, ka, relay.trust); });
  auto b =
      b_ns.call([&] { return RelayClient::start(b_ns.executor(), relay.url, kb, relay.trust); });
  auto inbox = testing::Inbox::of(*b);
  for (auto* c : {a.get(), b.get()}) testing::wait_connected(*c, 10s);
  std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(a->send(kb.public_key(), hello));
  auto got = inbox->pop(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, ka.public_key());

  // The harness itself: blocked means blocked, and unblocking opens the path again.
  EXPECT_FALSE(udp_arrives(a_ns, b_ns, net.addr_b));
  EXPECT_FALSE(udp_arrives(b_ns, a_ns, net.addr_a));
  EXPECT_TRUE(udp_arrives(a_ns, relay_ns, net.addr_relay));
  net.unblock();
  EXPECT_TRUE(udp_arrives(a_ns, b_ns, net.addr_b));

  a->close();
  b->close();
  relay.server->close();
}

}  // namespace
}  // namespace lumora::relay

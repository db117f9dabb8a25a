// A host node reached through a real relay on loopback, for the protocol tests: the runtime,
// the relay, the node's data folder and registry, its endpoint, router and registry reload
// loop, and the endpoints of the test's other nodes. A fixture's SetUp fills the registry,
// makes `state` and its handler, and calls serve().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "activity.hpp"
#include "core/log.hpp"
#include "guest.hpp"
#include "host.hpp"
#include "nodes.hpp"
#include "p2p/router.hpp"
#include "registry.hpp"
#include "relay/testing.hpp"
#include "testing.hpp"

namespace lumora::testing {

class HostOnRelay : public ::testing::Test {
 protected:
  // Shutting the router down closes the host's endpoint.
  void TearDown() override {
    if (router) {
      run(ex, router->shutdown());
    } else {
      host_ep->close();
    }
    for (auto& ep : peers) {
      ep->close();
      run(ex, ep->closed());
    }
    run(ex, host_ep->closed());
  }

  // Routes `alpn` on the host's endpoint to `handler` and keeps `state` in step with the
  // registry while the endpoint is open.
  void serve(std::string alpn, std::shared_ptr<p2p::ProtocolHandler> handler) {
    router = p2p::Router::Builder(host_ep).accept(std::move(alpn), std::move(handler)).spawn();
    core::spawn(ex, host::reload_loop(home, state, host::while_open(host_ep)), "test", "reload");
  }

  // Another node's endpoint on loopback with the relay; closed when the test ends.
  std::shared_ptr<p2p::Endpoint> new_endpoint() {
    peers.push_back(bind(ex, loopback_builder({relay.url}, relay.trust)));
    return peers.back();
  }

  proto::Response ask(guest::Guest& g, proto::Request r) {
    return run(ex, g.call(std::move(r))).response;
  }

  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  relay::testing::TestRelay relay = relay::testing::TestRelay::start(ex);
  TempDir data;
  registry::Home home = registry::Home::open(data / "home");
  std::shared_ptr<activity::Activity> activity = activity::Activity::create();
  std::shared_ptr<p2p::Endpoint> host_ep = bind(ex, loopback_builder({relay.url}, relay.trust));
  std::vector<std::shared_ptr<p2p::Endpoint>> peers;
  host::State state;
  std::shared_ptr<p2p::Router> router;
  core::log::Capture logs;
};

}  // namespace lumora::testing

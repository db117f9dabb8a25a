// The bare guest host the benchmarks measure against: an endpoint with the guest protocol
// only, answering from a registry that is reloaded while the endpoint is open.
#pragma once

#include <memory>
#include <string>

#include "activity.hpp"
#include "host.hpp"
#include "p2p/router.hpp"
#include "registry.hpp"

namespace lumora::bench {

struct BareHost {
  std::shared_ptr<activity::Activity> activity;
  std::shared_ptr<p2p::Router> router;
};

// Serves the shares and invitations of `home` on `ep`.
inline BareHost serve_guests(asio::any_io_executor ex, registry::Home home,
                             std::shared_ptr<p2p::Endpoint> ep) {
  BareHost h;
  auto state = host::make_state(home.load());
  h.activity = activity::Activity::create();
  h.router =
      p2p::Router::Builder(ep)
          .accept(std::string(host::alpn), std::make_shared<host::Handler>(state, h.activity))
          .spawn();
  core::spawn(ex, host::reload_loop(std::move(home), state, host::while_open(ep)), "bench",
              "reload");
  return h;
}

}  // namespace lumora::bench

/*
 * Turns a registry Home into a running node in two separate calls. bind reads the registry and the
 * node key, configures a builder from them and awaits the endpoint; spawn_family then takes that
 * endpoint, loads the registry again into one State, and gives this State to the reload task, the
 * family handler and the guest handler, so a reload reaches both protocols.
 */
#include "node.hpp"

#include <utility>

#include "blobs.hpp"
#include "core/error.hpp"
#include "p2p/key.hpp"

namespace lumora::host {

p2p::Builder endpoint_builder(const std::vector<std::string>& relays) {
  if (relays.empty()) return p2p::Builder::default_preset();
  std::vector<p2p::RelayUrl> urls;
  urls.reserve(relays.size());
  // One bad text ends the loop with an exception, so no builder is ever made with only part of the
  // list.
  for (const auto& text : relays) {
    try {
      urls.push_back(p2p::parse_relay_url(text));
    } catch (const std::exception& e) {
      throw core::context("invalid relay URL: " + text, e);
    }
  }
  auto b = p2p::Builder::minimal();
  b.relays(std::move(urls));
  return b;
}

namespace {

p2p::Builder node_builder(const registry::Home& home, const p2p::TlsTrust& trust) {
  auto registry = home.load();
  auto b = endpoint_builder(registry.relays);
  b.secret_key(home.secret_key());
  b.trust(trust);
  return b;
}

}  // namespace

core::Task<std::shared_ptr<p2p::Endpoint>> bind(registry::Home home, p2p::TlsTrust trust) {
  // A named job: GCC mishandles a lambda temporary that lives across a co_await.
  auto job = [home, trust] { return node_builder(home, trust); };
  // Loading the registry and the key touches the disk, so it goes through core::blocking and the
  // coroutine only awaits the result.
  auto builder = co_await core::blocking(std::move(job));
  auto ex = co_await asio::this_coro::executor;
  co_return co_await builder.bind(ex);
}

void spawn_reload(const std::shared_ptr<p2p::Endpoint>& endpoint, registry::Home home,
                  State state) {
  core::spawn(endpoint->executor(),
              reload_loop(std::move(home), std::move(state), while_open(endpoint)),
              "lumora_engine::host", "rechargement du registre");
}

std::shared_ptr<p2p::Router> spawn_family(std::shared_ptr<p2p::Endpoint> endpoint,
                                          registry::Home home,
                                          std::shared_ptr<activity::Activity> activity,
                                          family::OnChanged on_changed, family::OnChat on_chat,
                                          std::shared_ptr<blobs::Blobs> blobs,
                                          rtc::Options webrtc) {
  // Loading comes before anything is spawned: when it throws, no task and no router exists yet.
  auto state = make_state(home.load());
  spawn_reload(endpoint, home, state);
  auto family =
      family::Handler::create(state, activity, std::move(on_changed), std::move(on_chat), blobs);
  p2p::Router::Builder router(endpoint);
  auto bridge = rtc::signalling(endpoint->executor(), std::move(webrtc));
  router.accept(std::string(alpn), std::make_shared<Handler>(state, activity, std::move(bridge)));
  router.accept(std::string(family::alpn), family);
  // Without blobs this protocol is not registered, while the other two are served as usual.
  if (blobs) router.accept(std::string(blobs::alpn), blobs::Blobs::protocol(blobs, activity));
  return router.spawn();
}

}  // namespace lumora::host

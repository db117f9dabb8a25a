// The computer's node as the desktop program starts it: the endpoint made from the
// registry's relay settings and the node key, and the router that hands each incoming
// connection to the guest protocol, the family protocol or the blob provider, beside the
// task that keeps the handlers' registry copy fresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "activity.hpp"
#include "blobs.hpp"
#include "core/task.hpp"
#include "family.hpp"
#include "host.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/tls.hpp"
#include "registry.hpp"
#include "rtc.hpp"

namespace lumora::host {

// No relay: the library's default preset (its public relays and address lookup). Else
// the minimal preset with exactly these relays, each once, and no lookup. A text that is
// not a relay URL fails the whole call with "invalid relay URL: {text}" over the reason.
p2p::Builder endpoint_builder(const std::vector<std::string>& relays);

// The endpoint of this computer: the registry's relays and the node key of `home`, bound
// and ready. `trust` adds certificates for relays with a private authority.
core::Task<std::shared_ptr<p2p::Endpoint>> bind(registry::Home home, p2p::TlsTrust trust = {});

// Reloads the registry into `state` every 200 ms until `endpoint` has closed; the task
// holds no reference on the endpoint.
void spawn_reload(const std::shared_ptr<p2p::Endpoint>& endpoint, registry::Home home, State state);

// Assembles and starts the router on `endpoint`: "lumora/zadud/0" with the WebRTC bridge
// for its browser guests (each admitted guest gets its own list of peer connections, made
// with the registry's STUN servers and gathering where `webrtc` says), "lumora/family/0"
// and, with `blobs`, the blob provider; starts the reload task first. A registry that
// cannot be read fails it, and everything it was given is released.
std::shared_ptr<p2p::Router> spawn_family(std::shared_ptr<p2p::Endpoint> endpoint,
                                          registry::Home home,
                                          std::shared_ptr<activity::Activity> activity,
                                          family::OnChanged on_changed, family::OnChat on_chat,
                                          std::shared_ptr<blobs::Blobs> blobs,
                                          rtc::Options webrtc = {});

}  // namespace lumora::host

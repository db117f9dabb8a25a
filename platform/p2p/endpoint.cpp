// The Builder and Endpoint handles over the endpoint core.
#include "p2p/endpoint.hpp"

#include <algorithm>

#include "p2p/constants.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/udp.hpp"

namespace lumora::p2p {

// Collects settings in a Builder and turns them into an Endpoint, a thin handle over a shared
// EndpointCore. bind() copies the options into a core, starts it and wraps it. The handle reads
// the core's constant parts directly, while connect(), accept(), stats() and closed() hand an
// operation to the core's strand and wait until it is finished there, because the connections and
// wait queues belong to that strand. Destroying the handle closes the endpoint.
std::vector<RelayUrl> default_relays() {
  return {parse_relay_url("https://relay.lumora.io")};
}

}  // namespace lumora::p2p

namespace lumora::p2p {

// ---- Builder ---------------------------------------------------------------------------

Builder Builder::default_preset() {
  Builder b;
  b.options_.relays = default_relays();
  b.options_.address_lookup = true;
  return b;
}

Builder Builder::minimal() {
  return Builder();
}

Builder& Builder::secret_key(SecretKey key) {
  options_.secret_key = std::move(key);
  return *this;
}

Builder& Builder::relays(std::vector<RelayUrl> urls) {
  // Order matters here, since the first relay becomes the home relay: the first copy of a repeated
  // URL keeps its place, so {A, B, A} becomes {A, B} with A as home. An empty list leaves the
  // endpoint without relays.
  options_.relays.clear();
  for (auto& u : urls) {
    if (std::find(options_.relays.begin(), options_.relays.end(), u) == options_.relays.end()) {
      options_.relays.push_back(std::move(u));
    }
  }
  return *this;
}

Builder& Builder::trust(TlsTrust t) {
  options_.relay_trust = std::move(t);
  return *this;
}

Builder& Builder::alpns(std::vector<std::string> a) {
  options_.alpns = std::move(a);
  return *this;
}

Builder& Builder::bind_v4(asio::ip::udp::endpoint ep) {
  options_.bind_v4 = ep;
  return *this;
}

Builder& Builder::bind_v6(asio::ip::udp::endpoint ep) {
  options_.bind_v6 = ep;
  return *this;
}

Builder& Builder::hide_direct_addresses(bool hide) {
  options_.hide_direct_addresses = hide;
  return *this;
}

Builder& Builder::disable_direct_paths(bool disable) {
  options_.disable_direct_paths = disable;
  return *this;
}

Builder& Builder::idle_timeout(std::chrono::milliseconds d) {
  options_.idle_timeout = d;
  return *this;
}

Builder& Builder::keep_alive(std::chrono::milliseconds d) {
  options_.keep_alive = d;
  return *this;
}

Builder& Builder::max_concurrent_bidi_streams(std::uint64_t n) {
  options_.max_concurrent_bidi_streams = n;
  return *this;
}

Builder& Builder::lookup_service(std::string address) {
  options_.lookup_service = std::move(address);
  return *this;
}

Builder& Builder::address_lookup(std::shared_ptr<AddressLookup> lookup) {
  // The flag follows the pointer, so passing null switches lookup off again.
  options_.address_lookup = lookup != nullptr;
  options_.lookup = std::move(lookup);
  return *this;
}

core::Task<std::shared_ptr<Endpoint>> Builder::bind(asio::any_io_executor ex) const {
  // The core gets its own copy of the options, so one builder can bind several endpoints, and
  // later changes to it reach none of them. With no secret key set, each bind generates a
  // different identity.
  auto core = std::make_shared<detail::EndpointCore>(ex, options_);
  core->start();
  auto ep = std::make_shared<Endpoint>(core);
  // Publishing waits until the sockets are bound: with the default port 0 the system picks the
  // port, and addr() can only report it afterwards.
  if (options_.lookup) options_.lookup->publish(ep->addr());
  co_return ep;
}

// ---- Endpoint --------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  close();
}

NodeId Endpoint::node_id() const {
  return core_->id;
}
const SecretKey& Endpoint::secret_key() const {
  return core_->key;
}
const EndpointOptions& Endpoint::options() const {
  return core_->options;
}

Addr Endpoint::addr() const {
  Addr a;
  a.node = core_->id;
  // Only the home relay is advertised, even when the relay map holds more.
  if (!core_->options.relays.empty()) a.relays.push_back(core_->options.relays.front());
  if (!core_->options.hide_direct_addresses) a.direct = core_->direct_addresses();
  return a;
}

std::vector<asio::ip::udp::endpoint> Endpoint::local_endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  if (core_->v4) out.push_back(core_->v4->local());
  if (core_->v6) out.push_back(core_->v6->local());
  return out;
}

core::Task<std::shared_ptr<Connection>> Endpoint::connect(Addr addr, std::string alpn) {
  auto lookup = core_->options.lookup;
  // An address with a relay or a direct endpoint is dialled as given. If the lookup finds nothing,
  // or answers for another node, the address stays empty and start_connect() fails the dial. The
  // Endpoint must outlive this wait, because core_ is read after it.
  if (addr.relays.empty() && addr.direct.empty() && lookup) {
    // Only the id is known: ask the lookup service where the node is now.
    auto found = co_await lookup->resolve(addr.node);
    if (found && found->node == addr.node) {
      addr.relays = std::move(found->relays);
      addr.direct = std::move(found->direct);
    }
  }
  // The dial parks in the connection the endpoint owns: holding the endpoint from here
  // would let the two keep each other alive.
  std::weak_ptr<detail::EndpointCore> weak = core_;
  auto start = [weak, addr = std::move(addr), alpn = std::move(alpn)](
                   core::WaiterQueue<std::shared_ptr<Connection>>::Op op) mutable {
    auto core = weak.lock();
    if (!core) {
      core::WaiterQueue<std::shared_ptr<Connection>>::finish(
          std::move(op),
          std::make_exception_ptr(core::Error(std::string(close_reason::endpoint_closed))),
          nullptr);
      return;
    }
    core->start_connect(std::move(addr), std::move(alpn), std::move(op));
  };
  // Copied into the coroutine, so that the wait below no longer depends on this handle.
  auto strand = core_->strand;
  auto c = co_await core::wait_on<std::shared_ptr<Connection>>(strand, std::move(start));
  co_return c;
}

core::Task<std::shared_ptr<Connection>> Endpoint::accept() {
  // Unlike a dial, a pending accept keeps the core alive. close() ends that hold by completing the
  // waiting accepts with nullptr.
  auto core = core_;
  auto start = [core](core::WaiterQueue<std::shared_ptr<Connection>>::Op op) {
    core->start_accept(std::move(op));
  };
  auto c = co_await core::wait_on<std::shared_ptr<Connection>>(core->strand, start);
  co_return c;
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
  // new_session() copies the list under the same mutex, so the change applies to sessions made
  // later; options() still shows the list given at bind time.
  std::lock_guard lock(core_->alpn_mu);
  core_->alpns = std::move(alpns);
}

void Endpoint::close() {
  // The exchange lets one caller through, so close_all() is scheduled once even when an explicit
  // close is followed by the destructor. is_closed() turns true here, possibly before the
  // connections are down; closed() waits for that. The captured core outlives the handle until the
  // work has run.
  if (core_->closed.exchange(true)) return;
  auto core = core_;
  asio::dispatch(core->strand, [core] { core->close_all(); });
}

bool Endpoint::is_closed() const {
  return core_->closed;
}

core::Task<void> Endpoint::home_relay_connected() {
  // Also the case when a relay was configured but its client could not be started.
  if (!core_->home_relay) throw core::Error("no home relay");
  // The local copy keeps the client alive through the wait even if the endpoint goes away.
  auto relay = core_->home_relay;
  co_await relay->connected();
}

asio::any_io_executor Endpoint::executor() const {
  return core_->strand.get_inner_executor();
}

core::Task<EndpointStats> Endpoint::stats() const {
  auto core = core_;
  auto start = [core](core::WaiterQueue<EndpointStats>::Op op) {
    // The counters and tables change on the strand, so the snapshot is taken there and is
    // consistent in itself.
    core::WaiterQueue<EndpointStats>::finish(std::move(op), nullptr, core->stats());
  };
  auto s = co_await core::wait_on<EndpointStats>(core->strand, start);
  co_return s;
}

core::Task<void> Endpoint::closed() {
  auto core = core_;
  auto start = [core](core::WaiterQueue<>::Op op) { core->start_closed(std::move(op)); };
  co_await core::wait_on<void>(core->strand, start);
}

}  // namespace lumora::p2p

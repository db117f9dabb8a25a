// The local QUIC endpoint of a node: its sockets, its relays, and the connections made
// through it; built by Builder.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "p2p/connection.hpp"
#include "p2p/key.hpp"
#include "p2p/tls.hpp"

namespace lumora::p2p {

namespace detail {
class EndpointCore;
}

// Finds the current address of a node from its id (and publishes ours). Behind an
// interface because the service that answers is a setting. An endpoint with one publishes
// its address when bound, and resolves a dial that names nothing but the node id.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual core::Task<std::optional<Addr>> resolve(const NodeId& node) = 0;
  virtual void publish(const Addr& self) = 0;
};

// The relay servers of the default preset (a setting).
std::vector<RelayUrl> default_relays();

struct EndpointOptions {
  std::optional<SecretKey> secret_key;  // a fresh key when unset
  std::vector<RelayUrl> relays;         // the relay map; the first is the home relay
  // Certificates trusted for relay TLS besides the system store.
  TlsTrust relay_trust;
  // Protocols accepted from dialling peers; the router sets them.
  std::vector<std::string> alpns;
  bool address_lookup = false;  // set with `lookup`
  // The address of the lookup service; no lookup is made while it is empty.
  std::string lookup_service;
  std::shared_ptr<AddressLookup> lookup;
  boost::asio::ip::udp::endpoint bind_v4{boost::asio::ip::address_v4::any(), 0};
  boost::asio::ip::udp::endpoint bind_v6{boost::asio::ip::address_v6::any(), 0};
  // Tests: advertise no direct address, so peers reach this node only through relays.
  bool hide_direct_addresses = false;
  // Tests: never move a relayed connection to a direct path.
  bool disable_direct_paths = false;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};  // zero: none
  std::chrono::milliseconds handshake_timeout{10000};
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t stream_receive_window = 1 << 20;  // initial; grows to 16x when drained fast
  std::uint64_t connection_receive_window = 4 << 20;
  // What all incoming connections not yet admitted by a protocol handler may hold of
  // received data together; each takes its small connection window of it.
  std::uint64_t unadmitted_budget = 32 << 20;
  // How far a stream's sender may run ahead of the peer's acknowledgements.
  std::size_t send_buffer = 4 << 20;
  // The UDP payload; 1452 fits every common path. Loopback peers use larger datagrams.
  std::size_t max_udp_payload = 1452;
  std::size_t loopback_udp_payload = 16384;
};

class Endpoint;

// What an endpoint holds and what it turned away, for diagnostics and tests.
struct EndpointStats {
  std::size_t connections = 0;  // open, half-open and closing
  std::size_t half_open = 0;    // incoming, handshake not done
  // Incoming connections no protocol handler has admitted yet (half-open ones included),
  // and the received stream data they hold that nobody has read.
  std::size_t unadmitted = 0;
  std::size_t unadmitted_buffered = 0;
  // Received stream data not read yet, and stream data written and not yet acknowledged,
  // over all connections.
  std::size_t buffered = 0;
  std::size_t sending = 0;
  std::size_t relay_peers = 0;  // peers named for relayed paths
  std::uint64_t retries_sent = 0;
  // Initials dropped: their source had too many half-open or not yet admitted connections,
  // the budget of connections not yet admitted was spent, or the table was full.
  std::uint64_t initials_dropped = 0;
  // Connections not yet admitted closed to make room for another source's.
  std::uint64_t unadmitted_evicted = 0;
  // Address lists and pings through the relay or over UDP from nodes we do not talk to.
  std::uint64_t strangers_ignored = 0;
  // UDP traffic: datagrams and the sendmsg calls (GSO batches) that carried them; datagrams
  // received, the messages they came in (GRO coalesces several into one) and the times the
  // receive loop woke up to read them.
  std::uint64_t datagrams_sent = 0;
  std::uint64_t send_calls = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t receive_wakeups = 0;
};

class Builder {
 public:
  // The built-in relays and address lookup.
  static Builder default_preset();
  // Exactly the relays given, no address lookup.
  static Builder minimal();

  Builder& secret_key(SecretKey key);
  // Replaces the relay map; a URL given twice counts once.
  Builder& relays(std::vector<RelayUrl> urls);
  Builder& trust(TlsTrust trust);
  Builder& alpns(std::vector<std::string> alpns);
  Builder& bind_v4(boost::asio::ip::udp::endpoint ep);
  Builder& bind_v6(boost::asio::ip::udp::endpoint ep);
  Builder& hide_direct_addresses(bool hide = true);
  Builder& disable_direct_paths(bool disable = true);
  Builder& idle_timeout(std::chrono::milliseconds d);
  Builder& keep_alive(std::chrono::milliseconds d);
  Builder& max_concurrent_bidi_streams(std::uint64_t n);
  Builder& lookup_service(std::string address);
  Builder& address_lookup(std::shared_ptr<AddressLookup> lookup);
  EndpointOptions& options() { return options_; }
  const EndpointOptions& options() const { return options_; }

  // Binds the UDP sockets (IPv4 and, where the host has it, IPv6) and starts the relay
  // clients. Throws core::Error "cannot bind endpoint" when no socket can be bound.
  core::Task<std::shared_ptr<Endpoint>> bind(asio::any_io_executor ex) const;

 private:
  EndpointOptions options_;
};

class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  // Closes the endpoint.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  NodeId node_id() const;
  const SecretKey& secret_key() const;
  // This node's address: its id, home relays and (unless hidden) direct addresses.
  Addr addr() const;
  // The bound UDP sockets.
  std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const;
  const EndpointOptions& options() const;

  // Dials `addr` and completes when the peer has accepted us on `alpn`. Fails with
  // ConnectionError when the peer refuses (wrong key, unknown protocol) or cannot be
  // reached.
  core::Task<std::shared_ptr<Connection>> connect(Addr addr, std::string alpn);
  // The next incoming connection whose handshake completed; nullptr once closed.
  core::Task<std::shared_ptr<Connection>> accept();
  // The protocols accepted from now on.
  void set_alpns(std::vector<std::string> alpns);

  // Closes every connection (code 0, "endpoint closed") and the sockets and relays.
  void close();
  bool is_closed() const;
  core::Task<void> closed();
  // Completes once the home relay has accepted this node; throws without a home relay.
  core::Task<void> home_relay_connected();

  // The executor the endpoint's work runs on (the one it was bound with).
  asio::any_io_executor executor() const;
  core::Task<EndpointStats> stats() const;

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace lumora::p2p

// When and where a node probes for direct paths to the peers it reaches through relays,
// without I/O: the endpoint feeds it sessions, address lists, pings, pongs and the time,
// and carries out the actions it returns.
//
// Only a peer we are talking to and have let in (a dial in progress, or a connection a
// protocol handler admitted) is probed, and only at the addresses the dialler was given or
// the peer itself sent through the relay, a bounded number of them, at a bounded rate. An
// address that never answered is probed less and less often and dropped after a few
// tries; one that answered is kept until it has been silent for long. A probe's answer
// counts only when it carries the nonce of a probe still in flight to that peer.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/key.hpp"

namespace lumora::p2p::detail {

struct PathLimits {
  // Addresses kept per peer; the rest of a longer list is ignored.
  std::size_t max_addresses = 8;
  // A peer's addresses are probed at most this often.
  std::chrono::nanoseconds probe_interval = std::chrono::seconds(1);
  // A probe's answer must come within this.
  std::chrono::nanoseconds probe_lifetime = std::chrono::seconds(3);
  // A direct path with no answer for this long is given up for the relay again.
  std::chrono::nanoseconds direct_dead = std::chrono::milliseconds(3500);
  // Our own addresses are sent again this often to a peer still reached by relay.
  std::chrono::nanoseconds readvertise = std::chrono::seconds(30);
  // Pings from one peer answered per probe interval; more are ignored.
  std::size_t pings_per_interval = 2 * 8;
  // Probes to an address that never answered before it is dropped; the wait after each
  // doubles from the second on.
  std::size_t max_unanswered = 5;
  // An address that answered once is dropped after this long without an answer.
  std::chrono::nanoseconds answered_silence = std::chrono::seconds(30);
  // A dropped address sent again by the peer is taken again only after this.
  std::chrono::nanoseconds dropped_for = std::chrono::minutes(5);
};

// Send a ping with `nonce` to `to`, over UDP.
struct ProbeAction {
  NodeId node;
  boost::asio::ip::udp::endpoint to;
  std::uint64_t nonce = 0;
};
// Send our direct addresses to `node` through its relay.
struct AdvertiseAction {
  NodeId node;
};
// Move the dialling side's connections to `node` to `to`, or back to the relay when unset.
struct MigrateAction {
  NodeId node;
  std::optional<boost::asio::ip::udp::endpoint> to;
};
using PathAction = std::variant<ProbeAction, AdvertiseAction, MigrateAction>;
using PathActions = std::vector<PathAction>;

class PathPolicy {
 public:
  using Time = std::chrono::nanoseconds;  // on one monotonic clock
  using Nonces = std::function<std::uint64_t()>;

  explicit PathPolicy(PathLimits limits = {}, Nonces nonces = {});

  // A dial began or a connection was accepted (`add`), or one of them ended (`remove`).
  // A peer is known for as long as it has one; it is probed only while one of them is
  // admitted (a dial is, an accepted connection once its protocol handler let it in).
  void add_session(const NodeId& node, bool admitted = true);
  void remove_session(const NodeId& node, bool admitted = true);
  // An accepted connection's protocol handler let the peer in.
  PathActions admit_session(const NodeId& node, Time now);
  bool talking(const NodeId& node) const;

  // Addresses the user gave for a peer being dialled.
  void learn(const NodeId& node, std::span<const boost::asio::ip::udp::endpoint> direct);
  // The peer's handshake completed over a relay: tell it our addresses and probe it.
  PathActions on_relayed_session(const NodeId& node, Time now);
  // An address list `from` sent through the relay; ignored unless we talk to `from`.
  PathActions on_addresses(const NodeId& from,
                           std::span<const boost::asio::ip::udp::endpoint> direct, Time now);
  // Whether to answer a ping that claims to come from `from`.
  bool answer_ping(const NodeId& from, Time now);
  // A pong from `from` at `at`; it counts only when `nonce` is one of ours in flight.
  PathActions on_pong(const NodeId& from, std::uint64_t nonce,
                      const boost::asio::ip::udp::endpoint& at, Time now);
  // Periodic work: probes due, addresses to send again, dead direct paths.
  PathActions tick(Time now);

  // For tests and diagnostics.
  std::size_t peers() const { return peers_.size(); }
  std::vector<boost::asio::ip::udp::endpoint> addresses(const NodeId& node) const;
  std::size_t probes_in_flight(const NodeId& node) const;

 private:
  struct InFlight {
    std::uint64_t nonce;
    Time sent;
    boost::asio::ip::udp::endpoint to;
  };
  struct Target {
    boost::asio::ip::udp::endpoint at;
    std::size_t unanswered = 0;  // probes since its last answer
    Time next{};                 // not probed before
    std::optional<Time> last_answer;
  };
  struct Peer {
    std::size_t sessions = 0;
    std::size_t admitted = 0;
    std::vector<Target> direct;
    std::optional<Time> last_list;  // the last address list the peer sent
    // Addresses dropped, with when: at most twice max_addresses, the oldest forgotten.
    std::vector<std::pair<boost::asio::ip::udp::endpoint, Time>> dropped;
    std::vector<InFlight> in_flight;
    std::optional<boost::asio::ip::udp::endpoint> answered;
    bool relayed = false;
    std::optional<Time> last_probe;
    std::optional<Time> last_answer;
    std::optional<Time> last_advertised;
    Time ping_window{};
    std::size_t pings_in_window = 0;
  };

  void set_addresses(Peer& p, std::span<const boost::asio::ip::udp::endpoint> direct,
                     std::optional<Time> now = std::nullopt);
  void probe(const NodeId& node, Peer& p, Time now, PathActions& out);
  void expire(Peer& p, Time now);

  PathLimits limits_;
  Nonces nonces_;
  std::unordered_map<NodeId, Peer> peers_;
};

}  // namespace lumora::p2p::detail

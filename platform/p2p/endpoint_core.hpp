// The endpoint core: sockets, connection-id routing, relays and direct paths, on one
// strand. Not for users: Endpoint wraps it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "p2p/conn.hpp"
#include "p2p/constants.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/path_policy.hpp"
#include "p2p/relay_client.hpp"

namespace lumora::p2p::detail {

class UdpSocket;
struct TlsCredentials;

// A peer reached through a relay, named in packet paths by its index.
struct RelayPeer {
  NodeId node;
  std::optional<RelayUrl> relay;  // where its datagrams come from (or where we dialled it)
  std::uint64_t last_used_ns = 0;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, EndpointOptions options);
  // Detaches the connections still here: only an endpoint whose executor stopped before
  // it closed them has any.
  ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  // Binds the sockets and starts receiving; throws core::Error.
  void start();

  // Strand only.
  void dispatch(const NetPath& path, std::span<const std::uint8_t> pkt,
                std::vector<std::shared_ptr<Conn>>& touched);
  // Sends `len` bytes as segments of `seg` bytes on `path`; false when the socket is full
  // (the batch is kept and sent when it drains).
  bool send(const NetPath& path, const std::uint8_t* data, std::size_t len, std::size_t seg);
  bool tx_blocked() const { return tx_blocked_; }
  void wait_writable(const std::shared_ptr<Conn>& c);
  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& c);
  void remove_cid(const std::string& key);
  void forget(const std::shared_ptr<Conn>& c);
  gnutls_session_t new_session(Conn& c, const std::string* client_alpn);
  void close_all();
  void start_accept(core::WaiterQueue<std::shared_ptr<Connection>>::Op op);
  void start_closed(core::WaiterQueue<>::Op op);
  void start_connect(Addr addr, std::string alpn,
                     core::WaiterQueue<std::shared_ptr<Connection>>::Op op);
  NetPath direct_path(const asio::ip::udp::endpoint& remote) const;
  std::size_t payload_for(const asio::ip::udp::endpoint& remote) const;
  void on_handshake_done(const std::shared_ptr<Conn>& c);
  // A protocol handler admitted `c`.
  void on_admitted(const std::shared_ptr<Conn>& c);
  EndpointStats stats() const;

  // Relays and direct paths (strand only).
  std::uint64_t relay_index(const NodeId& node);
  RelayPeer* relay_peer(std::uint64_t index);
  void relay_send(const NetPath& path, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void on_relay_datagram(const RelayUrl& via, const NodeId& from, std::span<const std::uint8_t> d);
  void on_probe(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> d);
  std::vector<asio::ip::udp::endpoint> direct_addresses() const;

  const EndpointOptions options;
  const SecretKey key;
  const NodeId id;
  Strand strand;
  std::unique_ptr<TlsCredentials> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};
  std::atomic<bool> closed{false};
  std::vector<std::string> alpns;  // strand
  std::mutex alpn_mu;              // alpns is also set from users' threads
  // The packets of one connection's write pass, sent as GSO batches; empty between passes.
  GsoBatch tx{limits::tx_capacity, limits::max_segments};
  std::unique_ptr<UdpSocket> v4;
  std::unique_ptr<UdpSocket> v6;
  std::shared_ptr<RelayClient> home_relay;  // set in start(), constant afterwards

 private:
  void receive_loop(UdpSocket& s);
  void drain(UdpSocket& s);
  void on_writable();
  void handle_datagram(UdpSocket& s, const sockaddr* from, socklen_t from_len,
                       std::span<const std::uint8_t> d,
                       std::vector<std::shared_ptr<Conn>>& touched);
  void accept_initial(const NetPath& path, std::span<const std::uint8_t> pkt,
                      std::vector<std::shared_ptr<Conn>>& touched);
  void send_retry(const NetPath& path, const ngtcp2_pkt_hd& hd);
  void half_open_done(Conn& c);
  void unadmitted_done(Conn& c);
  bool make_room(const std::string& source);
  // Returns memory to the system once many connections have gone.
  void maybe_trim();
  void start_relays();
  RelayClient* relay_client_for(const RelayUrl& url);
  // Arms the upkeep timer unless it runs; it lapses by itself once nothing is left.
  void want_maintenance();
  bool maintenance_due() const;
  void maintenance_loop();
  void path_maintenance();
  void apply(const PathActions& actions);
  void send_addresses(const NodeId& node);
  void migrate(const NodeId& node, const std::optional<asio::ip::udp::endpoint>& to);
  void forget_idle_relay_peers(std::uint64_t now);
  void add_session(const std::shared_ptr<Conn>& c, const NodeId& node, bool admitted);

  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid_;
  std::set<std::shared_ptr<Conn>> conns_;
  // Connections counted as sessions in the path policy, with the node they count for and
  // whether they counted as admitted.
  struct Session {
    NodeId node;
    bool admitted = false;
  };
  std::map<Conn*, Session> sessions_;
  std::unordered_map<std::string, std::size_t> half_open_;  // per source address
  std::size_t half_open_total_ = 0;
  std::unordered_map<std::string, std::size_t> unadmitted_;  // per source address
  std::size_t unadmitted_total_ = 0;
  // The most connections held since memory was last handed back.
  std::size_t trim_mark_ = 0;
  std::deque<std::shared_ptr<Connection>> incoming_;
  core::WaiterQueue<std::shared_ptr<Connection>> acceptors_;
  core::WaiterQueue<> closed_waiters_;
  bool tx_blocked_ = false;
  std::vector<std::uint8_t> pending_;  // the batch that did not fit
  NetPath pending_path_;
  std::size_t pending_seg_ = 0;
  std::vector<std::weak_ptr<Conn>> tx_waiters_;
  std::unordered_map<std::uint64_t, RelayPeer> relay_peers_;
  std::uint64_t next_relay_index_ = 1;  // 0 is the shared local relay address
  std::unordered_map<NodeId, std::uint64_t> relay_index_;
  PathPolicy paths_;
  std::map<std::string, std::shared_ptr<RelayClient>> relay_clients_;
  std::vector<std::shared_ptr<Conn>> touched_;
  asio::steady_timer maintenance_;
  bool maintenance_armed_ = false;  // strand
  EndpointStats stats_;             // the counters; stats() adds the sizes
};

}  // namespace lumora::p2p::detail

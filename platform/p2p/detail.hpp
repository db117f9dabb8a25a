// Internals of the QUIC endpoint shared by its sources: parked operations, stream
// buffers, packet paths, and the connection and endpoint cores. Not for users.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_client.hpp"

namespace lumora::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

std::uint64_t now_ns();
std::exception_ptr cancelled_error();

// The cancellation of one operation: the slot handler, installed on the caller's thread,
// posts to the strand and runs `cancel` (set when the operation parks).
struct CancelKey {
  std::function<void(CancelKey*)> cancel;
};

// Operations waiting on the endpoint strand. Each completes through a post to its own
// executor, so a caller never runs inside the strand.
template <class... Args>
class Waiters {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr, Args...)>;
  struct Op {
    Handler handler;
    std::shared_ptr<CancelKey> key;
    asio::any_io_executor ex;  // where the caller resumes
  };

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  template <class OnCancel>
  void push(Op op, OnCancel on_cancel) {
    if (op.key) op.key->cancel = on_cancel;
    entries_.push_back(std::move(op));
  }
  void complete_front(std::exception_ptr e, Args... args) {
    auto op = std::move(entries_.front());
    entries_.pop_front();
    finish(std::move(op), std::move(e), std::move(args)...);
  }
  void fail_all(const std::exception_ptr& e) {
    while (!entries_.empty()) complete_front(e, Args{}...);
  }
  bool cancel(CancelKey* key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key.get() == key) {
        auto op = std::move(*it);
        entries_.erase(it);
        finish(std::move(op), cancelled_error(), Args{}...);
        return true;
      }
    }
    return false;
  }
  static void finish(Op op, std::exception_ptr e, Args... args) {
    if (op.key) op.key->cancel = nullptr;
    asio::post(op.ex, [h = std::move(op.handler), e = std::move(e), args...]() mutable {
      std::move(h)(std::move(e), std::move(args)...);
    });
  }

 private:
  std::deque<Op> entries_;
};

// Starts `start(op)` on `strand` and waits for the operation's completion on the caller's
// executor, with per-operation cancellation.
template <class R, class F>
core::Task<R> run_on(const Strand& strand, F start) {
  auto init = [strand, start = std::move(start)](auto handler) mutable {
    auto key = std::make_shared<CancelKey>();
    asio::any_io_executor ex = asio::get_associated_executor(handler, strand.get_inner_executor());
    typename Waiters<R>::Op op{typename Waiters<R>::Handler(std::move(handler)), key, ex};
    // The type-erased handler puts a cancellation state of its own into the caller's
    // slot, so ours goes behind it.
    auto slot = op.handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([strand, key](asio::cancellation_type) {
        asio::post(strand, [key] {
          if (key->cancel) key->cancel(key.get());
        });
      });
    }
    asio::dispatch(
        strand, [start = std::move(start), op = std::move(op)]() mutable { start(std::move(op)); });
  };
  R r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      init, asio::use_awaitable);
  co_return r;
}

template <class F>
core::Task<void> run_on_void(const Strand& strand, F start) {
  auto init = [strand, start = std::move(start)](auto handler) mutable {
    auto key = std::make_shared<CancelKey>();
    asio::any_io_executor ex = asio::get_associated_executor(handler, strand.get_inner_executor());
    typename Waiters<>::Op op{typename Waiters<>::Handler(std::move(handler)), key, ex};
    // The type-erased handler puts a cancellation state of its own into the caller's
    // slot, so ours goes behind it.
    auto slot = op.handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([strand, key](asio::cancellation_type) {
        asio::post(strand, [key] {
          if (key->cancel) key->cancel(key.get());
        });
      });
    }
    asio::dispatch(
        strand, [start = std::move(start), op = std::move(op)]() mutable { start(std::move(op)); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      init, asio::use_awaitable);
}

// Bytes at absolute stream offsets in growing blocks. The send side keeps them until they
// are acknowledged (ngtcp2 retransmits from our memory); the receive side until read.
class ChunkBuffer {
 public:
  void append(std::span<const std::uint8_t> data);
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  // Vectors covering [from, end), at most `max`; returns how many were filled.
  std::size_t iov(std::uint64_t from, ngtcp2_vec* vec, std::size_t max) const;
  // Forgets everything before `offset`.
  void release_to(std::uint64_t offset);
  // Copies from the beginning and releases what was copied.
  std::size_t read(std::span<std::uint8_t> out);
  void clear() { release_to(end_); }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint64_t offset = 0;  // of data[0]
  };
  std::deque<Block> blocks_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

// A socket address pair of a packet path, kept by value.
struct NetPath {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_len = 0;
  socklen_t remote_len = 0;

  static NetPath from(const ngtcp2_path& p);
  static NetPath of(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote);
  ngtcp2_path view() const;
  asio::ip::udp::endpoint remote_endpoint() const;
  bool operator==(const NetPath& o) const;
};

// Relayed peers are reached through addresses in 100::/64 (a prefix that is never
// routed): the remote address names the peer, the local one is shared by all of them.
bool is_relay_address(const sockaddr* sa);
asio::ip::udp::endpoint relay_local_endpoint();
asio::ip::udp::endpoint relay_remote_endpoint(std::uint64_t peer_index);
std::uint64_t relay_peer_index(const sockaddr* sa);

class EndpointCore;
class Conn;

struct StreamState {
  std::int64_t id = -1;
  // receiving
  ChunkBuffer recv;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // from the peer
  bool read_stopped = false;                // by us
  Waiters<std::size_t> reader;
  std::span<std::uint8_t> read_buf;
  // sending
  ChunkBuffer send;
  std::uint64_t sent = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  std::optional<std::uint64_t> stopped_code;  // from the peer
  bool in_sendq = false;
  bool flow_blocked = false;
  Waiters<> writer;
  bool closed = false;  // ngtcp2 forgot the stream

  bool has_unsent() const {
    return !reset_sent && (sent < send.end() || (fin_requested && !fin_sent));
  }
};

// The peer's identity and protocol as learned in the handshake.
struct TlsIdentity;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { handshaking, open, closing, draining, closed };

  Conn(std::shared_ptr<EndpointCore> ep, bool server);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Both throw core::Error when ngtcp2 or GnuTLS cannot set the connection up.
  void init_client(const NodeId& expected, const std::string& alpn, const NetPath& path,
                   std::size_t payload);
  void init_server(const ngtcp2_pkt_hd& hd, const NetPath& path, std::size_t payload);

  // Strand only.
  void on_packet(const NetPath& path, std::span<const std::uint8_t> pkt);
  void flush();
  void schedule_flush();
  void close_local(CloseReason reason, bool application);
  void destroy(std::optional<CloseReason> reason);
  void release_user();
  void complete_connect(const std::shared_ptr<Connection>& handle) {
    if (!connect_waiter_.empty()) connect_waiter_.complete_front(nullptr, handle);
  }
  void give_credit(StreamState& s, std::size_t n);
  void serve_writer(StreamState& s);
  State state() const { return state_; }
  bool usable() const { return state_ == State::open || state_ == State::handshaking; }
  ngtcp2_conn* quic() { return qc_; }
  bool is_server() const { return server_; }
  void migrate_to(const NetPath& path, bool validate);
  NetPath current_path() const;

  // User operations, on the strand.
  void start_connect(Waiters<std::shared_ptr<Connection>>::Op op);
  void start_open(Waiters<std::shared_ptr<StreamState>>::Op op);
  void start_accept(Waiters<std::shared_ptr<StreamState>>::Op op);
  void start_closed(Waiters<>::Op op);
  void start_read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> buf,
                  Waiters<std::size_t>::Op op);
  void start_write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data,
                   Waiters<>::Op op);
  void start_finish(const std::shared_ptr<StreamState>& s, Waiters<>::Op op);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);

  // Thread-safe.
  std::optional<CloseReason> close_reason() const;
  PathInfo path_info() const;

  // Set before any user sees the connection; constant afterwards.
  NodeId remote;
  std::string alpn;
  std::uint64_t stable_id = 0;
  std::optional<NodeId> expected;  // dialler: the only key accepted

  std::shared_ptr<EndpointCore> ep;
  Strand strand;
  ngtcp2_crypto_conn_ref conn_ref{};
  bool peer_key_refused = false;
  std::weak_ptr<Connection> user;

  // ngtcp2 callbacks (through trampolines).
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data,
                     void* sud);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len, void* sud);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code, void* sud);
  int on_stream_reset(std::int64_t id, std::uint64_t code, void* sud);
  int on_stop_sending(std::int64_t id, std::uint64_t code, void* sud);
  int on_extend_stream_data(std::int64_t id, void* sud);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res);
  int verify_peer(gnutls_session_t session);

  std::vector<std::string> cids;  // registered in the endpoint's map

 private:
  void setup_common(const NetPath& path, std::size_t payload, ngtcp2_settings& settings,
                    ngtcp2_transport_params& params);
  void fail_pending(const CloseReason& reason);
  void record(const CloseReason& reason);
  void handle_error(int rv);
  void arm_timer();
  void on_timer();
  void update_path_info();
  void start_linger();
  void maybe_finish_graceful();
  void retry_openers();
  void enqueue(const std::shared_ptr<StreamState>& s);
  bool flush_batch();

  bool server_;
  State state_ = State::handshaking;
  ngtcp2_conn* qc_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  asio::steady_timer timer_;
  asio::steady_timer linger_;
  std::uint64_t armed_ = UINT64_MAX;
  bool flush_scheduled_ = false;
  bool graceful_ = false;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> sendq_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  Waiters<std::shared_ptr<StreamState>> acceptors_;
  Waiters<std::shared_ptr<StreamState>> openers_;
  Waiters<> closed_waiters_;
  Waiters<std::shared_ptr<Connection>> connect_waiter_;
  std::vector<std::uint8_t> close_packet_;
  NetPath close_path_;
  std::uint64_t close_sent_at_ = 0;
  // The packets of one write pass, sent as GSO batches.
  std::unique_ptr<std::uint8_t[]> tx_;
  std::size_t tx_len_ = 0;
  std::size_t tx_seg_ = 0;
  std::size_t tx_count_ = 0;
  NetPath tx_path_;
  NetPath info_path_;  // the path path_info_ describes
  std::size_t payload_ = 1452;
  mutable std::mutex info_mu_;
  std::optional<CloseReason> reason_;
  PathInfo path_info_;
};

class UdpSocket;
struct TlsCredentials;

// What the endpoint knows of a peer reached through a relay.
struct RelayPeer {
  NodeId node;
  std::optional<RelayUrl> relay;  // where its datagrams come from (or where we dialled it)
  std::vector<asio::ip::udp::endpoint> direct;      // the addresses it told us of
  std::optional<asio::ip::udp::endpoint> answered;  // a direct address that answered a probe
  std::uint64_t last_answer_ns = 0;
  std::uint64_t last_probe_ns = 0;
  std::uint64_t last_sent_addrs_ns = 0;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, EndpointOptions options);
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
  void deliver_incoming(const std::shared_ptr<Conn>& c);
  gnutls_session_t new_session(Conn& c, const std::string* client_alpn);
  void close_all();
  void start_accept(Waiters<std::shared_ptr<Connection>>::Op op);
  void start_closed(Waiters<>::Op op);
  void start_connect(Addr addr, std::string alpn, Waiters<std::shared_ptr<Connection>>::Op op);
  NetPath direct_path(const asio::ip::udp::endpoint& remote) const;
  std::size_t payload_for(const asio::ip::udp::endpoint& remote) const;
  void on_handshake_done(const std::shared_ptr<Conn>& c);

  // Relays (strand only).
  std::uint64_t relay_index(const NodeId& node);
  RelayPeer* relay_peer(std::uint64_t index);
  void relay_send(const NetPath& path, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void on_relay_datagram(const RelayUrl& via, const NodeId& from, std::span<const std::uint8_t> d);
  void on_probe(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> d);
  void send_addresses(RelayPeer& peer);
  void probe_peer(RelayPeer& peer);
  void path_maintenance();
  std::vector<asio::ip::udp::endpoint> direct_addresses() const;

  const EndpointOptions options;
  const SecretKey key;
  const NodeId id;
  Strand strand;
  std::unique_ptr<TlsCredentials> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::atomic<bool> closed{false};
  std::vector<std::string> alpns;  // strand
  std::mutex alpn_mu;              // alpns is also set from users' threads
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
  void start_relays();
  RelayClient* relay_client_for(const RelayUrl& url);
  void maintenance_loop();

  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::deque<std::shared_ptr<Connection>> incoming_;
  Waiters<std::shared_ptr<Connection>> acceptors_;
  Waiters<> closed_waiters_;
  bool tx_blocked_ = false;
  std::vector<std::uint8_t> pending_;  // the batch that did not fit
  NetPath pending_path_;
  std::size_t pending_seg_ = 0;
  std::vector<std::weak_ptr<Conn>> tx_waiters_;
  std::vector<RelayPeer> relay_peers_;
  std::unordered_map<NodeId, std::uint64_t> relay_index_;
  std::map<std::string, std::shared_ptr<RelayClient>> relay_clients_;
  std::vector<std::shared_ptr<Conn>> touched_;
  asio::steady_timer maintenance_;
};

}  // namespace lumora::p2p::detail

// The QUIC connection core: one ngtcp2 connection with its TLS session and streams, run
// on its endpoint's strand. Not for users: Connection and the stream handles wrap it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/deque.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/sync.hpp"
#include "p2p/chunk_buffer.hpp"
#include "p2p/connection.hpp"
#include "p2p/gso_batch.hpp"
#include "p2p/net_path.hpp"

namespace lumora::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

class EndpointCore;
class Conn;

ngtcp2_callbacks make_callbacks(bool server);
ngtcp2_cid random_cid(std::size_t len);
std::string cid_key(const ngtcp2_cid& cid);
std::exception_ptr conn_error(const CloseReason& r);
// "relay" or the remote socket address, for logs and PathInfo.
std::string describe(const NetPath& p);

struct StreamState {
  std::int64_t id = -1;
  // receiving
  ChunkBuffer recv;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // from the peer
  bool read_stopped = false;                // by us
  core::WaiterQueue<std::size_t> reader;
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
  core::WaiterQueue<> writer;
  core::WaiterQueue<> acked;  // waiting until nothing written is unacknowledged
  bool closed = false;        // ngtcp2 forgot the stream

  bool has_unsent() const {
    return !reset_sent && (sent < send.end() || (fin_requested && !fin_sent));
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { handshaking, open, closing, draining, closed };

  Conn(EndpointCore& ep, bool server);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Both throw core::Error when ngtcp2 or GnuTLS cannot set the connection up.
  void init_client(const NodeId& expected, const std::string& alpn, const NetPath& path,
                   std::size_t payload);
  // `original_dcid` is set when the Initial carried our valid Retry token.
  void init_server(const ngtcp2_pkt_hd& hd, const NetPath& path, std::size_t payload,
                   const ngtcp2_cid* original_dcid);

  // Strand only.
  void on_packet(const NetPath& path, std::span<const std::uint8_t> pkt);
  void flush();
  void schedule_flush();
  // Flushes after a user's stream operation (which runs outside every ngtcp2 call).
  void flush_user_op();
  void close_local(CloseReason reason, bool application);
  void destroy(std::optional<CloseReason> reason);
  void release_user();
  // The endpoint is going away without having closed this connection (its executor
  // stopped first): forget it, fail what waits, touch nothing of the endpoint again.
  void detach();
  // A callback trampoline caught `error`: the connection closes with it as its reason,
  // and ngtcp2 is told the callback failed.
  int callback_failed(const char* callback, std::exception_ptr error);
  void complete_connect(const std::shared_ptr<Connection>& handle) {
    if (!connect_waiter_.empty()) connect_waiter_.complete_front(nullptr, handle);
    // It served its one dial: an emptied queue still holds a block.
    connect_waiter_ = {};
  }
  void give_credit(StreamState& s, std::size_t n);
  // Hands the peer back the stream slots of its closed streams in batches (see the .cpp).
  void credit_peer_streams();
  void serve_writer(StreamState& s);
  void serve_acked(StreamState& s);
  // A protocol handler let the peer in (strand only): its credit goes up to the
  // endpoint's windows, and the endpoint counts it as admitted.
  void admit();
  // Thread-safe.
  bool admitted() const { return admitted_.load(std::memory_order_acquire); }
  State state() const { return state_; }
  bool usable() const { return state_ == State::open || state_ == State::handshaking; }
  ngtcp2_conn* quic() { return qc_; }
  bool is_server() const { return server_; }
  void migrate_to(const NetPath& path, bool validate);
  // Starts a key update now (the layer's tests check that both sides follow one); 0 or
  // ngtcp2's error, e.g. while the previous update is not yet confirmed.
  int initiate_key_update();
  NetPath current_path() const;

  // User operations, on the strand.
  void start_connect(core::WaiterQueue<std::shared_ptr<Connection>>::Op op);
  void start_open(core::WaiterQueue<std::shared_ptr<StreamState>>::Op op);
  void start_accept(core::WaiterQueue<std::shared_ptr<StreamState>>::Op op);
  void start_closed(core::WaiterQueue<>::Op op);
  void start_read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> buf,
                  core::WaiterQueue<std::size_t>::Op op);
  void start_write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data,
                   core::WaiterQueue<>::Op op, bool fin = false);
  void start_finish(const std::shared_ptr<StreamState>& s, core::WaiterQueue<>::Op op);
  void start_acknowledged(const std::shared_ptr<StreamState>& s, core::WaiterQueue<>::Op op);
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

  // The endpoint owns its connections; it detaches those it still has when it goes away,
  // so a connection outliving it (a handle kept by a user) is closed and never uses it.
  EndpointCore* ep;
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
  // Server side: the source the first Initial came from, while the handshake is under
  // way (the endpoint counts half-open connections per source).
  std::optional<std::string> half_open_source;
  // Server side: the source of a connection no protocol handler has admitted yet, while
  // it holds its share of the endpoint's budget for such connections.
  std::optional<std::string> unadmitted_source;
  // Bytes of received stream data the application has not read yet (all streams).
  std::size_t buffered() const;
  std::size_t sending() const;

 private:
  void setup_common(const NetPath& path, std::size_t payload, ngtcp2_settings& settings,
                    ngtcp2_transport_params& params);
  void fail_pending(const CloseReason& reason);
  // Ends the connection's state (what destroy and detach share).
  void end(std::optional<CloseReason> reason);
  void record(const CloseReason& reason);
  void handle_error(int rv);
  void release_tls();
  void drop_tls();
  void arm_timer();
  void on_timer();
  void update_path_info();
  void start_linger();
  void maybe_finish_graceful();
  void retry_openers();
  void enqueue(const std::shared_ptr<StreamState>& s);
  bool flush_batch();

  bool server_;
  // Incoming connections start with the small windows of a peer not yet admitted.
  std::atomic<bool> admitted_{false};
  std::uint64_t stream_window_ = 0;   // what the peer's streams get now
  std::uint64_t initial_window_ = 0;  // what its transport parameters gave them
  State state_ = State::handshaking;
  ngtcp2_conn* qc_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  asio::steady_timer timer_;
  asio::steady_timer linger_;
  std::uint64_t armed_ = UINT64_MAX;
  bool flush_scheduled_ = false;
  bool graceful_ = false;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  // The peer's bidirectional streams: the count it may open in all, the count it opened
  // (from the highest id seen) and the closed ones whose slots it has not been given back.
  std::uint64_t peer_bidi_credit_ = 0;
  std::uint64_t peer_bidi_opened_ = 0;
  std::uint64_t peer_bidi_withheld_ = 0;
  boost::container::deque<std::shared_ptr<StreamState>> sendq_;
  // Streams out of credit with a writer waiting. ngtcp2 says that the peer stopped reading
  // one only when it is written to, so they are tried again when packets come in.
  std::vector<std::shared_ptr<StreamState>> stalled_;
  boost::container::deque<std::shared_ptr<StreamState>> incoming_;
  core::WaiterQueue<std::shared_ptr<StreamState>> acceptors_;
  core::WaiterQueue<std::shared_ptr<StreamState>> openers_;
  core::WaiterQueue<> closed_waiters_;
  core::WaiterQueue<std::shared_ptr<Connection>> connect_waiter_;
  std::vector<std::uint8_t> close_packet_;
  NetPath close_path_;
  std::uint64_t close_sent_at_ = 0;
  NetPath initial_path_;
  NetPath info_path_;  // the path path_info_ describes
  std::size_t payload_ = 1452;
  mutable std::mutex info_mu_;
  std::optional<CloseReason> reason_;
  PathInfo path_info_;
};

}  // namespace lumora::p2p::detail

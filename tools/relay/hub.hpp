// The relay's protocol state, without I/O: which connection has proven which node id, and
// what each connection has queued to send. The server's sockets feed it messages and drain
// its queues.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/key.hpp"
#include "p2p/relay_frame.hpp"
#include "p2p/relay_outbox.hpp"

namespace lumora::relay {

struct Limits {
  // What one connection may have waiting to be sent to it; more is dropped. Each datagram
  // counts as a frame, whether it goes out alone or in a batch.
  std::size_t queue_frames = 1024;
  std::size_t queue_bytes = 8 << 20;
};

struct Stats {
  std::uint64_t connections = 0;    // open now, proven or not
  std::uint64_t authenticated = 0;  // open now with a proven node id
  std::uint64_t forwarded = 0;      // datagrams queued for their destination
  std::uint64_t dropped = 0;        // frames (datagrams) dropped because a queue was full
  std::uint64_t no_peer = 0;        // datagrams whose destination was not connected
  std::uint64_t refused = 0;        // connections whose proof failed
  std::uint64_t malformed = 0;      // connections closed for a bad frame
  std::uint64_t oversized = 0;      // connections closed for a message above the limit
  std::uint64_t queued_bytes = 0;   // waiting to be sent, all connections together
};

class Hub {
 public:
  using ClientId = std::uint64_t;
  // Called, never under the hub's lock, when a connection has something new to send.
  using Waker = std::function<void()>;
  // The last thing to do on a connection: close it with this reason.
  struct Close {
    std::string reason;
  };
  using Outgoing = std::variant<std::monostate, std::vector<std::uint8_t>, Close>;

  explicit Hub(Limits limits = {});

  // A new connection, which must answer the challenge made of `nonce` (queued for it)
  // before it may send anything else.
  ClientId open(const p2p::relay::Challenge& challenge, Waker wake);
  // One message from the connection. False when the connection must be closed: its
  // queue then ends with a Close, and later messages are ignored.
  bool receive(ClientId id, std::span<const std::uint8_t> message);
  // The next message to send to the connection (all the datagrams queued for it since its
  // last other frame, in one batch), its Close, or nothing for now. `sent`, the message
  // written before, gives its storage back for a later batch.
  Outgoing next(ClientId id, std::vector<std::uint8_t> sent = {});
  // The connection sent a message larger than any frame may be; the socket layer drops it
  // (the message was never read whole, so there is nothing to answer).
  void oversized(ClientId id);
  // The connection ended: the hub forgets it and its node id.
  void close(ClientId id);

  std::optional<p2p::NodeId> node_of(ClientId id) const;
  std::size_t queued_bytes(ClientId id) const;
  Stats stats() const;

 private:
  struct Client {
    Client(ClientId i, const Limits& limits)
        : id(i),
          queue(p2p::relay::FrameType::recv_batch, limits.queue_frames, limits.queue_bytes) {}
    ClientId id;
    p2p::relay::Challenge challenge;
    Waker wake;
    std::optional<p2p::NodeId> node;
    p2p::relay::Outbox queue;
    std::optional<std::string> closing;
  };

  // The connections that got something to send while one message was handled, each once.
  class Wakes {
   public:
    void add(const Client& c);
    void run();

   private:
    std::vector<std::pair<ClientId, Waker>> list_;
  };
  // The destinations of one message's datagrams: a batch mostly goes to one peer.
  struct Route {
    std::optional<p2p::NodeId> to;
    Client* client = nullptr;
    std::vector<p2p::NodeId> reported_gone;
  };

  bool handle(ClientId id, Client& c, std::span<const std::uint8_t> message, Wakes& wakes);
  bool authenticate(ClientId id, Client& c, const p2p::relay::Proof& proof, Wakes& wakes);
  void forward(Client& from, const p2p::NodeId& to, std::span<const std::uint8_t> datagram,
               Route& route, Wakes& wakes);
  // Queue within the limits; false (and counted) when the queue is full.
  bool push(Client& c, std::vector<std::uint8_t> frame);
  bool push_datagram(Client& c, const p2p::NodeId& from, std::span<const std::uint8_t> datagram);
  void clear(Client& c);
  // Drops what is queued: a connection being closed gets nothing more but its Close.
  void end(Client& c, std::string reason);
  // The same, but the connection is told why first.
  void refuse(Client& c, std::string reason);

  Limits limits_;
  mutable std::mutex mu_;
  ClientId next_id_ = 1;
  std::unordered_map<ClientId, Client> clients_;
  std::unordered_map<p2p::NodeId, ClientId> owners_;
  Stats stats_;
};

}  // namespace lumora::relay

// A node's connection to its home relay: one TLS WebSocket, authenticated by signing the
// server's challenge, carrying datagrams addressed by node id. It reconnects by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/task.hpp"
#include "p2p/key.hpp"
#include "p2p/tls.hpp"

namespace lumora::p2p {

class RelayClient {
 public:
  struct Options {
    // What may wait to be sent, each datagram counting as a frame; a send beyond it is
    // dropped, as the network would.
    std::size_t queue_frames = 1024;
    std::size_t queue_bytes = 4 << 20;
    // A ping this often; a server silent for three intervals is taken for dead.
    std::chrono::milliseconds keepalive{15'000};
    // From the first packet to the server's acceptance.
    std::chrono::milliseconds connect_timeout{10'000};
    // Waits between attempts, doubling from the first to the second.
    std::chrono::milliseconds backoff_min{100};
    std::chrono::milliseconds backoff_max{10'000};
  };

  struct Stats {
    std::uint64_t sent = 0;      // datagrams written to the relay
    std::uint64_t received = 0;  // datagrams handed to the receiver
    std::uint64_t dropped = 0;   // sends dropped because the queue was full
    std::uint64_t connects = 0;  // connections the relay accepted
  };

  // `datagram` lives only during the call.
  using Receiver = std::function<void(const NodeId& from, std::span<const std::uint8_t> datagram)>;
  using PeerGone = std::function<void(const NodeId& node)>;

  // Starts connecting at once. Only "https" URLs are accepted (throws core::Error).
  static std::shared_ptr<RelayClient> start(asio::any_io_executor ex, RelayUrl url, SecretKey key,
                                            TlsTrust trust, Options options);
  static std::shared_ptr<RelayClient> start(asio::any_io_executor ex, RelayUrl url, SecretKey key,
                                            TlsTrust trust);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Thread-safe. False when the datagram was dropped (queue full, or client closed) or is
  // empty; a datagram above relay::max_datagram_size throws core::Error (invalid_data).
  // Datagrams queued together travel to the relay in one message.
  bool send(const NodeId& to, std::span<const std::uint8_t> datagram);
  // The same for `data` cut into datagrams of `segment_size` bytes (the last may be
  // shorter), as a QUIC stack lays out a burst of packets, under one lock and one wake-up.
  // Returns how many were queued; the rest were dropped.
  std::size_t send_segments(const NodeId& to, std::span<const std::uint8_t> data,
                            std::size_t segment_size);
  // The handlers run on the client's strand (a strand inside the executor given to start),
  // one call at a time; datagrams arriving while no receiver is set are dropped.
  void on_receive(Receiver receiver);
  // The relay reports that a datagram's destination is not connected to it.
  void on_peer_gone(PeerGone handler);
  // Runs, on the client's strand, once the receiver has had every datagram of one message
  // from the relay: a receiver can leave per-burst work (flushing a QUIC connection) to it.
  void on_burst_end(std::function<void()> handler);

  // Completes once the relay has accepted this node (at once when it has); throws
  // core::Error once the client is closed. Cancellable.
  core::Task<void> connected();
  bool is_connected() const;
  // Ends the connection and every attempt; sends are dropped afterwards.
  void close();

  const RelayUrl& url() const;
  NodeId node_id() const;
  Stats stats() const;

  struct Impl;

 private:
  explicit RelayClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::p2p

// The transfer protocol: a provider for the router that serves the verified encoding of
// held blobs, asking its owner through a bounded event channel, and the reports it gives.
// The fetching side is Store::fetch.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "blobstore/store.hpp"
#include "p2p/key.hpp"
#include "p2p/router.hpp"

namespace lumora::blobstore {

// The protocol's identifier on the wire (13 bytes).
inline constexpr std::string_view alpn = "lumora/blob/0";

// Application code of a connection the owner refused.
inline constexpr std::uint64_t refused_code = 1;
// Application code of a stream whose answer failed half-way (a referenced file changed).
inline constexpr std::uint64_t failed_code = 2;

// The owner's answer to one question, given once. Dropped unanswered, it refuses.
class Decision {
 public:
  explicit Decision(asio::any_io_executor ex);
  // An empty decision, which nobody waits for.
  Decision() = default;
  ~Decision();
  Decision(Decision&&) noexcept = default;
  Decision& operator=(Decision&&) noexcept;
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;

  void accept() { answer(true); }
  void refuse() { answer(false); }

  // The provider's side: completes with the answer.
  struct State;
  std::shared_ptr<State> state() const { return state_; }
  static core::Task<bool> wait(std::shared_ptr<State> state);

 private:
  void answer(bool yes);
  std::shared_ptr<State> state_;
};

struct TransferStarted {
  std::uint64_t size;  // the blob's size
};
struct TransferProgress {
  std::uint64_t bytes;  // group data of this request sent so far
};
struct TransferCompleted {
  std::uint64_t bytes;
};
struct TransferAborted {
  std::string reason;
};
using TransferUpdate =
    std::variant<TransferStarted, TransferProgress, TransferCompleted, TransferAborted>;

// The reports of one accepted request. Progress reports that find the queue full are
// dropped (each carries the total, so none is lost in effect); the others wait for room.
class TransferUpdates {
 public:
  explicit TransferUpdates(asio::any_io_executor ex);
  ~TransferUpdates();
  // The next report; nullopt after the last one (completed or aborted).
  core::Task<std::optional<TransferUpdate>> next();

  // The provider's side.
  void progress(std::uint64_t bytes);
  core::Task<void> send(TransferUpdate u);

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, TransferUpdate)>;
  std::shared_ptr<Channel> ch_;
  bool ended_ = false;
};

struct ClientConnected {
  std::uint64_t connection_id;
  p2p::NodeId node;
  Decision decision;
};
struct ConnectionClosed {
  std::uint64_t connection_id;
};
struct BlobRequested {
  std::uint64_t connection_id;
  std::uint64_t request_id;
  Hash hash;
  RangeSet chunks;
  Decision decision;
  // Reports of this request once accepted.
  std::shared_ptr<TransferUpdates> updates;
};
using ProviderEvent = std::variant<ClientConnected, ConnectionClosed, BlobRequested>;

// The owner's side of the event channel.
class ProviderEvents {
 public:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, ProviderEvent)>;
  explicit ProviderEvents(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  // The next event; nullopt once the provider is gone.
  core::Task<std::optional<ProviderEvent>> next();

 private:
  std::shared_ptr<Channel> ch_;
};

struct ProviderOptions {
  // Ask the owner about each connection and each request; when false, all are accepted.
  bool ask_connections = true;
  bool ask_requests = true;
  std::size_t event_capacity = 32;
};

class Provider : public p2p::ProtocolHandler, public std::enable_shared_from_this<Provider> {
 public:
  // A provider serving `store`, and the receiving side of its event channel, which closes
  // when the provider is dropped.
  static std::pair<std::shared_ptr<Provider>, std::shared_ptr<ProviderEvents>> create(
      std::shared_ptr<Store> store, ProviderOptions options = {});
  ~Provider() override;

  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;
  std::string debug() const;

 private:
  Provider(std::shared_ptr<Store> store, ProviderOptions options,
           std::shared_ptr<ProviderEvents::Channel> ch);
  core::Task<bool> ask(ProviderEvent event, std::shared_ptr<Decision::State> decision);
  core::Task<void> serve(std::shared_ptr<p2p::Connection> conn, p2p::BiStream stream);

  std::shared_ptr<Store> store_;
  ProviderOptions options_;
  std::shared_ptr<ProviderEvents::Channel> events_;
  std::atomic<std::uint64_t> next_request_{1};
};

}  // namespace lumora::blobstore

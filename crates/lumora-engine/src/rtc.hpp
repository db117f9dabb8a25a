// The WebRTC bridge for browser guests: the answer to a guest's offer, the bookkeeping of
// the peer connections of one guest connection, and the serving of the data channels the
// browser opens on them, one request per channel.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync.hpp"
#include "host.hpp"
#include "webrtc/webrtc.hpp"

namespace lumora::rtc {

// An offer is refused when the guest's list already holds this many connections.
inline constexpr std::size_t max_peers = 8;
inline constexpr std::size_t send_capacity = 1 << 20;
inline constexpr std::chrono::seconds gather_time{5};
inline constexpr std::size_t pipe_capacity = 262144;
inline constexpr std::size_t forward_size = 65536;
inline constexpr std::chrono::milliseconds drain_poll{20};
inline constexpr std::chrono::seconds drain_limit{30};

inline constexpr std::string_view too_many_text = "too many WebRTC connections for this guest";
inline constexpr std::string_view ended_text = "guest connection ended";

struct Options {
  // Where each peer connection gathers: every IPv4 interface unless told otherwise (the
  // loopback tests name 127.0.0.1).
  std::vector<asio::ip::udp::endpoint> local = {
      asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
};

// Room for one signal, no payload: ICE gathering of one peer connection is complete.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The events of one peer connection built for a guest.
class Handler : public webrtc::EventHandler {
 public:
  Handler(host::Ctx ctx, std::shared_ptr<Signal> gathered, asio::any_io_executor ex)
      : ctx(std::move(ctx)), gathered(std::move(gathered)), ex_(std::move(ex)) {}

  void on_ice_gathering_state_change(webrtc::GatheringState s) override;
  void on_connection_state_change(webrtc::ConnectionState s) override;
  // Starts the serving task of the channel and returns at once.
  void on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override;

  host::Ctx ctx;
  std::shared_ptr<Signal> gathered;

 private:
  asio::any_io_executor ex_;
};

// The WebRTC peer connections of one guest connection, in the order their answers
// completed. At most 8 at any moment, counting the offers being negotiated; once closed,
// an answer that completes later closes its own connection instead of joining.
class Peers : public host::Signalling {
 public:
  explicit Peers(asio::any_io_executor ex, Options options = {})
      : ex_(ex), options_(std::move(options)), mu_(ex) {}

  // The SDP answer to `sdp`, with every host candidate gathered within 5 s.
  core::Task<std::string> answer(const host::Ctx& ctx, std::string sdp) override;
  // Closes every connection in list order, each close awaited (the layer bounds it) without
  // the list's lock, failures ignored.
  core::Task<void> close_all() override;
  core::Task<std::size_t> size();

 private:
  asio::any_io_executor ex_;
  Options options_;
  core::AsyncMutex mu_;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> list_;
  std::size_t negotiating_ = 0;
  bool closed_ = false;
};

// The factory the guest protocol handler calls once per admitted guest.
host::SignallingFactory signalling(asio::any_io_executor ex, Options options = {});

// Serves the one request of a data channel opened by the browser: its first message is a
// compactly encoded Request, answered by host::respond as binary messages of at most 64 KiB,
// after which the host closes the channel once every byte has left.
core::Task<void> serve_channel(std::shared_ptr<webrtc::DataChannel> channel, host::Ctx ctx);

}  // namespace lumora::rtc

// Peer connections and data channels on GStreamer's webrtcbin, answering a remote offer.
// All pipelines live on one GLib main-context thread; every GStreamer signal is copied and
// posted to the task runtime, where the event handler and the awaiting tasks run.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/io.hpp"
#include "core/task.hpp"
#include "webrtc/sdp.hpp"

namespace lumora::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Config {
  // webrtcbin takes one STUN server: the first valid "stun:" URL of the list is used.
  std::vector<IceServer> ice_servers;
  // The local addresses ICE gathers on, UDP only. 0.0.0.0 stands for every IPv4 address
  // of the machine's interfaces other than loopback; a loopback address is used only when
  // named.
  std::vector<asio::ip::udp::endpoint> local;
  // A send on a channel waits while the channel holds at least this many bytes.
  std::size_t send_capacity = 1 << 20;
};

enum class GatheringState { new_, gathering, complete };
enum class ConnectionState { new_, connecting, connected, disconnected, failed, closed };
// The standard names: "new", "connecting", "connected", ...
std::string_view name(ConnectionState s);
std::string_view name(GatheringState s);

enum class SdpType { offer, answer };
struct Description {
  SdpType type = SdpType::offer;
  std::string sdp;
};

class DataChannel;

// The events of one peer connection, in the order of the standard interface. They run on
// the runtime, one at a time and in order per connection, and must not wait.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_negotiation_needed() {}
  virtual void on_ice_candidate(const std::string& /*candidate*/) {}
  virtual void on_ice_candidate_error() {}
  virtual void on_signaling_state_change() {}
  virtual void on_ice_connection_state_change() {}
  virtual void on_ice_gathering_state_change(GatheringState) {}
  virtual void on_connection_state_change(ConnectionState) {}
  virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
  virtual void on_track() {}
};

class PeerConnection {
 public:
  struct Core;
  explicit PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Builds a connection; `handler` gets its events on `ex` until it is closed.
  static core::Task<std::shared_ptr<PeerConnection>> create(asio::any_io_executor ex, Config config,
                                                            std::shared_ptr<EventHandler> handler);

  // An offer is checked with check_offer before the stack parses it. (Type and text are
  // separate arguments: GCC 12 destroys a braced temporary argument of a coroutine twice.)
  core::Task<void> set_remote_description(SdpType type, std::string sdp);
  core::Task<Description> create_answer();
  core::Task<void> set_local_description(SdpType type, std::string sdp);
  // The local description as it stands, with the candidates gathered so far.
  std::optional<Description> local_description() const;
  // Stops the connection; its channels' events end. Done once; later calls return at once.
  // Gives up after 10 s (timed out) when the pipeline does not stop.
  // For 5 s afterwards its UDP ports refuse the remote side's connectivity checks (only
  // those signed with the connection's ICE password), so that a browser sees its connection
  // fail at its next check instead of after its own time-out; the close does not wait for it.
  core::Task<void> close();

 private:
  std::shared_ptr<Core> core_;
};

// A data channel opened by the remote side.
class DataChannel {
 public:
  struct Message {
    core::Bytes data;
    // Sent as text and delivered so by the stack: only an empty text message. A text message
    // with content comes as its bytes, like a binary one.
    bool text = false;
  };
  struct Closed {};
  // Opened, an error report, a buffered-amount crossing: nothing a reader acts on.
  struct Other {};
  using Event = std::variant<Message, Closed, Other>;

  struct Core;
  explicit DataChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The next event; nullopt when there will be none (its connection was closed). One
  // reader at a time.
  core::Task<std::optional<Event>> next();
  // Sends one binary message, first waiting while the channel holds the send capacity or
  // more. A message may hold at most 65,536 bytes.
  core::Task<void> send(std::span<const std::uint8_t> data);
  // Bytes given to send() that the transport has not yet taken for transmission.
  std::uint64_t buffered_amount() const;
  // Closes the channel and waits until both directions are closed (at most 10 s).
  // Close only once buffered_amount() is 0: bytes still queued would be lost.
  core::Task<void> close();

  std::string label() const;
  int id() const;

 private:
  std::shared_ptr<Core> core_;
};

inline constexpr std::size_t max_message_size = 65536;

// Loads GStreamer and starts the GLib thread, once per process; later calls return at
// once. Throws when a plug-in that peer connections need is missing.
void start();

// Waits at most `limit` until every peer connection and data channel of the process has been
// released, the last references the GLib thread holds included; false if some are still
// alive. A runtime whose executor they were given may be destroyed only after that.
bool wait_released(std::chrono::milliseconds limit);

}  // namespace lumora::webrtc

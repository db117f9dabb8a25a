// What the files of the WebRTC layer share: the GLib loop, the cores behind the public
// handles, and the signal connections that feed them. Private to platform/webrtc.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/glib_post.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/suspend.hpp"
#include "core/sync.hpp"
#include "webrtc/webrtc.hpp"

namespace lumora::webrtc::detail {

using core::Error;
using core::Task;

inline constexpr std::string_view target = "lumora_webrtc";
// What a channel queues for its reader at most; past it, messages are dropped (a served
// channel reads one message and discards the rest).
inline constexpr std::size_t max_queued = 4 << 20;
// webrtcbin answers its own operations within milliseconds; past this it is stuck.
inline constexpr auto operation_limit = std::chrono::seconds(10);
inline constexpr auto close_limit = std::chrono::seconds(10);
// Between two looks at a full channel, in case a low-water event was missed.
inline constexpr auto send_poll = std::chrono::milliseconds(50);

inline std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::get(target);
  return log;
}

// ---- the GLib thread (glib_loop.cpp) ----------------------------------------------------

// The one GLib main context that every pipeline of the process runs on.
class Loop {
 public:
  Loop();
  GMainContext* context() const { return ctx_; }
  // True on the loop's own thread, inside one of its callbacks.
  bool here() const { return g_main_context_is_owner(ctx_) != FALSE; }
  void post(std::function<void()> fn) { core::glib::invoke(ctx_, "webrtc", std::move(fn)); }

 private:
  GMainContext* ctx_;
};

// The process's loop: it serves every peer connection and is never torn down.
Loop& loop();

// A base of each core, counted while it lives: destroyed after the core's members, strand
// included, so that wait_released() knows when no strand of a caller's runtime is left.
struct Counted {
  Counted();
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted();
};

// Runs `fn` on the GLib thread and resumes on the caller's executor with its result.
template <class F>
auto on_loop(F fn) -> Task<std::invoke_result_t<F&>> {
  return core::run_on([](std::function<void()> job) { loop().post(std::move(job)); },
                      std::move(fn));
}

inline std::string error_text(GError* e, std::string_view fallback) {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// Owns one GObject/GstObject reference.
struct Unref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};

// ---- the farewell of a stopped connection (farewell.cpp) --------------------------------

// What the farewell needs from the local description: the ICE credentials and the UDP
// ports of the host candidates.
struct FarewellPlan {
  std::string ufrag;
  std::string pwd;
  std::vector<std::pair<std::string, guint16>> ports;
};

std::optional<FarewellPlan> farewell_plan(const GstSDPMessage* sdp);
// On the GLib thread: refuses the browser's connectivity checks on the plan's ports for a
// few seconds, then lets them go.
void start_farewell(FarewellPlan plan);

}  // namespace lumora::webrtc::detail

namespace lumora::webrtc {

using detail::Counted;

// ---- data channels (channel.cpp) --------------------------------------------------------

struct DataChannel::Core : Counted, std::enable_shared_from_this<DataChannel::Core> {
  Core(asio::strand<asio::any_io_executor> strand, GstWebRTCDataChannel* channel,
       std::size_t capacity, std::weak_ptr<PeerConnection::Core> pc)
      : dc(channel),
        strand(std::move(strand)),
        capacity(capacity),
        pc(std::move(pc)),
        wake(this->strand),
        low(this->strand) {}
  ~Core();

  // Events arrive on the strand of the connection, in the order webrtcbin emitted them.
  void push(Event e) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (auto m = std::get_if<Message>(&e)) {
        if (queued_bytes + m->data.size() > detail::max_queued) {
          ++dropped;
          return;
        }
        queued_bytes += m->data.size();
      }
      if (std::holds_alternative<Closed>(e)) remote_closed = true;
      queue.push_back(std::move(e));
    }
    if (remote_closed) closed.set(true);
    wake.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    closed.set(true);
    wake.notify_one();
    low.notify_one();
  }
  bool finished() {
    std::lock_guard lock(mu);
    return ended || remote_closed;
  }

  GstWebRTCDataChannel* dc;  // one reference, dropped on the GLib thread
  asio::strand<asio::any_io_executor> strand;
  std::size_t capacity;
  std::weak_ptr<PeerConnection::Core> pc;
  std::string label;
  int id = -1;
  std::vector<gulong> handlers;

  std::mutex mu;
  std::deque<Event> queue;
  std::size_t queued_bytes = 0;
  std::size_t dropped = 0;
  bool ended = false;
  bool remote_closed = false;

  core::Notify wake;
  core::Notify low;
  core::OnceCell<bool> closed;
  std::atomic<std::uint64_t> given{0};
};

// ---- peer connections (pipeline.cpp) ----------------------------------------------------

struct PeerConnection::Core : Counted, std::enable_shared_from_this<PeerConnection::Core> {
  Core(asio::any_io_executor ex, std::shared_ptr<EventHandler> h, std::size_t capacity)
      : strand(asio::make_strand(ex)), handler(std::move(h)), capacity(capacity) {}
  ~Core() {
    if (sctpenc) gst_object_unref(sctpenc);
  }

  void build(const Config& config);
  void teardown();
  // Starts the close once; `done` is set when it has finished.
  void begin_close();
  void finish_close();
  // Waits (at most `limit`) until the pipeline is stopped and the end of the close has
  // been posted to the runtime, which may be destroyed once this returns.
  void wait_torn_down(std::chrono::seconds limit);

  // Runs `fn(handler)` on the strand while the connection is open.
  template <class F>
  void deliver(F fn) {
    core::glib::to_runtime(strand, "webrtc handler",
                           [self = shared_from_this(), fn = std::move(fn)]() mutable {
                             if (self->handler) fn(*self->handler);
                           });
  }

  void state_changed(ConnectionState s) {
    deliver([self = shared_from_this(), s](EventHandler& h) {
      if (self->last_state == s) return;
      self->last_state = s;
      h.on_connection_state_change(s);
    });
  }

  void add_channel(GstWebRTCDataChannel* channel);
  GstElement* find_sctpenc();
  // A reference on webrtcbin while the connection is open; throws once it is closing.
  std::unique_ptr<GstElement, detail::Unref> element() {
    std::lock_guard lock(mu);
    if (closing || !webrtc) throw core::Error("peer connection closed");
    return std::unique_ptr<GstElement, detail::Unref>(GST_ELEMENT(gst_object_ref(webrtc)));
  }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<EventHandler> handler;  // touched on the strand only
  std::optional<ConnectionState> last_state;
  std::size_t capacity;

  GstElement* pipeline = nullptr;  // owned; set and dropped on the GLib thread
  GstElement* webrtc = nullptr;    // borrowed from the pipeline
  GSource* bus_watch = nullptr;
  std::vector<gulong> handlers;
  // The host candidates' port was set by the caller: the next connection binds it again at
  // once, so no farewell may hold it.
  bool fixed_port = false;

  std::mutex mu;
  std::vector<std::weak_ptr<DataChannel::Core>> channels;
  GstElement* sctpenc = nullptr;
  bool closing = false;
  bool torn_down = false;
  std::condition_variable torn_down_cv;
  // A close() ran out of time: the pipeline did not stop.
  std::atomic<bool> gave_up{false};
  core::OnceCell<bool> done;
};

}  // namespace lumora::webrtc

namespace lumora::webrtc::detail {

// ---- signal trampolines (signals.cpp) ---------------------------------------------------

// Connects the connection's signals on `webrtc`; the ids are the connection's to drop.
std::vector<gulong> connect_peer(GstElement* webrtc, std::weak_ptr<PeerConnection::Core> pc);
// Keeps text messages whole from the SCTP decoder that webrtcbin adds to `pipeline` on.
void watch_decoder(GstElement* pipeline);
// A watch of the pipeline's bus on the GLib loop: an error ends the connection.
GSource* watch_bus(GstElement* pipeline, std::weak_ptr<PeerConnection::Core> pc);
// Connects the channel's signals; the ids are the channel's to drop.
std::vector<gulong> connect_channel(GstWebRTCDataChannel* dc,
                                    std::weak_ptr<DataChannel::Core> channel);

}  // namespace lumora::webrtc::detail

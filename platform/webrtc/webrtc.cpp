// The public operations of a peer connection: descriptions through webrtcbin's promises,
// and the close.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "webrtc/detail.hpp"

namespace lumora::webrtc {

using namespace detail;

std::string_view name(ConnectionState s) {
  switch (s) {
    case ConnectionState::new_:
      return "new";
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::disconnected:
      return "disconnected";
    case ConnectionState::failed:
      return "failed";
    case ConnectionState::closed:
      return "closed";
  }
  return "failed";
}

std::string_view name(GatheringState s) {
  switch (s) {
    case GatheringState::new_:
      return "new";
    case GatheringState::gathering:
      return "gathering";
    case GatheringState::complete:
      return "complete";
  }
  return "gathering";
}

namespace {

// A promise whose reply is awaited on the runtime: its change function only posts, and
// the reply is read there once it is no longer pending.
class Promise {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Promise(asio::any_io_executor ex) : ch_(std::make_shared<Channel>(ex, 1)) {
    p_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
          core::guarded("webrtc promise", [d] {
            static_cast<std::shared_ptr<Channel>*>(d)->get()->try_send(boost::system::error_code{});
          });
        },
        new std::shared_ptr<Channel>(ch_),
        [](gpointer d) { delete static_cast<std::shared_ptr<Channel>*>(d); });
  }
  ~Promise() { gst_promise_unref(p_); }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  GstPromise* get() const { return p_; }

  // The reply, owned by the promise; throws the stack's error.
  Task<const GstStructure*> reply(std::string_view what) {
    auto ch = ch_;
    co_await core::with_timeout(operation_limit, ch->async_receive(asio::use_awaitable),
                                std::string(what) + ": no answer from webrtcbin");
    // Not pending any more: this returns at once.
    GstPromiseResult result = gst_promise_wait(p_);
    if (result != GST_PROMISE_RESULT_REPLIED) {
      throw Error(std::string(what) + ": interrupted");
    }
    const GstStructure* r = gst_promise_get_reply(p_);
    if (r && gst_structure_has_field(r, "error")) {
      GError* e = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
      std::string text = error_text(e, "error");
      if (e) g_error_free(e);
      throw Error(std::string(what) + ": " + text);
    }
    co_return r;
  }

 private:
  std::shared_ptr<Channel> ch_;
  GstPromise* p_;
};

GstWebRTCSessionDescription* to_gst(const Description& d) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()),
                                   static_cast<guint>(d.sdp.size()), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    throw Error("SDP text refused by the WebRTC stack");
  }
  return gst_webrtc_session_description_new(
      d.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
}

std::string sdp_text(const GstWebRTCSessionDescription* d) {
  gchar* text = gst_sdp_message_as_text(d->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

PeerConnection::~PeerConnection() {
  if (!core_) return;
  core_->begin_close();
  // The close posts its end to the runtime: that must happen while the runtime is sure to
  // exist, so a connection dropped without close() waits here for the pipeline to stop.
  // After a close() that gave up, the GLib thread is stuck: waiting again would only hold
  // one of the runtime's threads as long.
  if (!loop().here() && !core_->gave_up) core_->wait_torn_down(close_limit);
}

Task<std::shared_ptr<PeerConnection>> PeerConnection::create(
    asio::any_io_executor ex, Config config, std::shared_ptr<EventHandler> handler) {
  start();
  auto core = std::make_shared<Core>(ex, std::move(handler), config.send_capacity);
  // A named job: GCC 12 destroys a lambda temporary inside co_await twice.
  auto shared = std::make_shared<const Config>(std::move(config));
  std::function<void()> job = [core, shared] { core->build(*shared); };
  co_await on_loop(std::move(job));
  co_return std::make_shared<PeerConnection>(core);
}

Task<void> PeerConnection::set_remote_description(SdpType type, std::string sdp) {
  if (type == SdpType::offer) check_offer(sdp);
  const Description d{type, std::move(sdp)};
  auto c = core_;
  auto webrtc = c->element();
  GstWebRTCSessionDescription* desc = to_gst(d);
  Promise promise(co_await asio::this_coro::executor);
  g_signal_emit_by_name(webrtc.get(), "set-remote-description", desc, promise.get());
  gst_webrtc_session_description_free(desc);
  co_await promise.reply("set-remote-description");
}

Task<Description> PeerConnection::create_answer() {
  auto c = core_;
  auto webrtc = c->element();
  Promise promise(co_await asio::this_coro::executor);
  g_signal_emit_by_name(webrtc.get(), "create-answer", nullptr, promise.get());
  const GstStructure* r = co_await promise.reply("create-answer");
  GstWebRTCSessionDescription* answer = nullptr;
  if (r) gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (!answer) throw Error("create-answer: no answer");
  Description out{SdpType::answer, sdp_text(answer)};
  gst_webrtc_session_description_free(answer);
  co_return out;
}

Task<void> PeerConnection::set_local_description(SdpType type, std::string sdp) {
  const Description d{type, std::move(sdp)};
  auto c = core_;
  auto webrtc = c->element();
  GstWebRTCSessionDescription* desc = to_gst(d);
  Promise promise(co_await asio::this_coro::executor);
  g_signal_emit_by_name(webrtc.get(), "set-local-description", desc, promise.get());
  gst_webrtc_session_description_free(desc);
  co_await promise.reply("set-local-description");
}

std::optional<Description> PeerConnection::local_description() const {
  std::lock_guard lock(core_->mu);
  if (core_->closing || !core_->webrtc) return std::nullopt;
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(core_->webrtc, "local-description", &d, nullptr);
  if (!d) return std::nullopt;
  Description out{d->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::offer : SdpType::answer,
                  sdp_text(d)};
  gst_webrtc_session_description_free(d);
  return out;
}

Task<void> PeerConnection::close() {
  auto c = core_;
  c->begin_close();
  try {
    co_await core::with_timeout(close_limit, c->done.wait(), "peer connection close not confirmed");
  } catch (const Error& e) {
    if (e.kind() == core::ErrorKind::timed_out) c->gave_up = true;
    throw;
  }
}

}  // namespace lumora::webrtc

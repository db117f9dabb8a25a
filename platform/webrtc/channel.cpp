// Data channels: their core fed by the signal trampolines, and the operations a reader and
// a sender use.
#include <algorithm>

#include "webrtc/detail.hpp"

namespace lumora::webrtc {

using namespace detail;

DataChannel::Core::~Core() {
  auto* channel = dc;
  auto ids = handlers;
  loop().post([channel, ids] {
    for (auto id : ids) g_signal_handler_disconnect(channel, id);
    gst_object_unref(channel);
  });
}

void PeerConnection::Core::add_channel(GstWebRTCDataChannel* channel) {
  auto c = std::make_shared<DataChannel::Core>(
      strand, GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)), capacity, weak_from_this());
  gchar* label = nullptr;
  gint id = -1;
  g_object_get(channel, "label", &label, "id", &id, nullptr);
  c->label = label ? label : "";
  g_free(label);
  c->id = id;
  g_object_set(channel, "buffered-amount-low-threshold", guint64(capacity / 4), nullptr);
  c->handlers = connect_channel(channel, c);
  bool gone;
  {
    std::lock_guard lock(mu);
    gone = closing;
    if (!gone) {
      channels.erase(
          std::remove_if(channels.begin(), channels.end(),
                         [](const std::weak_ptr<DataChannel::Core>& w) { return w.expired(); }),
          channels.end());
      channels.push_back(c);
    }
  }
  if (gone) {
    c->end();
    return;
  }
  deliver([c](EventHandler& h) { h.on_data_channel(std::make_shared<DataChannel>(c)); });
}

// ---- data channel operations ------------------------------------------------------------

Task<std::optional<DataChannel::Event>> DataChannel::next() {
  auto c = core_;
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (!c->queue.empty()) {
        Event e = std::move(c->queue.front());
        c->queue.pop_front();
        if (auto m = std::get_if<Message>(&e)) c->queued_bytes -= m->data.size();
        co_return e;
      }
      if (c->ended) co_return std::nullopt;
    }
    co_await c->wake.notified();
  }
}

Task<void> DataChannel::send(std::span<const std::uint8_t> data) {
  auto c = core_;
  if (data.size() > max_message_size) {
    throw Error(fmt::format("message of {} bytes, at most {} on a data channel", data.size(),
                            max_message_size));
  }
  for (;;) {
    if (c->finished()) throw Error("data channel closed");
    guint64 amount = 0;
    g_object_get(c->dc, "buffered-amount", &amount, nullptr);
    if (amount < c->capacity) break;
    asio::steady_timer poll(co_await asio::this_coro::executor, send_poll);
    co_await core::first_of(c->low.notified(), poll.async_wait(asio::use_awaitable));
  }
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(c->dc, bytes, &error);
  g_bytes_unref(bytes);
  if (!ok) {
    std::string text = error_text(error, "send failed");
    if (error) g_error_free(error);
    throw Error(text);
  }
  c->given += data.size();
}

std::uint64_t DataChannel::buffered_amount() const {
  auto c = core_;
  if (c->finished()) throw Error("data channel closed");
  guint64 queued = 0;
  g_object_get(c->dc, "buffered-amount", &queued, nullptr);
  auto pc = c->pc.lock();
  GstElement* enc = pc ? pc->find_sctpenc() : nullptr;
  if (!enc || c->id < 0) return queued;
  // webrtcbin's own figure drops when a message enters the SCTP encoder, which may still
  // hold it: closing then loses it. The encoder's count of bytes handed to SCTP is what
  // has really left; it includes the 1-byte open acknowledgement of a remote channel.
  guint64 sent = 0;
  g_signal_emit_by_name(enc, "bytes-sent", guint(c->id), &sent);
  const std::uint64_t given = c->given.load() + 1;
  const std::uint64_t unsent = given > sent ? given - sent : 0;
  return std::max<std::uint64_t>(unsent, queued);
}

Task<void> DataChannel::close() {
  auto c = core_;
  {
    std::lock_guard lock(c->mu);
    if (c->ended) co_return;
  }
  gst_webrtc_data_channel_close(c->dc);
  co_await core::with_timeout(close_limit, c->closed.wait(), "data channel close not confirmed");
}

std::string DataChannel::label() const {
  return core_->label;
}

int DataChannel::id() const {
  return core_->id;
}

}  // namespace lumora::webrtc

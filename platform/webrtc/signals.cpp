// The GStreamer signal trampolines: each copies what it needs and posts it to the
// connection's or channel's strand. Nothing may unwind through GStreamer's frames.
#include <gst/sctp/sctpreceivemeta.h>

#include <cstring>

#include "core/text.hpp"
#include "webrtc/detail.hpp"

namespace lumora::webrtc::detail {

namespace {

// The switch names each state and has no default label. A value outside the enumerators, which a C
// enum can still hold, falls out of the switch and counts as failed.
ConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::closed;
  }
  return ConnectionState::failed;
}

GatheringState from_gst(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return GatheringState::new_;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return GatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return GatheringState::complete;
  }
  // An unknown value is reported as still gathering, so it cannot be taken for completion by a
  // handler that waits for the candidates.
  return GatheringState::gathering;
}

using Weak = std::weak_ptr<PeerConnection::Core>;
using WeakChannel = std::weak_ptr<DataChannel::Core>;

// GLib runs this when a handler's closure is finalized, after a disconnect or with the object
// itself, so the heap copy made in connect lives as long as the handler. W must be the type that
// was allocated, since the gpointer no longer carries it.
template <class W>
void drop_weak(gpointer data, GClosure*) {
  delete static_cast<W*>(data);
}

template <class W, class F>
gulong connect(gpointer object, const char* signal, F callback, const W& weak) {
  // Each handler gets its own heap copy of the weak pointer, so one can be disconnected without
  // touching the others. G_CALLBACK erases the callback's signature, so its parameters have to
  // match the signal's by hand; the compiler does not check them.
  return g_signal_connect_data(object, signal, G_CALLBACK(callback), new W(weak), drop_weak<W>,
                               GConnectFlags(0));
}

// Each trampoline runs inside core::guarded: nothing may unwind through GStreamer's frames.
using core::guarded;

// Empty once the Core is gone, and a late signal is then dropped. The shared pointer keeps the
// Core alive for the rest of the callback. `data` must be a Weak, as connect and watch_bus
// allocate it.
std::shared_ptr<PeerConnection::Core> lock(gpointer data) {
  return static_cast<Weak*>(data)->lock();
}

void on_negotiation_needed(GstElement*, gpointer data) {
  guarded("webrtc on-negotiation-needed", [&] {
    if (auto c = lock(data)) c->deliver([](EventHandler& h) { h.on_negotiation_needed(); });
  });
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  guarded("webrtc on-ice-candidate", [&] {
    auto c = lock(data);
    if (!c) return;
    // The string belongs to the emitter and may be gone when the handler runs, so the lambda
    // captures a copy. A null candidate becomes an empty text.
    std::string text = candidate ? candidate : "";
    c->deliver([text](EventHandler& h) { h.on_ice_candidate(text); });
  });
}

void on_signaling_state(GObject*, GParamSpec*, gpointer data) {
  guarded("webrtc signaling-state", [&] {
    // The handler is told that something changed, not the new value, so the property is not read
    // here.
    if (auto c = lock(data)) c->deliver([](EventHandler& h) { h.on_signaling_state_change(); });
  });
}

void on_ice_connection_state(GObject*, GParamSpec*, gpointer data) {
  guarded("webrtc ice-connection-state", [&] {
    if (auto c = lock(data)) {
      c->deliver([](EventHandler& h) { h.on_ice_connection_state_change(); });
    }
  });
}

void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
  guarded("webrtc ice-gathering-state", [&] {
    auto c = lock(data);
    if (!c) return;
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    // A notify signal does not carry the new value, so it is read from the object now, while the
    // emission keeps the object alive. Only the converted enum travels to the handler.
    g_object_get(object, "ice-gathering-state", &s, nullptr);
    auto state = from_gst(s);
    c->deliver([state](EventHandler& h) { h.on_ice_gathering_state_change(state); });
  });
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  guarded("webrtc connection-state", [&] {
    auto c = lock(data);
    if (!c) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(object, "connection-state", &s, nullptr);
    // The state goes to the Core itself and not straight to the handler through deliver, as the
    // gathering state does.
    c->state_changed(from_gst(s));
  });
}

// Takes no reference of its own: the emission holds the channel only while this handler runs.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  guarded("webrtc on-data-channel", [&] {
    if (auto c = lock(data)) c->add_channel(channel);
  });
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  guarded("webrtc pad-added", [&] {
    // A source pad of webrtcbin carries media received from the peer. Sink pads, for media to
    // send, are not tracks for the handler.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (auto c = lock(data)) c->deliver([](EventHandler& h) { h.on_track(); });
  });
}

// The counterpart of lock for handlers made by connect_channel. The two are not interchangeable:
// each casts `data` to its own weak pointer type.
std::shared_ptr<DataChannel::Core> lock_channel(gpointer data) {
  return static_cast<WeakChannel*>(data)->lock();
}

// The lambda holds the Core strongly, so an event already posted still has its target. It is
// mutable because a const capture would make std::move(e) copy the event instead of moving it.
void post_event(const std::shared_ptr<DataChannel::Core>& c, DataChannel::Event e) {
  core::glib::to_runtime(c->strand, "webrtc channel event",
                         [c, e = std::move(e)]() mutable { c->push(std::move(e)); });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  guarded("webrtc on-message-data", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    gsize size = 0;
    const auto* p =
        static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    DataChannel::Message m;
    // A null or empty GBytes leaves the message empty, and it is still posted. m.text keeps its
    // default here, also for text that on_decoded relabelled, so the receiver cannot tell such
    // text from binary.
    if (p) m.data.assign(p, p + size);
    post_event(c, std::move(m));
  });
}

// Only an empty text message still comes this way (the decoder's probe below relabels the
// others binary), or one that passed before the probe was in place.
void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  guarded("webrtc on-message-string", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    DataChannel::Message m;
    m.text = true;
    // A null text gives an empty text message, which is posted like the others.
    if (text) m.data.assign(text, text + std::strlen(text));
    post_event(c, std::move(m));
  });
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  guarded("webrtc on-close", [&] {
    // The close takes the same strand as the messages, so it is pushed as one more event and does
    // not overtake the queue from this thread.
    if (auto c = lock_channel(data)) post_event(c, DataChannel::Closed{});
  });
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  guarded("webrtc on-open", [&] {
    if (auto c = lock_channel(data)) post_event(c, DataChannel::Other{});
  });
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  guarded("webrtc on-error", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    // Control characters are escaped so that the error's text cannot break up the log line. The
    // lock comes first because the line needs the channel's id.
    logger()->info("canal de données {} : {}", c->id,
                   core::escape_control(error_text(error, "erreur")));
    post_event(c, DataChannel::Other{});
  });
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  guarded("webrtc on-buffered-amount-low", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    // This is a wake-up and not a channel event, so it bypasses push. It still runs on the strand,
    // not on GStreamer's thread, and wakes at most one waiter.
    core::glib::to_runtime(c->strand, "webrtc buffered-amount-low", [c] { c->low.notify_one(); });
  });
}

// The payload identifiers of RFC 8831 that webrtcbin tells text from binary by.
constexpr guint32 ppid_string = 51;
// on_decoded maps 51 to 53 and 54 to 52, so a partial message stays partial. Empty messages have
// identifiers of their own in the RFC, which is why the probe leaves them as they are.
constexpr guint32 ppid_binary_partial = 52;
constexpr guint32 ppid_binary = 53;
constexpr guint32 ppid_string_partial = 54;

// webrtcbin copies a text message with g_strndup, which ends it at its first zero byte (a
// peer's request would be cut there). At the SCTP decoder the message is still whole, with
// its length: labelled binary there, it reaches the channel as the bytes that were sent.
GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo* info, gpointer) {
  return guarded(
      "webrtc sctpdec probe",
      [info] {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstSctpReceiveMeta* meta =
            buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
        // Leaves before gst_buffer_make_writable, so binary messages and buffers without the meta
        // pass without a copy.
        if (!meta || (meta->ppid != ppid_string && meta->ppid != ppid_string_partial)) {
          return GST_PAD_PROBE_OK;
        }
        // Worked out before the next call, which may release the old buffer and with it the memory
        // `meta` points to.
        const guint32 ppid = meta->ppid == ppid_string ? ppid_binary : ppid_binary_partial;
        // This consumes the reference held in the probe info and may return a different buffer.
        // The result must go back into the info, or the pad would push a buffer that has been
        // given away.
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        // Looked up again because a copied buffer has its own metas. If the copy came without one,
        // a new meta is added so that the identifier is not lost.
        if (auto* own = gst_sctp_buffer_get_receive_meta(buffer)) {
          own->ppid = ppid;
        } else {
          gst_sctp_buffer_add_receive_meta(buffer, ppid);
        }
        return GST_PAD_PROBE_OK;
      },
      GST_PAD_PROBE_OK);
}

// A stream's pad of the SCTP decoder, before its first message.
void on_decoder_pad(GstElement*, GstPad* pad, gpointer) {
  guarded("webrtc sctpdec pad-added", [pad] {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // The probe sees buffers only, not events or queries. Its id is not kept, so it stays until
    // the pad goes.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded, nullptr, nullptr);
  });
}

// webrtcbin builds its SCTP decoder when a description with a data-channel section is set.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  guarded("webrtc deep-element-added", [element] {
    GstElementFactory* f = gst_element_get_factory(element);
    // The signal fires for elements at any depth of the pipeline. The factory name tells the kind,
    // where an element's own name may vary; an element made without a factory gives null and is
    // skipped.
    if (!f || std::string_view(GST_OBJECT_NAME(f)) != "sctpdec") return;
    // Connected while the decoder is being added, so the pads it creates later for its streams are
    // seen from the first one on.
    g_signal_connect(element, "pad-added", G_CALLBACK(on_decoder_pad), nullptr);
  });
}

gboolean on_bus(GstBus*, GstMessage* message, gpointer data) {
  guarded("webrtc bus", [&] {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    // The text is copied out before the error is freed on the next line. error_text also takes a
    // null error, with "erreur" as its fallback.
    std::string text = error_text(error, "erreur");
    if (error) g_error_free(error);
    auto c = lock(data);
    if (!c) return;
    // Chromium's pc.close() aborts the association: this is how a departed peer looks.
    logger()->info("connexion WebRTC terminée : {}", core::escape_control(text));
    c->begin_close();
  });
  // Keeps the watch installed after an error too; it ends when its source is destroyed.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The handlers hold weak pointers, so a connected signal does not keep the Core alive. The ids are
// returned for disconnecting the handlers from this same element.
std::vector<gulong> connect_peer(GstElement* webrtc, std::weak_ptr<PeerConnection::Core> pc) {
  const Weak& weak = pc;
  std::vector<gulong> ids;
  ids.push_back(connect(webrtc, "on-negotiation-needed", on_negotiation_needed, weak));
  ids.push_back(connect(webrtc, "on-ice-candidate", on_ice_candidate, weak));
  ids.push_back(connect(webrtc, "notify::signaling-state", on_signaling_state, weak));
  ids.push_back(connect(webrtc, "notify::ice-connection-state", on_ice_connection_state, weak));
  ids.push_back(connect(webrtc, "notify::ice-gathering-state", on_gathering_state, weak));
  ids.push_back(connect(webrtc, "notify::connection-state", on_connection_state, weak));
  ids.push_back(connect(webrtc, "on-data-channel", on_data_channel, weak));
  ids.push_back(connect(webrtc, "pad-added", on_pad_added, weak));
  return ids;
}

// Must be called before a description with a data-channel section is set: the signal reports only
// elements added after the connect. The trampolines behind it use no connection, so there is no
// weak pointer to free.
void watch_decoder(GstElement* pipeline) {
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
}

GSource* watch_bus(GstElement* pipeline, std::weak_ptr<PeerConnection::Core> pc) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  GSource* watch = gst_bus_create_watch(bus);
  // The watch holds its own reference to the bus, so this one can go at once.
  gst_object_unref(bus);
  // Set before the attach, so the source cannot be dispatched without its callback. GLib runs the
  // deleter when the source drops the callback.
  g_source_set_callback(watch, G_SOURCE_FUNC(on_bus), new Weak(std::move(pc)),
                        [](gpointer d) { delete static_cast<Weak*>(d); });
  g_source_attach(watch, loop().context());
  // The context holds a reference of its own after the attach. The one returned is the caller's,
  // who has to destroy the source to stop the watch and then unref it.
  return watch;
}

// As connect_peer, but with WeakChannel copies, which lock_channel casts back to.
std::vector<gulong> connect_channel(GstWebRTCDataChannel* dc,
                                    std::weak_ptr<DataChannel::Core> channel) {
  const WeakChannel& weak = channel;
  std::vector<gulong> ids;
  ids.push_back(connect(dc, "on-message-data", on_message_data, weak));
  ids.push_back(connect(dc, "on-message-string", on_message_string, weak));
  ids.push_back(connect(dc, "on-close", on_channel_close, weak));
  ids.push_back(connect(dc, "on-open", on_channel_open, weak));
  ids.push_back(connect(dc, "on-error", on_channel_error, weak));
  ids.push_back(connect(dc, "on-buffered-amount-low", on_buffered_low, weak));
  return ids;
}

}  // namespace lumora::webrtc::detail

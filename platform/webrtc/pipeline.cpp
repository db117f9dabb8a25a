// The pipeline of one peer connection: its webrtcbin built on the GLib thread from the
// configuration, and its teardown and close.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "webrtc/detail.hpp"

namespace lumora::webrtc {

using namespace detail;

namespace {

// Every IPv4 address of an interface that is up, loopback left out.
std::vector<std::string> ipv4_interfaces() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "turn:host:port" with a user name and credential, as webrtcbin's "turn://user:pass@host:port".
std::optional<std::string> turn_uri(std::string_view url, const IceServer& s) {
  constexpr std::string_view scheme = "turn:";
  if (url.substr(0, scheme.size()) != scheme || s.username.empty()) return std::nullopt;
  auto as_stun = stun_uri("stun:" + std::string(url.substr(scheme.size())));
  if (!as_stun) return std::nullopt;
  auto escape = [](const std::string& t) {
    gchar* e = g_uri_escape_string(t.c_str(), nullptr, FALSE);
    std::string r(e);
    g_free(e);
    return r;
  };
  return "turn://" + escape(s.username) + ":" + escape(s.credential) + "@" +
         as_stun->substr(std::string_view("stun://").size());
}

}  // namespace

void PeerConnection::Core::build(const Config& config) {
  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
    teardown();
    throw Error("webrtcbin unavailable");
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  std::optional<std::string> stun;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (!stun) stun = stun_uri(url);
      if (auto turn = turn_uri(url, server)) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn->c_str(), &ok);
      }
    }
  }
  if (stun) g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);

  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) {
    teardown();
    throw Error("webrtcbin has no ICE agent");
  }
  std::unique_ptr<GstWebRTCICE, Unref> ice_ref(ice);
  g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  std::vector<std::string> addresses;
  guint port = 0;
  for (const auto& ep : config.local) {
    if (!ep.address().is_v4()) continue;
    if (ep.port() != 0) port = ep.port();
    if (ep.address().is_unspecified()) {
      auto all = ipv4_interfaces();
      addresses.insert(addresses.end(), all.begin(), all.end());
    } else {
      addresses.push_back(ep.address().to_string());
    }
  }
  for (const auto& a : addresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
  }
  if (port != 0) {
    g_object_set(ice, "min-rtp-port", port, "max-rtp-port", port, nullptr);
    fixed_port = true;
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // Debian's libnice asks every router for a port mapping (UPnP) unless told not to.
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
  }

  handlers = connect_peer(webrtc, weak_from_this());
  watch_decoder(pipeline);
  bus_watch = watch_bus(pipeline, weak_from_this());

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    teardown();
    throw Error("cannot start the WebRTC pipeline");
  }
}

void PeerConnection::Core::teardown() {
  std::vector<std::shared_ptr<DataChannel::Core>> open;
  {
    std::lock_guard lock(mu);
    for (auto& w : channels) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  // No channel event may be posted once the connection is gone.
  for (auto& c : open) {
    for (auto id : c->handlers) g_signal_handler_disconnect(c->dc, id);
    c->handlers.clear();
  }
  if (webrtc) {
    for (auto id : handlers) g_signal_handler_disconnect(webrtc, id);
    handlers.clear();
  }
  if (bus_watch) {
    g_source_destroy(bus_watch);
    g_source_unref(bus_watch);
    bus_watch = nullptr;
  }
  std::optional<FarewellPlan> farewell;
  if (webrtc && !fixed_port) {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc, "local-description", &d, nullptr);
    if (d) {
      // The farewell is a courtesy: whatever fails in planning it, the pipeline still stops.
      try {
        farewell = farewell_plan(d->sdp);
      } catch (const std::exception& e) {
        logger()->warn("pas de refus des contrôles après la fermeture : {}", core::chain(e));
      }
      gst_webrtc_session_description_free(d);
    }
  }
  GstElement* p = nullptr;
  {
    std::lock_guard lock(mu);
    std::swap(p, pipeline);
    webrtc = nullptr;
  }
  if (p) {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
  if (farewell) start_farewell(std::move(*farewell));
}

void PeerConnection::Core::begin_close() {
  {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
  }
  loop().post([self = shared_from_this()] {
    self->teardown();
    core::glib::to_runtime(self->strand, "webrtc close", [self] { self->finish_close(); });
    {
      std::lock_guard lock(self->mu);
      self->torn_down = true;
    }
    self->torn_down_cv.notify_all();
  });
}

void PeerConnection::Core::wait_torn_down(std::chrono::seconds limit) {
  std::unique_lock lock(mu);
  torn_down_cv.wait_for(lock, limit, [this] { return torn_down; });
}

void PeerConnection::Core::finish_close() {
  std::vector<std::shared_ptr<DataChannel::Core>> open;
  {
    std::lock_guard lock(mu);
    for (auto& w : channels) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
    channels.clear();
  }
  for (auto& c : open) c->end();
  if (handler && last_state != ConnectionState::closed) {
    last_state = ConnectionState::closed;
    core::guarded("webrtc handler",
                  [this] { handler->on_connection_state_change(ConnectionState::closed); });
  }
  handler.reset();
  done.set(true);
}

GstElement* PeerConnection::Core::find_sctpenc() {
  std::lock_guard lock(mu);
  if (sctpenc || closing || !webrtc) return sctpenc;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more && !sctpenc) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && std::string_view(GST_OBJECT_NAME(f)) == "sctpenc") {
          sctpenc = GST_ELEMENT(gst_object_ref(e));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return sctpenc;
}

}  // namespace lumora::webrtc

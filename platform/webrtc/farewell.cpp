// The farewell of a stopped connection: its ICE ports refuse the browser's next
// connectivity check for a few seconds.
#include <algorithm>
#include <array>

#include "webrtc/detail.hpp"
#include "webrtc/stun.hpp"

namespace lumora::webrtc::detail {

namespace {

// Once a connection's pipeline has stopped, its ICE ports answer the browser's next
// connectivity check with a signed refusal for a few seconds: the browser's connection
// then fails at once, where silence would keep it waiting for its checks to time out
// (about 16 s in Chromium). A DTLS close alert sent first would close the browser's channels
// and transports, but not the connection, which stays "connected" until its ICE gives up.
constexpr auto farewell_time = std::chrono::seconds(5);
// libnice may still hold a port for a moment after the pipeline stopped.
constexpr auto farewell_bind_time = std::chrono::seconds(1);
constexpr guint farewell_bind_retry_ms = 20;
// Datagrams read per wake-up, so that a flood cannot hold the GLib thread.
constexpr int farewell_batch = 32;

// Lives on the GLib thread only, and deletes itself when its time is up.
class Farewell {
 public:
  static void start(FarewellPlan plan) {
    auto* f = new Farewell(std::move(plan));
    f->bind_pending();
    f->schedule();
  }

 private:
  explicit Farewell(FarewellPlan plan)
      : plan_(std::move(plan)),
        pending_(plan_.ports),
        end_(std::chrono::steady_clock::now() + farewell_time),
        bind_end_(std::chrono::steady_clock::now() + farewell_bind_time) {}

  ~Farewell() {
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
    }
    for (GSource* s : sources_) {
      g_source_destroy(s);
      g_source_unref(s);
    }
    for (GSocket* s : sockets_) {
      g_socket_close(s, nullptr);
      g_object_unref(s);
    }
  }

  void bind_pending() {
    std::vector<std::pair<std::string, guint16>> left;
    for (auto& [host, port] : pending_) {
      GInetAddress* ip = g_inet_address_new_from_string(host.c_str());
      if (!ip) continue;
      GSocketAddress* at = g_inet_socket_address_new(ip, port);
      GSocket* s = g_socket_new(g_inet_address_get_family(ip), G_SOCKET_TYPE_DATAGRAM,
                                G_SOCKET_PROTOCOL_UDP, nullptr);
      g_object_unref(ip);
      GError* error = nullptr;
      if (s && g_socket_bind(s, at, FALSE, &error)) {
        g_socket_set_blocking(s, FALSE);
        GSource* src = g_socket_create_source(s, G_IO_IN, nullptr);
        g_source_set_callback(src, G_SOURCE_FUNC(&Farewell::on_readable), this, nullptr);
        g_source_attach(src, loop().context());
        sockets_.push_back(s);
        sources_.push_back(src);
      } else {
        // Still libnice's for a moment; any other failure (the port was taken by another
        // program since) leaves that port silent.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
          left.emplace_back(host, port);
        }
        if (s) g_object_unref(s);
      }
      if (error) g_error_free(error);
      g_object_unref(at);
    }
    pending_ = std::move(left);
  }

  // One timer: binding retries while ports are pending, then the end.
  void schedule() {
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
      timer_ = nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool retry = !pending_.empty() && now < bind_end_;
    if (!retry && sockets_.empty()) {
      delete this;
      return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
    guint ms = retry ? farewell_bind_retry_ms : static_cast<guint>(std::max<long long>(left, 0));
    timer_ = g_timeout_source_new(ms);
    g_source_set_callback(timer_, G_SOURCE_FUNC(&Farewell::on_timer), this, nullptr);
    g_source_attach(timer_, loop().context());
  }

  static gboolean on_timer(gpointer data) {
    auto* f = static_cast<Farewell*>(data);
    if (std::chrono::steady_clock::now() >= f->end_) {
      delete f;
      return G_SOURCE_REMOVE;
    }
    // What fails ends the farewell here instead of unwinding through GLib.
    core::guarded(
        "webrtc farewell timer",
        [f] {
          f->bind_pending();
          f->schedule();
        },
        [f](std::string_view, std::exception_ptr) { delete f; });
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(GSocket* socket, GIOCondition, gpointer data) {
    auto* f = static_cast<Farewell*>(data);
    return core::guarded(
        "webrtc farewell", [&] { return f->answer(socket); }, G_SOURCE_CONTINUE);
  }

  // Refuses the checks waiting on `socket`, a batch at a time; nothing else gets an answer.
  gboolean answer(GSocket* socket) {
    std::array<std::uint8_t, 2048> buf{};
    for (int i = 0; i < farewell_batch; ++i) {
      GSocketAddress* from = nullptr;
      gssize n = g_socket_receive_from(socket, &from, reinterpret_cast<gchar*>(buf.data()),
                                       buf.size(), nullptr, nullptr);
      if (n < 0) break;
      std::optional<core::Bytes> reply;
      try {
        reply =
            stun::refusal(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                          plan_.ufrag, plan_.pwd);
      } catch (...) {
        // A packet that cannot be answered gets no answer; `from` is still released.
      }
      if (reply && from) {
        g_socket_send_to(socket, from, reinterpret_cast<const gchar*>(reply->data()), reply->size(),
                         nullptr, nullptr);
      }
      if (from) g_object_unref(from);
    }
    return G_SOURCE_CONTINUE;
  }

  FarewellPlan plan_;
  std::vector<std::pair<std::string, guint16>> pending_;
  std::chrono::steady_clock::time_point end_;
  std::chrono::steady_clock::time_point bind_end_;
  std::vector<GSocket*> sockets_;
  std::vector<GSource*> sources_;
  GSource* timer_ = nullptr;
};
}  // namespace

std::optional<FarewellPlan> farewell_plan(const GstSDPMessage* sdp) {
  FarewellPlan plan;
  auto take = [&plan](const char* key, const char* value) {
    if (!key || !value) return;
    std::string_view k(key);
    if (k == "ice-ufrag" && plan.ufrag.empty()) plan.ufrag = value;
    if (k == "ice-pwd" && plan.pwd.empty()) plan.pwd = value;
    if (k != "candidate") return;
    // "foundation component transport priority address port typ type ..."
    std::vector<std::string> t;
    gchar** parts = g_strsplit(value, " ", 9);
    for (gchar** p = parts; *p; ++p) t.emplace_back(*p);
    g_strfreev(parts);
    if (t.size() < 8 || g_ascii_strcasecmp(t[2].c_str(), "udp") != 0 || t[6] != "typ" ||
        t[7] != "host") {
      return;
    }
    guint64 port = 0;
    if (!g_ascii_string_to_unsigned(t[5].c_str(), 10, 1, 65535, &port, nullptr)) return;
    std::pair<std::string, guint16> ep(t[4], static_cast<guint16>(port));
    if (std::find(plan.ports.begin(), plan.ports.end(), ep) == plan.ports.end()) {
      plan.ports.push_back(std::move(ep));
    }
  };
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
    take(a->key, a->value);
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      take(a->key, a->value);
    }
  }
  if (plan.ufrag.empty() || plan.pwd.empty() || plan.ports.empty()) return std::nullopt;
  return plan;
}

void start_farewell(FarewellPlan plan) {
  Farewell::start(std::move(plan));
}

}  // namespace lumora::webrtc::detail

#include "webrtc/webrtc.hpp"

#define GST_USE_UNSTABLE_API
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "webrtc/stun.hpp"

namespace lumora::webrtc {

using core::Error;
using core::Task;

namespace {

constexpr std::string_view target = "lumora_webrtc";
// What a channel queues for its reader at most; past it, messages are dropped (a served
// channel reads one message and discards the rest).
constexpr std::size_t max_queued = 4 << 20;
// webrtcbin answers its own operations within milliseconds; past this it is stuck.
constexpr auto operation_limit = std::chrono::seconds(10);
constexpr auto close_limit = std::chrono::seconds(10);
// Between two looks at a full channel, in case a low-water event was missed.
constexpr auto send_poll = std::chrono::milliseconds(50);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::get(target);
  return log;
}

// ---- the GLib thread --------------------------------------------------------------------

class Loop {
 public:
  Loop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this] {
      id_ = std::this_thread::get_id();
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    thread_.detach();
  }
  GMainContext* context() const { return ctx_; }
  bool here() const { return std::this_thread::get_id() == id_; }

  void post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(d))();
          } catch (const std::exception& e) {
            logger()->error("tâche GLib : {}", core::chain(e));
          } catch (...) {
            logger()->error("tâche GLib : exception inconnue");
          }
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::atomic<std::thread::id> id_;
};

// Peer connections and data channels alive in the process. Each holds a strand of the runtime
// it was given, and the GLib thread may hold the last reference after its owner let go.
struct Alive {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

Alive& alive() {
  static Alive* a = new Alive();
  return *a;
}

// A base of each core: destroyed after the core's members, strand included.
struct Counted {
  Counted() {
    std::lock_guard lock(alive().mu);
    ++alive().count;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    std::lock_guard lock(alive().mu);
    if (--alive().count == 0) alive().cv.notify_all();
  }
};

// The process's loop: it serves every peer connection and is never torn down.
Loop& loop() {
  static Loop* l = new Loop();
  return *l;
}

// Runs `fn` on the GLib thread and resumes on the caller's executor with its result.
template <class F>
auto on_loop(F fn) -> Task<std::invoke_result_t<F&>> {
  return core::run_on([](std::function<void()> job) { loop().post(std::move(job)); },
                      std::move(fn));
}

std::string error_text(GError* e, std::string_view fallback) {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// Owns one GObject/GstObject reference.
struct Unref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};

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
  return GatheringState::gathering;
}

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

// ---- the farewell of a stopped connection -----------------------------------------------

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

// What the farewell needs from the local description: the ICE credentials and the UDP
// ports of the host candidates.
struct FarewellPlan {
  std::string ufrag;
  std::string pwd;
  std::vector<std::pair<std::string, guint16>> ports;
};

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
    try {
      f->bind_pending();
      f->schedule();
    } catch (...) {
      // Nothing may unwind through GLib: the farewell ends here instead.
      delete f;
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(GSocket* socket, GIOCondition, gpointer data) {
    auto* f = static_cast<Farewell*>(data);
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
                          f->plan_.ufrag, f->plan_.pwd);
      } catch (...) {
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

void start() {
  static std::once_flag once;
  static std::optional<std::string> missing;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    for (const char* f : {"webrtcbin", "nicesrc", "nicesink", "dtlsdec", "dtlsenc", "sctpenc",
                          "sctpdec", "appsrc"}) {
      GstElementFactory* factory = gst_element_factory_find(f);
      if (!factory) {
        missing = f;
        return;
      }
      gst_object_unref(factory);
    }
    // The first dtlsdec makes the process's certificate (half a second of RSA key
    // generation): done now, the first guest does not wait for it.
    loop().post([] {
      GstElement* e = gst_element_factory_make("dtlsdec", nullptr);
      if (e) gst_object_unref(gst_object_ref_sink(e));
    });
  });
  if (missing) throw Error("GStreamer plug-in missing: " + *missing);
}

// ---- data channels ------------------------------------------------------------------------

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
        if (queued_bytes + m->data.size() > max_queued) {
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

DataChannel::Core::~Core() {
  auto* channel = dc;
  auto ids = handlers;
  loop().post([channel, ids] {
    for (auto id : ids) g_signal_handler_disconnect(channel, id);
    gst_object_unref(channel);
  });
}

// ---- peer connections ---------------------------------------------------------------------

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
    asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      if (!self->handler) return;
      try {
        fn(*self->handler);
      } catch (const std::exception& e) {
        logger()->error("gestionnaire WebRTC : {}", core::chain(e));
      }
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
  std::unique_ptr<GstElement, Unref> element() {
    std::lock_guard lock(mu);
    if (closing || !webrtc) throw Error("peer connection closed");
    return std::unique_ptr<GstElement, Unref>(GST_ELEMENT(gst_object_ref(webrtc)));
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
  core::OnceCell<bool> done;
};

namespace {

using Weak = std::weak_ptr<PeerConnection::Core>;
using WeakChannel = std::weak_ptr<DataChannel::Core>;

template <class W>
void drop_weak(gpointer data, GClosure*) {
  delete static_cast<W*>(data);
}

template <class W, class F>
gulong connect(gpointer object, const char* signal, F callback, const W& weak) {
  return g_signal_connect_data(object, signal, G_CALLBACK(callback), new W(weak), drop_weak<W>,
                               GConnectFlags(0));
}

// Each trampoline catches everything: nothing may unwind through GStreamer's frames.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger()->error("signal {} : {}", what, core::chain(e));
  } catch (...) {
    logger()->error("signal {} : exception inconnue", what);
  }
}

std::shared_ptr<PeerConnection::Core> lock(gpointer data) {
  return static_cast<Weak*>(data)->lock();
}

void on_negotiation_needed(GstElement*, gpointer data) {
  guarded("on-negotiation-needed", [&] {
    if (auto c = lock(data)) c->deliver([](EventHandler& h) { h.on_negotiation_needed(); });
  });
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  guarded("on-ice-candidate", [&] {
    auto c = lock(data);
    if (!c) return;
    std::string text = candidate ? candidate : "";
    c->deliver([text](EventHandler& h) { h.on_ice_candidate(text); });
  });
}

void on_signaling_state(GObject*, GParamSpec*, gpointer data) {
  guarded("signaling-state", [&] {
    if (auto c = lock(data)) c->deliver([](EventHandler& h) { h.on_signaling_state_change(); });
  });
}

void on_ice_connection_state(GObject*, GParamSpec*, gpointer data) {
  guarded("ice-connection-state", [&] {
    if (auto c = lock(data)) {
      c->deliver([](EventHandler& h) { h.on_ice_connection_state_change(); });
    }
  });
}

void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
  guarded("ice-gathering-state", [&] {
    auto c = lock(data);
    if (!c) return;
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(object, "ice-gathering-state", &s, nullptr);
    auto state = from_gst(s);
    c->deliver([state](EventHandler& h) { h.on_ice_gathering_state_change(state); });
  });
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  guarded("connection-state", [&] {
    auto c = lock(data);
    if (!c) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(object, "connection-state", &s, nullptr);
    c->state_changed(from_gst(s));
  });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  guarded("on-data-channel", [&] {
    if (auto c = lock(data)) c->add_channel(channel);
  });
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  guarded("pad-added", [&] {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (auto c = lock(data)) c->deliver([](EventHandler& h) { h.on_track(); });
  });
}

std::shared_ptr<DataChannel::Core> lock_channel(gpointer data) {
  return static_cast<WeakChannel*>(data)->lock();
}

void post_event(const std::shared_ptr<DataChannel::Core>& c, DataChannel::Event e) {
  asio::post(c->strand, [c, e = std::move(e)]() mutable { c->push(std::move(e)); });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  guarded("on-message-data", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    gsize size = 0;
    const auto* p =
        static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    DataChannel::Message m;
    if (p) m.data.assign(p, p + size);
    post_event(c, std::move(m));
  });
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  guarded("on-message-string", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    DataChannel::Message m;
    m.text = true;
    if (text) m.data.assign(text, text + std::strlen(text));
    post_event(c, std::move(m));
  });
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  guarded("on-close", [&] {
    if (auto c = lock_channel(data)) post_event(c, DataChannel::Closed{});
  });
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  guarded("on-open", [&] {
    if (auto c = lock_channel(data)) post_event(c, DataChannel::Other{});
  });
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  guarded("on-error", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    logger()->info("canal de données {} : {}", c->id,
                   core::escape_control(error_text(error, "erreur")));
    post_event(c, DataChannel::Other{});
  });
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  guarded("on-buffered-amount-low", [&] {
    auto c = lock_channel(data);
    if (!c) return;
    asio::post(c->strand, [c] { c->low.notify_one(); });
  });
}

gboolean on_bus(GstBus*, GstMessage* message, gpointer data) {
  guarded("bus", [&] {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error_text(error, "erreur");
    if (error) g_error_free(error);
    auto c = lock(data);
    if (!c) return;
    // Chromium's pc.close() aborts the association: this is how a departed peer looks.
    logger()->info("connexion WebRTC terminée : {}", core::escape_control(text));
    c->begin_close();
  });
  return G_SOURCE_CONTINUE;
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

  Weak weak = weak_from_this();
  handlers.push_back(connect(webrtc, "on-negotiation-needed", on_negotiation_needed, weak));
  handlers.push_back(connect(webrtc, "on-ice-candidate", on_ice_candidate, weak));
  handlers.push_back(connect(webrtc, "notify::signaling-state", on_signaling_state, weak));
  handlers.push_back(
      connect(webrtc, "notify::ice-connection-state", on_ice_connection_state, weak));
  handlers.push_back(connect(webrtc, "notify::ice-gathering-state", on_gathering_state, weak));
  handlers.push_back(connect(webrtc, "notify::connection-state", on_connection_state, weak));
  handlers.push_back(connect(webrtc, "on-data-channel", on_data_channel, weak));
  handlers.push_back(connect(webrtc, "pad-added", on_pad_added, weak));

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  bus_watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(bus_watch, G_SOURCE_FUNC(on_bus), new Weak(weak),
                        [](gpointer d) { delete static_cast<Weak*>(d); });
  g_source_attach(bus_watch, loop().context());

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
  if (farewell) Farewell::start(std::move(*farewell));
}

void PeerConnection::Core::begin_close() {
  {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
  }
  loop().post([self = shared_from_this()] {
    self->teardown();
    asio::post(self->strand, [self] { self->finish_close(); });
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
    try {
      handler->on_connection_state_change(ConnectionState::closed);
    } catch (const std::exception& e) {
      logger()->error("gestionnaire WebRTC : {}", core::chain(e));
    }
  }
  handler.reset();
  done.set(true);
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
  WeakChannel weak = c;
  c->handlers.push_back(connect(channel, "on-message-data", on_message_data, weak));
  c->handlers.push_back(connect(channel, "on-message-string", on_message_string, weak));
  c->handlers.push_back(connect(channel, "on-close", on_channel_close, weak));
  c->handlers.push_back(connect(channel, "on-open", on_channel_open, weak));
  c->handlers.push_back(connect(channel, "on-error", on_channel_error, weak));
  c->handlers.push_back(connect(channel, "on-buffered-amount-low", on_buffered_low, weak));
  bool gone;
  {
    std::lock_guard lock(mu);
    gone = closing;
    if (!gone) {
      channels.erase(std::remove_if(channels.begin(), channels.end(),
                                    [](const WeakChannel& w) { return w.expired(); }),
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

namespace {

// A promise whose reply is awaited on the runtime: its change function only posts, and
// the reply is read there once it is no longer pending.
class Promise {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Promise(asio::any_io_executor ex) : ch_(std::make_shared<Channel>(ex, 1)) {
    p_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
          static_cast<std::shared_ptr<Channel>*>(d)->get()->try_send(boost::system::error_code{});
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
  if (!loop().here()) core_->wait_torn_down(close_limit);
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
  co_await c->done.wait();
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

bool wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(alive().mu);
  return alive().cv.wait_for(lock, limit, [] { return alive().count == 0; });
}

}  // namespace lumora::webrtc

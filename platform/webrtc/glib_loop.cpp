// The GLib thread that every pipeline runs on, the count of live cores, and the loading of
// GStreamer.
#include "webrtc/detail.hpp"

#include <optional>

namespace lumora::webrtc {

namespace detail {

namespace {

struct Alive {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

// Peer connections and data channels alive in the process. Each holds a strand of the runtime
// it was given, and the GLib thread may hold the last reference after its owner let go.
Alive& alive() {
  static Alive* a = new Alive();
  return *a;
}

}  // namespace

Loop::Loop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  std::thread([this] {
    id_ = std::this_thread::get_id();
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  }).detach();
}

void Loop::post(std::function<void()> fn) {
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

Loop& loop() {
  static Loop* l = new Loop();
  return *l;
}

Counted::Counted() {
  std::lock_guard lock(alive().mu);
  ++alive().count;
}

Counted::~Counted() {
  std::lock_guard lock(alive().mu);
  if (--alive().count == 0) alive().cv.notify_all();
}

}  // namespace detail

using namespace detail;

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

bool wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(alive().mu);
  return alive().cv.wait_for(lock, limit, [] { return alive().count == 0; });
}

}  // namespace lumora::webrtc

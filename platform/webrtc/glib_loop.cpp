// The GLib thread that every pipeline runs on, the count of live cores, and the loading of
// GStreamer.
#include "webrtc/detail.hpp"

#include <optional>

#include "webrtc/test_hooks.hpp"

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

// Named, so that `top -H` tells it from GStreamer's own threads.
Loop::Loop() : ctx_(core::glib::start_thread("lumora-glib")) {}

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

void testing::hold_loop(std::chrono::milliseconds time) {
  loop().post([time] { std::this_thread::sleep_for(time); });
}

}  // namespace lumora::webrtc

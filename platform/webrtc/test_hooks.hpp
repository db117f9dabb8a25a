// What tests may do to the layer that no caller can: stall its GLib thread, as a pipeline
// that does not stop would.
#pragma once

#include <chrono>

namespace lumora::webrtc::testing {

// Keeps the GLib thread busy for `time` from now; returns at once.
void hold_loop(std::chrono::milliseconds time);

}  // namespace lumora::webrtc::testing

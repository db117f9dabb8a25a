// Hooks for the layer's own tests: faults that cannot be provoked from outside, and counts
// that show what the endpoint still holds. Never used by the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumora::p2p::test_hooks {

// The next ngtcp2 callback of this name (e.g. "recv_stream_data") throws before it runs.
void fail_next_callback(std::string_view callback);
// Connection cores alive in the process, whatever their state.
std::size_t live_connections();
// TLS sessions the connections hold (only while their handshakes are under way).
std::size_t live_tls_sessions();

}  // namespace lumora::p2p::test_hooks

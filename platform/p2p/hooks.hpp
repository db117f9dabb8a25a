// The layer's side of test_hooks.hpp.
#pragma once

namespace lumora::p2p::detail {

// Throws when a test asked this callback to fail.
void maybe_fail_callback(const char* callback);
void count_connection(int delta);
void count_tls_session(int delta);

}  // namespace lumora::p2p::detail

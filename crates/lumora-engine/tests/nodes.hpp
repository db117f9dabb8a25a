// Loopback nodes for the engine's network tests: endpoints on 127.0.0.1 (optionally through
// a relay), and running a task to its end from a test body.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/key.hpp"
#include "p2p/tls.hpp"
#include "quic_support.hpp"

namespace lumora::testing {

// Running a task from a test body, and binding an endpoint, as the QUIC tests do.
using p2p::testing::bind;
using p2p::testing::run;

// The error chain of what `task` throws, or nullopt when it succeeds.
template <class T>
std::optional<std::string> run_error(asio::any_io_executor ex, core::Task<T> task) {
  try {
    run(ex, std::move(task));
    return std::nullopt;
  } catch (const std::exception& e) {
    return core::chain(e);
  }
}

// An endpoint builder bound to loopback only, with `relays` as its relay map (trusted
// through `trust`).
inline p2p::Builder loopback_builder(std::vector<p2p::RelayUrl> relays = {},
                                     p2p::TlsTrust trust = {}) {
  p2p::Builder b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  b.relays(std::move(relays));
  b.trust(std::move(trust));
  return b;
}

// Waits until `cond` holds, at most `limit`; true when it did.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumora::testing

// Helpers for tests and benchmarks that need a real relay: a self-signed certificate made
// on the spot and an in-process server on 127.0.0.1 that clients trust through TlsTrust.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/testing.hpp"
#include "p2p/key.hpp"
#include "p2p/tls.hpp"
#include "server.hpp"

namespace lumora::relay::testing {

// The test certificates of the HTTPS layer: P-256, valid for a day for the names given.
using http::testing::Certificate;
using http::testing::self_signed;

struct TestRelay {
  std::shared_ptr<Server> server;
  Certificate certificate;
  p2p::RelayUrl url;    // https://HOST:PORT
  p2p::TlsTrust trust;  // trusts exactly this relay's certificate besides the system's

  // Listens on `host` (an IP address) with a fresh port and a certificate for it;
  // `options` keeps its limits and time-outs, its address and certificate are replaced.
  // The listening socket opens on the calling thread, in that thread's network namespace.
  static TestRelay start(asio::any_io_executor ex, ServerOptions options = {},
                         const std::string& host = "127.0.0.1");
};

}  // namespace lumora::relay::testing

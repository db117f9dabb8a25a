// The relay server: HTTPS on one port, WebSocket upgrade on "/relay", datagrams forwarded
// by node id between connections that proved their id. The protocol lives in Hub; this is
// the socket layer around it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/task.hpp"
#include "hub.hpp"

namespace lumora::relay {

struct ServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;
  Limits limits;
  // TLS, HTTP and WebSocket handshakes together.
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the WebSocket upgrade to a valid proof.
  std::chrono::milliseconds auth_timeout{10'000};
  // Silence after which a connection is dropped; the server pings it half-way.
  std::chrono::milliseconds idle_timeout{60'000};
};

class Server {
 public:
  // Binds and listens at once; throws core::Error when the address or the certificate
  // cannot be used.
  static std::shared_ptr<Server> start(asio::any_io_executor ex, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  // "https://HOST:PORT" of the listening socket.
  std::string url() const;
  Stats stats() const;
  // Stops accepting and drops every connection.
  void close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumora::relay

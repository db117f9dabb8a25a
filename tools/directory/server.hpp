// The directory's HTTPS server: TLS on one port, HTTP/1.1 with keep-alive, JSON requests
// handed to the Service on the blocking pool, with limits on header and body size and on
// requests per caller address.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/task.hpp"
#include "service.hpp"

namespace lumora::directory {

struct ServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;
  // The name clients reach the service by, as their directory address gives it
  // ("annuaire.example.net", with ":PORT" when not 443): requests signed for another name
  // are refused. Empty: the listening address, "HOST:PORT".
  std::string host;
  std::size_t max_body = 64 * 1024;
  std::chrono::milliseconds handshake_timeout{10'000};
  // Silence after which a kept-alive connection is dropped.
  std::chrono::milliseconds idle_timeout{30'000};
};

class Server {
 public:
  // Binds and listens at once; throws core::Error when the address or the certificate
  // cannot be used.
  static std::shared_ptr<Server> start(asio::any_io_executor ex, ServerOptions options,
                                       std::shared_ptr<Service> service);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  // "https://HOST:PORT" of the listening socket.
  std::string url() const;
  // Stops accepting and drops every connection.
  void close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumora::directory

// Hands each incoming connection to the protocol handler registered for its ALPN.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/task.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"

namespace lumora::p2p {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Runs once per incoming connection of the handler's protocol, for as long as the
  // handler serves it. What it throws is logged; the router goes on.
  virtual core::Task<void> accept(std::shared_ptr<Connection> conn) = 0;
  // Called once by Router::shutdown after the endpoint closed and every accept returned.
  virtual core::Task<void> shutdown() { co_return; }
};

class Router {
 public:
  class Builder {
   public:
    explicit Builder(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Sets the endpoint's protocols to the registered ones and starts accepting.
    std::shared_ptr<Router> spawn();

   private:
    std::shared_ptr<Endpoint> endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  };

  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const std::shared_ptr<Endpoint>& endpoint() const;
  // Closes the endpoint and every connection, waits until every handler's accept has
  // returned, then shuts the handlers down. Calling it again waits for the first call.
  core::Task<void> shutdown();
  bool is_shutdown() const;

  struct State;

 private:
  explicit Router(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumora::p2p

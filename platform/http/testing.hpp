// For tests that need an HTTPS peer: a self-signed certificate made on the spot, and a
// server on 127.0.0.1 that answers each request from a script (status, body, a delay, a
// connection cut in the middle of the body) and records what it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::http::testing {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 certificate, its own anchor, valid for a day for `names` (DNS names or IPs).
Certificate self_signed(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;                                          // the raw bytes

  // The first value of `name` (lower case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct Script {
  std::uint16_t status = 200;
  std::string body;
  // Wait before the status line is sent.
  std::chrono::milliseconds delay{0};
  // Send only this many bytes of the body (the length header still announces all of it),
  // wait `stall`, then drop the connection without a TLS close.
  std::optional<std::size_t> cut_after;
  std::chrono::milliseconds stall{0};

  static Script reply(std::uint16_t status, std::string body = {}) {
    Script s;
    s.status = status;
    s.body = std::move(body);
    return s;
  }
  Script& delayed(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Script& cut(std::size_t bytes, std::chrono::milliseconds then_wait = {}) {
    cut_after = bytes;
    stall = then_wait;
    return *this;
  }
};

class ScriptedServer {
 public:
  using Answer = std::function<Script(const Received&)>;

  explicit ScriptedServer(Answer answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "https://127.0.0.1:PORT"
  std::string url() const;
  const Certificate& certificate() const;
  void set_answer(Answer answer);
  std::vector<Received> received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumora::http::testing

// The socket side the HTTPS servers share: a TLS context from PEM texts, a listening socket
// with its accept loop, the sessions a server keeps so that closing it drops them all, and
// the front that joins the two: the one server start of every server program.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"

namespace lumora::serve {

// A TLS 1.2+ server context with `cert_pem` (the chain, leaf first) and `key_pem`; throws
// core::Error "invalid WHAT certificate: ..." or "invalid WHAT private key: ...".
asio::ssl::context tls_context(const std::string& cert_pem, const std::string& key_pem,
                               std::string_view what);

// A listening TCP socket. Bound and listening once constructed.
class Listener {
 public:
  // Throws core::Error "cannot listen on HOST:PORT: reason". `target` names the logger of
  // failed accepts and the accept task.
  Listener(asio::any_io_executor ex, const asio::ip::tcp::endpoint& at, std::string target);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }
  // "https://HOST:PORT", an IPv6 host in brackets.
  std::string url() const;

  // Accepts until closed, each socket on a strand of its own, handed to `take`; returns
  // when `take` returns false or the listener is closed. A failed accept is logged and
  // retried after a pause, so that running out of descriptors is no busy loop.
  core::Task<void> accept(std::function<bool(asio::ip::tcp::socket)> take);
  // Stops the accept loop; from any thread.
  void close();

 private:
  // Shared with the accept loop and a pending close, which may outlive the listener.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  asio::ip::tcp::endpoint local_;
  std::string target_;
};

// The sessions of a server, by key, held weakly: a session ends on its own, and closing
// the server reaches those still open.
template <class Session>
class Sessions {
 public:
  // The session's key, or 0 once closed.
  std::uint64_t add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    auto key = next_key_++;
    sessions_[key] = s;
    return key;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    sessions_.erase(key);
  }
  // Refuses sessions from now on; the ones still open, or nullopt when already closed.
  std::optional<std::vector<std::shared_ptr<Session>>> close() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    std::vector<std::shared_ptr<Session>> open;
    for (auto& [key, weak] : sessions_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    return open;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_key_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
};

// A server's listening side: the listener, the sessions it made, and the accept loop that
// makes them. `Session` is made from its socket and offers executor(), run(key) (a task that
// removes its key from `sessions` when it ends) and shutdown() (from any thread).
template <class Session>
class Front {
 public:
  // Binds and listens; throws as Listener does. `target` names the logger of its tasks.
  Front(asio::any_io_executor ex, const asio::ip::tcp::endpoint& at, std::string target)
      : listener(ex, at, target), target_(std::move(target)) {}

  Listener listener;
  Sessions<Session> sessions;

  // Starts the accept loop on `ex`: each socket becomes `make(socket)`, is kept among the
  // sessions and runs on its own strand. `self` (the front, or its owner's alias of it)
  // keeps the front alive while the loop runs.
  template <class Make>
  static void start(asio::any_io_executor ex, std::shared_ptr<Front> self, Make make) {
    auto loop = [](std::shared_ptr<Front> f, Make make) -> core::Task<void> {
      co_await f->listener.accept([&f, &make](asio::ip::tcp::socket socket) {
        std::shared_ptr<Session> s = make(std::move(socket));
        auto key = f->sessions.add(s);
        if (key == 0) return false;
        core::spawn(s->executor(), s->run(key), f->target_, "session");
        return true;
      });
    };
    const auto target = self->target_;
    core::spawn(ex, loop(std::move(self), std::move(make)), target, "accept");
  }

  // Stops accepting and drops every session; false when it was closed already.
  bool close() {
    auto open = sessions.close();
    if (!open) return false;
    listener.close();
    for (auto& s : *open) s->shutdown();
    return true;
  }

 private:
  std::string target_;
};

}  // namespace lumora::serve

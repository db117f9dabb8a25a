#include "p2p/router.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>

#include "core/log.hpp"
#include "p2p/constants.hpp"

namespace lumora::p2p {

struct Router::State : std::enable_shared_from_this<Router::State> {
  std::shared_ptr<Endpoint> endpoint;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  std::mutex mu;
  std::size_t running = 0;  // accept loop and handler tasks
  bool shut = false;
  bool handlers_shut = false;
  std::vector<
      std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>>
      idle_waiters;

  void begin() {
    std::lock_guard lock(mu);
    ++running;
  }
  void end() {
    std::vector<
        std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>>
        w;
    {
      std::lock_guard lock(mu);
      // Waiters are taken out under the lock and signalled after it is released, so a woken
      // shutdown() does not find mu held by this call.
      if (--running == 0) w.swap(idle_waiters);
    }
    for (auto& ch : w) ch->try_send(boost::system::error_code{});
  }
};

namespace {

auto& log() {
  static auto l = core::log::get("lumora_p2p");
  return l;
}

// Counts a task as running for as long as it lives, also when it throws.
struct Running {
  std::shared_ptr<Router::State> state;
  explicit Running(std::shared_ptr<Router::State> s) : state(std::move(s)) { state->begin(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { state->end(); }
};

core::Task<void> serve(std::shared_ptr<Running> /*guard: counts this task*/,
                       std::shared_ptr<ProtocolHandler> handler, std::shared_ptr<Connection> conn) {
  try {
    co_await handler->accept(std::move(conn));
  } catch (const std::exception& e) {
    log()->warn("gestionnaire de protocole : {}", core::chain(e));
  }
}

core::Task<void> accept_loop(std::shared_ptr<Running> guard) {
  auto state = guard->state;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Connection> conn;
    try {
      conn = co_await state->endpoint->accept();
    } catch (const std::exception& e) {
      log()->warn("acceptation : {}", core::chain(e));
    }
    // A null connection ends the loop, and so does an accept() that threw, as it leaves conn null.
    if (!conn) break;
    auto it = state->handlers.find(conn->alpn());
    if (it == state->handlers.end()) {
      // The handshake only admits registered protocols; this is a protocol set late.
      conn->close(close_code::normal, close_reason::unknown_protocol);
      continue;
    }
    // The guard is made while the loop still holds its own, so running cannot touch zero between
    // accepting a connection and starting its handler.
    auto task = serve(std::make_shared<Running>(state), it->second, std::move(conn));
    core::spawn(ex, std::move(task), "lumora_p2p", "protocol handler " + it->first);
  }
}

}  // namespace

Router::Builder& Router::Builder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> h) {
  // Registering an ALPN again replaces its earlier handler.
  handlers_[std::move(alpn)] = std::move(h);
  return *this;
}

std::shared_ptr<Router> Router::Builder::spawn() {
  auto state = std::make_shared<State>();
  state->endpoint = endpoint_;
  state->handlers = handlers_;
  std::vector<std::string> alpns;
  for (const auto& [alpn, h] : handlers_) alpns.push_back(alpn);
  endpoint_->set_alpns(std::move(alpns));
  auto task = accept_loop(std::make_shared<Running>(state));
  core::spawn(endpoint_->executor(), std::move(task), "lumora_p2p", "router accept loop");
  return std::shared_ptr<Router>(new Router(state));
}

Router::~Router() {
  // A router dropped without shutdown still closes its endpoint.
  state_->endpoint->close();
}

const std::shared_ptr<Endpoint>& Router::endpoint() const {
  return state_->endpoint;
}

bool Router::is_shutdown() const {
  std::lock_guard lock(state_->mu);
  return state_->shut;
}

// Must not be awaited from a handler's accept(): that task is itself counted, so the wait would
// not end. The local copy of state_ keeps State alive should the Router go away meanwhile.
core::Task<void> Router::shutdown() {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    state->shut = true;
  }
  state->endpoint->close();
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(state->mu);
    // The test and the registration share one lock, or the last end() could slip in between and
    // leave the waiter unsignalled. The channel's capacity of 1 holds a signal sent before
    // async_receive() starts.
    if (state->running > 0) {
      ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
      state->idle_waiters.push_back(ch);
    }
  }
  if (ch) co_await ch->async_receive(asio::use_awaitable);
  bool first = false;
  {
    std::lock_guard lock(state->mu);
    // Of several callers, only the first to get here runs the handlers' shutdown().
    first = !state->handlers_shut;
    state->handlers_shut = true;
  }
  if (first) {
    for (auto& [alpn, h] : state->handlers) {
      try {
        co_await h->shutdown();
      } catch (const std::exception& e) {
        log()->warn("arrêt du gestionnaire {} : {}", alpn, core::chain(e));
      }
    }
  }
}

}  // namespace lumora::p2p

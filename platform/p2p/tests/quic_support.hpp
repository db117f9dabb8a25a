// Helpers for the QUIC tests: a runtime, loopback endpoints, a way to run a task to its
// end from a test body, and a request/answer exchange over streams.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

namespace lumora::p2p::testing {

inline constexpr const char* test_alpn = "lumora/test/0";

// Runs `task` on `ex` and waits for it (at most `limit`), rethrowing what it throws. A task
// that hangs aborts the test binary rather than leaving it stuck. The tests of higher layers
// use it too.
template <class T>
T run(asio::any_io_executor ex, core::Task<T> task,
      std::chrono::seconds limit = std::chrono::seconds(120)) {
  try {
    return core::block_on(ex, std::move(task), limit);
  } catch (const core::Error& e) {
    if (std::string_view(e.what()) != "task did not finish in time") throw;
    // The task still uses the test's objects: stopping here beats a crash or a hang.
    ADD_FAILURE() << e.what();
    std::abort();
  }
}

inline Builder loopback_builder() {
  Builder b = Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  b.alpns({test_alpn});
  return b;
}

inline std::shared_ptr<Endpoint> bind(asio::any_io_executor ex, const Builder& b) {
  return run(ex, b.bind(ex));
}

// The address of `ep` by its IPv4 socket only.
inline Addr direct_addr(const Endpoint& ep) {
  Addr a;
  a.node = ep.node_id();
  for (const auto& l : ep.local_endpoints()) {
    if (l.address().is_v4()) a.direct.push_back(l);
  }
  return a;
}

// Closes endpoints and waits until they have let go of their connections, before the
// runtime stops: waiting operations hold their connections, and a stopped runtime would
// never fail them.
class Endpoints {
 public:
  explicit Endpoints(asio::any_io_executor ex) : ex_(ex) {}
  ~Endpoints() { close_all(); }
  std::shared_ptr<Endpoint> bind(const Builder& b) {
    auto ep = testing::bind(ex_, b);
    eps_.push_back(ep);
    return ep;
  }
  void close_all() {
    for (auto& ep : eps_) {
      ep->close();
      run(ex_, ep->closed());
    }
    eps_.clear();
    // Let the failed operations finish their tasks.
    run(ex_, core::sleep(std::chrono::milliseconds(50)));
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Endpoint>> eps_;
};

// A test with a runtime of four threads and the endpoints it binds, closed before the
// runtime stops.
class EndpointsTest : public ::testing::Test {
 protected:
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  Endpoints endpoints{ex};

  void TearDown() override { endpoints.close_all(); }
  std::shared_ptr<Endpoint> make(Builder b = loopback_builder()) { return endpoints.bind(b); }
};

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text(const core::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Large enough for the biggest request a test sends.
inline constexpr std::size_t max_request = 4 << 20;

// Answers one stream with "re:" + its request; a stream that fails while being answered
// is a test failure, since every test expects its questions answered.
inline core::Task<void> answer_one(BiStream s) {
  try {
    auto request = co_await s.recv->read_to_end(max_request);
    std::string answer = "re:" + text(request);
    co_await s.send->write(bytes(answer));
    co_await s.send->finish();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "answering: " << e.what();
  }
}

// The answering side of the exchange: each stream the peer opens is answered, in turn, or
// with `each_apart`, in a task of its own on that executor, so that streams held open do
// not hold back the others. Returns when the connection ends.
inline core::Task<void> answer_all(std::shared_ptr<Connection> conn,
                                   std::optional<asio::any_io_executor> each_apart = {}) {
  // A peer answered in everything is one let in.
  conn->admit();
  for (;;) {
    BiStream s;
    try {
      s = co_await conn->accept_bi();
    } catch (const std::exception&) {
      co_return;
    }
    if (each_apart) {
      core::spawn(*each_apart, answer_one(std::move(s)), "p2p_testing", "answer_one");
    } else {
      co_await answer_one(std::move(s));
    }
  }
}

// Sends `request` on a new stream and returns the answer.
inline core::Task<std::string> ask(std::shared_ptr<Connection> conn, std::string request) {
  auto s = co_await conn->open_bi();
  co_await s.send->write(bytes(request));
  co_await s.send->finish();
  auto answer = co_await s.recv->read_to_end(max_request);
  co_return text(answer);
}

}  // namespace lumora::p2p::testing

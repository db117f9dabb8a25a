// Stopping one half of a stream must not touch the other half of the same stream.
#include <gtest/gtest.h>

#include "core/io.hpp"
#include "quic_support.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

class StreamStop : public EndpointsTest {};

// A responder that has read what it needs and drops its receive half before the end must
// still be able to answer on the send half: our own stop is not the peer's STOP_SENDING.
TEST_F(StreamStop, LocalStopLeavesTheSendHalfUsable) {
  auto server = endpoints.bind(loopback_builder());
  auto client = endpoints.bind(loopback_builder());
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    auto s = co_await out->open_bi();
    auto request = text("request, and more that nobody reads");
    co_await s.send->write(request);  // no finish: the responder stops reading early
    auto peer = co_await in->accept_bi();
    std::uint8_t head[7];
    co_await core::read_exact(*peer.recv, head);
    peer.recv->stop(0);
    peer.recv.reset();
    co_await core::sleep(200ms);  // let the stop reach the wire before answering
    auto answer = text("answer");
    co_await peer.send->write(answer);
    co_await peer.send->finish();
    auto got = co_await core::read_to_end(*s.recv, 1024);
    EXPECT_EQ(got, answer);
  };
  run(ex, task());
}

// A peer that stops reading fails our writer with a stop, instead of leaving it waiting.
TEST_F(StreamStop, PeerStopFailsTheWriter) {
  auto server = endpoints.bind(loopback_builder());
  auto client = endpoints.bind(loopback_builder());
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    auto s = co_await out->open_bi();
    auto first = text("x");
    co_await s.send->write(first);
    auto peer = co_await in->accept_bi();
    std::uint8_t b[1];
    co_await peer.recv->read_some(b);
    peer.recv->stop(5);
    std::vector<std::uint8_t> chunk(64 * 1024, 1);
    bool stopped = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    try {
      while (std::chrono::steady_clock::now() < deadline) co_await s.send->write(chunk);
    } catch (const StreamError& e) {
      stopped = e.kind() == StreamError::Kind::stopped;
    }
    EXPECT_TRUE(stopped) << "the writer must learn that the peer stopped reading";
  };
  run(ex, task());
}

}  // namespace
}  // namespace lumora::p2p

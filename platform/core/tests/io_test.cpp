/*
 * Connects two pipe ends in memory and drives them as coroutines on a single-threaded io_context.
 * What one end writes the other reads in order, until finish makes the reader see the end of the
 * stream. A reset, a dropped end or a stop reaches the other side as an exception, and the read
 * helpers turn a stream of the wrong length into one.
 */
#include "core/io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/task.hpp"

using namespace lumora;
using namespace lumora::core;

namespace {

// The completion handler keeps the exception and it is rethrown once the loop has run out of work.
// Without that, a throw in a test's coroutine would go unnoticed and the test would pass.
template <class F>
void run(F make) {
  asio::io_context ctx;
  std::exception_ptr err;
  asio::co_spawn(ctx, make(ctx.get_executor()), [&](std::exception_ptr e) { err = e; });
  ctx.run();
  if (err) std::rethrow_exception(err);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The cast wraps at 256: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

}  // namespace

TEST(Pipe, TransfersInOrderWithBoundedBuffer) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = duplex(ex, 4096);
    auto data = pattern(1 << 20);
    std::size_t max_buffered = 0;
    auto writer = [](std::shared_ptr<PipeEnd> w, Bytes d) -> Task<void> {
      co_await w->write(d);
      co_await w->finish();
    };
    // The writer needs a coroutine of its own: 1 MiB does not fit a 4096-byte pipe, so the write
    // can only end while the loop below keeps reading.
    core::spawn(ex, writer(a, data), "core_io_test", "writer");
    Bytes got;
    std::uint8_t buf[1000];
    for (;;) {
      auto n = co_await b->read_some(buf);
      // A read of 0 bytes is taken as the end of the stream, which the writer's finish brings
      // about.
      if (n == 0) break;
      max_buffered = std::max(max_buffered, n);
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, data);
    EXPECT_LE(max_buffered, 1000u);
  });
}

TEST(Pipe, ResetAndDropAreSeenByReader) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = duplex(ex);
    std::uint8_t one = 1;
    co_await a->write(std::span(&one, 1));
    a->reset(1);
    std::uint8_t buf[4];
    bool threw = false;
    try {
      co_await b->read_some(buf);
    } catch (const Error& e) {
      threw = std::string(e.what()).find("code 1") != std::string::npos;
    }
    EXPECT_TRUE(threw) << "a reset discards buffered data and carries its code";

    auto [c, d] = duplex(ex);
    // This is the shared_ptr's reset, which lets go of the end, not the pipe's own reset(code)
    // used above.
    c.reset();  // dropped without finish
    threw = false;
    try {
      co_await d->read_some(buf);
    } catch (const Error&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << "an end dropped unfinished resets its send side";
  });
}

TEST(Pipe, ReadHelpers) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = duplex(ex);
    auto data = pattern(10);
    co_await a->write(data);
    co_await a->finish();
    std::uint8_t four[4];
    co_await read_exact(*b, four);
    EXPECT_EQ(four[1], 7);
    // Ten bytes less the four already read leave six, which is exactly the limit and still
    // accepted. Further down, ten bytes against a limit of 9 fail.
    auto rest = co_await read_to_end(*b, 6);
    EXPECT_EQ(rest.size(), 6u);

    auto [c, d] = duplex(ex);
    co_await c->write(data);
    co_await c->finish();
    bool too_long = false;
    try {
      co_await read_to_end(*d, 9);
    } catch (const Error& e) {
      too_long = std::string(e.what()) == "stream too long";
    }
    EXPECT_TRUE(too_long);

    auto [e, f] = duplex(ex);
    co_await e->write(std::span(data).first(2));
    co_await e->finish();
    bool short_read = false;
    try {
      co_await read_exact(*f, four);
    } catch (const Error& err) {
      short_read = std::string(err.what()) == "unexpected end of stream";
    }
    EXPECT_TRUE(short_read);
  });
}

TEST(Pipe, StopFailsTheWriter) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = duplex(ex, 16);
    b->stop(7);
    bool threw = false;
    try {
      // The stop came first, so the write must fail instead of waiting for room, and its error
      // must carry the code given to stop.
      co_await a->write(pattern(100));
    } catch (const Error& e) {
      threw = std::string(e.what()).find("code 7") != std::string::npos;
    }
    EXPECT_TRUE(threw);
  });
}

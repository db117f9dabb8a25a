/*
 * Checks how messages are framed on a stream: a four-byte big-endian length, then the encoded
 * body. Each test builds an in-memory pipe with core::duplex, puts a message or hand-made bytes in
 * at one end and reads at the other, comparing the result or the full error text. The coroutines
 * run inside run(), which gives every call its own io_context. Writers that must overlap with the
 * reader are spawned as separate tasks.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/io.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "frame.hpp"

using namespace lumora;
using namespace lumora::proto;

namespace {

template <class F>
void run(F make) {
  // `make` is a by-value parameter and so outlives ctx.run(). A lambda coroutine reaches its
  // captures through the closure object, which must still exist whenever the coroutine resumes.
  asio::io_context ctx;
  std::exception_ptr err;
  asio::co_spawn(ctx, make(ctx.get_executor()), [&](std::exception_ptr e) { err = e; });
  ctx.run();
  // An exception that escapes the coroutine is carried out of the event loop and thrown here, so
  // gtest reports it as a failure of the calling test.
  if (err) std::rethrow_exception(err);
}

core::Task<void> send_raw(std::shared_ptr<core::PipeEnd> w, core::Bytes bytes, bool finish) {
  co_await w->write(bytes);
  if (finish) co_await w->finish();
}

// Writes `bytes`, lets the reader take them, then finishes or resets (a reset discards
// what is still buffered, as on a real stream).
core::Task<void> send_then_end(std::shared_ptr<core::PipeEnd> w, core::Bytes bytes, bool finish) {
  co_await w->write(bytes);
  // The pause lets the reader drain the pipe first. Without it a reset could discard the bytes,
  // and the "reset inside" cases would no longer test a partly read frame.
  co_await core::sleep(std::chrono::milliseconds(20));
  if (finish) {
    co_await w->finish();
  } else {
    w->reset(7);
  }
}

// The response is taken by value, so it lives in this coroutine's frame for as long as the spawned
// write needs it.
core::Task<void> send_msg(std::shared_ptr<core::PipeEnd> w, Response r) {
  co_await write_msg(*w, r);
  co_await w->finish();
}

// The chain of what `op` throws, or "" when it completes.
template <class T>
core::Task<std::string> failure(core::Task<T> op) {
  try {
    co_await std::move(op);
  } catch (const std::exception& e) {
    co_return core::chain(e);
  }
  // An empty result never equals an expected error text, so an operation that wrongly succeeds
  // fails the comparison.
  co_return "";
}

// Most significant byte first: 16777217 becomes 01 00 00 01.
core::Bytes header(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// An Error response whose body is exactly `body` bytes long (index, 4-byte length, text).
Response error_of_body(std::size_t body) {
  // Holds only for texts of 2^21 to 2^28 - 1 bytes, whose varint length takes four bytes. A body
  // of 16777216 gives a text of 16777211; a body under 5 would wrap the subtraction.
  return Response{Response::Error{std::string(body - 5, 'x')}};
}

// Remembers the largest buffer that a read was offered.
class Recording : public core::Reader {
 public:
  explicit Recording(core::Reader& inner) : inner_(inner) {}
  core::Task<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // Records the space offered, not the bytes received, since the offer shows how much buffer the
    // caller set aside.
    largest = std::max(largest, buf.size());
    co_return co_await inner_.read_some(buf);
  }
  void stop(std::uint64_t code) override { inner_.stop(code); }
  std::size_t largest = 0;

 private:
  core::Reader& inner_;
};

}  // namespace

TEST(Frame, RequestAndResponseRoundTripOverAPipe) {
  run([](asio::any_io_executor ex) -> core::Task<void> {
    auto [a, b] = core::duplex(ex);
    Request rq{Request::Search{"docs", "été"}};
    co_await write_msg(*a, rq);
    Request got = co_await read_msg<Request>(*b);
    EXPECT_EQ(got, rq);
    Response rs{Response::Found{{{"docs/été", false, {1, 2}}}, true}};
    co_await write_msg(*b, rs);
    Response back = co_await read_msg<Response>(*a);
    EXPECT_EQ(back, rs);
  });
}

TEST(Frame, SizeLimitOnBothSides) {
  run([](asio::any_io_executor ex) -> core::Task<void> {
    {
      SCOPED_TRACE("a body of exactly 16 MiB travels");
      Response big = error_of_body(max_message);
      EXPECT_EQ(to_bytes(big).size(), 16'777'216u);
      auto [a, b] = core::duplex(ex);
      // Spawned so that writing and reading can advance together; the test does not depend on the
      // pipe holding the whole 16 MiB.
      core::spawn(ex, send_msg(a, big), "proto_frame_test", "send_msg");
      Response got = co_await read_msg<Response>(*b);
      EXPECT_EQ(got, big);
    }
    {
      SCOPED_TRACE("one byte more is refused by the writer, which writes nothing");
      Response too_big = error_of_body(max_message + 1);
      EXPECT_EQ(to_bytes(too_big).size(), 16'777'217u);
      auto [a, b] = core::duplex(ex);
      std::string err = co_await failure(write_msg(*a, too_big));
      EXPECT_EQ(err, "message too large");
      co_await a->finish();
      core::Bytes left = co_await core::read_to_end(*b, 1 << 20);
      EXPECT_TRUE(left.empty());
    }
    {
      SCOPED_TRACE("and by the reader, from the announced length alone");
      auto [a, b] = core::duplex(ex);
      core::Bytes bytes = header(16'777'217);
      bytes.insert(bytes.end(), {'n', 'e', 'x', 't'});
      co_await send_raw(a, bytes, true);
      std::string err = co_await failure(read_msg<Response>(*b));
      EXPECT_EQ(err, "message too large (16777217 bytes)");
      // Only the four length bytes were consumed by the refusal; what followed them is still
      // readable.
      core::Bytes left = co_await core::read_to_end(*b, 100);
      EXPECT_EQ(left, (core::Bytes{'n', 'e', 'x', 't'}));
    }
  });
}

TEST(Frame, ReadFailures) {
  struct Case {
    const char* label;
    core::Bytes bytes;
    bool finish;  // else the writer resets
    std::string error;
  };
  auto cat = [](core::Bytes a, const core::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Offsets in the decoder's errors count from the start of the body, not of the frame. In the
  // truncated cases, 4 is the variant index of Error and 1 its text length, so three of the ten
  // announced bytes arrive.
  const Case cases[] = {
      {"empty body", header(0), true, "invalid message: input ends inside a value at offset 0"},
      {"end inside the length", {0, 0}, true, "unexpected end of stream"},
      {"end before anything", {}, true, "unexpected end of stream"},
      {"reset inside the length", {0, 0}, false, "stream reset by peer (code 7)"},
      {"fewer body bytes than announced", cat(header(10), {4, 1, 'x'}), true, "truncated message"},
      {"reset inside the body", cat(header(10), {4, 1, 'x'}), false,
       "stream reset by peer (code 7)"},
      {"undecodable body", cat(header(1), {0x0c}), true,
       "invalid message: unknown variant index 12 at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run([&](asio::any_io_executor ex) -> core::Task<void> {
      auto [a, b] = core::duplex(ex);
      core::spawn(ex, send_then_end(a, c.bytes, c.finish), "proto_frame_test", "send_then_end");
      std::string err = co_await failure(read_msg<Response>(*b));
      EXPECT_EQ(err, c.error);
    });
  }
}

TEST(Frame, BytesInsideTheFrameAreIgnoredAndAfterItStayOnTheStream) {
  run([](asio::any_io_executor ex) -> core::Task<void> {
    auto [a, b] = core::duplex(ex);
    core::Bytes bytes = header(5);
    bytes.insert(bytes.end(), {0x04, 0x01, 'x', 0xff, 0xff});  // Error("x") and two spare bytes
    core::Bytes second = to_frame(Response{Response::Data{0}});
    bytes.insert(bytes.end(), second.begin(), second.end());
    core::Bytes third = to_frame(Response{Response::Received{}});
    bytes.insert(bytes.end(), third.begin(), third.end());
    co_await send_raw(a, bytes, true);
    // Consumes 4 + 5 bytes although Error("x") needs only three of the body; stopping at the
    // decoder's end would take the 0xff bytes for the next length.
    Response r1 = co_await read_msg<Response>(*b);
    EXPECT_EQ(r1, Response{Response::Error{"x"}});
    // Data with len 0 is followed directly by the next frame.
    Response r2 = co_await read_msg<Response>(*b);
    EXPECT_EQ(r2, Response{Response::Data{0}});
    Response r3 = co_await read_msg<Response>(*b);
    EXPECT_EQ(r3, Response{Response::Received{}});
  });
}

TEST(Frame, LargeAnnouncementWithFewBytesCostsLittleMemory) {
  run([](asio::any_io_executor ex) -> core::Task<void> {
    auto [a, b] = core::duplex(ex);
    // Exactly the permitted maximum, so the length check passes and the read fails later, for want
    // of body bytes.
    core::Bytes bytes = header(16 << 20);
    bytes.insert(bytes.end(), 10, 0x04);
    co_await send_raw(a, bytes, true);
    Recording rec(*b);
    std::string err = co_await failure(read_msg<Response>(rec));
    EXPECT_EQ(err, "truncated message");
    EXPECT_LE(rec.largest, 64u * 1024);
  });
}

TEST(Frame, HelloFrameOnTheStream) {
  run([](asio::any_io_executor ex) -> core::Task<void> {
    auto [a, b] = core::duplex(ex);
    Bytes32 secret{};
    secret.fill(9);
    Request hello{Request::Hello{{1, 2, 3, 4, 5, 6, 7, 8}, secret}};
    co_await write_msg(*a, hello);
    co_await a->finish();
    core::Bytes raw = co_await core::read_to_end(*b, 100);
    // Four length bytes and a body of 41: variant index 1, invite 8, secret 32. That is 0x29 in
    // the length, followed by index 0 for Hello.
    EXPECT_EQ(raw.size(), 45u);
    EXPECT_EQ(core::hex(std::span(raw).first(5)), "0000002900");
  });
}

TEST(Frame, WriteFailureOfTheStreamIsReturned) {
  run([](asio::any_io_executor ex) -> core::Task<void> {
    auto [a, b] = core::duplex(ex);
    // Stopping before the write makes the writer meet a stream that its peer has already given up.
    b->stop(5);
    std::string err = co_await failure(write_msg(*a, Response{Response::Data{1}}));
    EXPECT_EQ(err, "stream stopped by peer (code 5)");
  });
}

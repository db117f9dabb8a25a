/*
 * Drives real QUIC connections between endpoints in one process and checks what the two sides see:
 * identities, stream bytes and their end, flow control, resets, closes, timeouts and cancellation.
 * A test makes its endpoints, writes its steps as a coroutine lambda and hands that to run; the
 * lambda captures the endpoints by reference, so they must stay alive until run is done. The
 * dialler's connect is awaited before the listener's accept. Where answers are needed, a spawned
 * coroutine on the accepting side sends back "re:" plus the request, so one equal answer proves
 * both directions. Spawned helpers keep their state through shared pointers passed as arguments.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "core/error.hpp"
#include "core/race.hpp"
#include "core/sync.hpp"
#include "p2p/connection.hpp"
#include "p2p/test_hooks.hpp"
#include "quic_support.hpp"

#include <map>
#include <mutex>

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Quic : public EndpointsTest {};

TEST_F(Quic, ListenerLearnsDiallerIdAndStreamsCarryRequestAndAnswer) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    EXPECT_EQ(in->remote_node_id(), client->node_id());
    EXPECT_EQ(out->remote_node_id(), server->node_id());
    EXPECT_EQ(in->alpn(), test_alpn);
    // Both ends live in one process, so the id has to tell connection objects apart, not just
    // pairs of peers.
    EXPECT_NE(in->stable_id(), out->stable_id());
    core::spawn(ex, answer_all(in), "p2p_quic_itest", "answer_all");
    EXPECT_EQ(co_await ask(out, "hello"), "re:hello");
    // An empty request still needs a stream that opens and ends; the answer is then the bare
    // prefix.
    EXPECT_EQ(co_await ask(out, ""), "re:");
  };
  run(ex, task());
}

// Once both sides have the connection open, neither keeps its TLS session, and the
// connection goes on carrying streams both ways, small and in packets larger than the
// handshake's.
TEST_F(Quic, OpenConnectionsDropTheirHandshakeStateAndKeepWorking) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    core::spawn(ex, answer_all(in), "p2p_quic_itest", "answer_all");
    // The listener reads the request only once open; the dialler has confirmed the
    // handshake before the answer comes.
    EXPECT_EQ(co_await ask(out, "first"), "re:first");
    EXPECT_EQ(test_hooks::live_tls_sessions(), 0u);
    // One connection counts twice here, once for the dialler's end and once for the listener's.
    EXPECT_EQ(test_hooks::live_connections(), 2u);
    // 3 << 20 is 3145728 bytes, so the request and its answer, three bytes longer, each need a
    // great many packets after the TLS sessions are gone.
    const std::string big(3 << 20, 'x');
    EXPECT_EQ(co_await ask(out, big), "re:" + big);
    // The listener opens a stream of its own too.
    core::spawn(ex, answer_all(out), "p2p_quic_itest", "answer_all");
    EXPECT_EQ(co_await ask(in, "back"), "re:back");
    EXPECT_EQ(test_hooks::live_tls_sessions(), 0u);
  };
  run(ex, task());
}

TEST_F(Quic, HandshakeRefusals) {
  auto server = make();
  auto client = make();
  // One refused dial. The origin is seen from the dialler: local means it closed the connection
  // itself, remote means the listener did.
  struct Case {
    const char* label;
    bool wrong_key;
    std::string alpn;
    CloseReason::Origin origin;
    std::uint64_t code;
  };
  const Case cases[] = {
      // The dialler must refuse a listener that is not the node it asked for.
      {"wrong expected key", true, test_alpn, CloseReason::Origin::local, 0x12a},
      {"unknown ALPN", false, "lumora/other/0", CloseReason::Origin::remote, 0x178},
      // GnuTLS alone would accept a ClientHello without ALPN.
      {"missing ALPN", false, "", CloseReason::Origin::remote, 0x178},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Addr a = direct_addr(*server);
    // Only the expected id changes; the socket address is still the server's. The dial therefore
    // reaches a live listener, which proves a different key from the one asked for.
    if (c.wrong_key) a.node = SecretKey::generate().public_key();
    auto task = [&]() -> core::Task<void> {
      try {
        co_await client->connect(a, c.alpn);
        ADD_FAILURE() << "connected";
      } catch (const ConnectionError& e) {
        // A refused handshake must surface as a transport close, not as an application close or a
        // timeout, and the code must match as well as the side that raised it.
        EXPECT_EQ(e.reason().kind, CloseReason::Kind::transport) << e.what();
        EXPECT_EQ(e.reason().origin, c.origin) << e.what();
        EXPECT_EQ(e.reason().code, c.code) << e.what();
      }
    };
    run(ex, task());
  }
  // None of the refused dialers reached the listener's accept queue.
  auto probe = [&]() -> core::Task<void> {
    // The same two endpoints are used again, so this also shows that three refusals leave both
    // able to complete a handshake.
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    EXPECT_EQ(in->remote_node_id(), client->node_id());
  };
  run(ex, probe());
}

TEST_F(Quic, ResetCodeReachesPeer) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    auto s = co_await out->open_bi();
    // A peer learns of a QUIC stream from its first frame. Without this write, accept_bi below
    // would have nothing to return.
    co_await s.send->write(bytes("partial"));
    auto peer = co_await in->accept_bi();
    // The reset comes after the peer has accepted the stream, so the error must show up in the
    // read and not in the accept.
    s.send->reset(1);
    try {
      // Although "partial" was written before the reset, reading to the end must throw; a cut-off
      // stream must not pass for a complete short one.
      co_await peer.recv->read_to_end(1 << 20);
      ADD_FAILURE() << "read after reset succeeded";
    } catch (const StreamError& e) {
      EXPECT_EQ(e.kind(), StreamError::Kind::reset);
      EXPECT_EQ(e.code(), 1u);
    }
    // The connection survives the stream.
    core::spawn(ex, answer_all(in), "p2p_quic_itest", "answer_all");
    EXPECT_EQ(co_await ask(out, "after"), "re:after");
  };
  run(ex, task());
}

TEST_F(Quic, FinishWithLastBytesEndsTheStreamAfterThem) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    // Small and larger than the send buffer: the end follows the last byte either way.
    const std::string large(3 << 20, 'x');
    for (const std::string& last : {std::string("tail"), std::string(), large}) {
      auto s = co_await out->open_bi();
      co_await s.send->write(bytes("head "));
      // The finish is awaited before the peer accepts or reads, so even the 3 MiB tail has to be
      // taken over without a reader on the other side.
      co_await s.send->finish(bytes(last));
      auto peer = co_await in->accept_bi();
      auto got = co_await peer.recv->read_to_end(8 << 20);
      // The 5 is the length of "head ". The expected sizes are 9 for "tail", 5 for the empty tail
      // and 3145733 for the large one.
      EXPECT_EQ(got.size(), 5 + last.size());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
      EXPECT_TRUE(std::string(got.begin(), got.end()) == "head " + last);
      // The first pass tries a plain write and the second another finish; both must fail with the
      // same message, even though the stream has already been read to its end.
      for (int again = 0; again < 2; ++again) {
        try {
          if (again == 0) {
            co_await s.send->write(bytes("more"));
          } else {
            co_await s.send->finish(bytes("more"));
          }
          ADD_FAILURE() << "write after the end succeeded";
        } catch (const core::Error& e) {
          EXPECT_STREQ(e.what(), "stream already finished");
        }
      }
    }
  };
  run(ex, task());
}

// Shared by a batch of asks: left falls by one as each ends, whether it succeeded or not, and the
// one that brings it to zero wakes the waiter. The atomics let asks finish on different threads.
struct Tally {
  Tally(asio::any_io_executor ex, int n) : left(n), done(ex) {}
  std::atomic<int> ok{0};
  std::atomic<int> left;
  core::Notify done;
};

// Coroutine arguments live in the frame; a lambda's captures would not outlive the loop.
core::Task<void> ask_counted(std::shared_ptr<Connection> conn, int i, std::shared_ptr<Tally> t) {
  try {
    auto answer = co_await ask(conn, std::to_string(i));
    if (answer == "re:" + std::to_string(i)) ++t->ok;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "stream " << i << ": " << e.what();
  }
  // This stands after the catch, so a failed ask is counted down too; if it were skipped, the test
  // would wait on done for ever. The decrement returns the new value, so just one ask sees zero.
  if (--t->left == 0) t->done.notify_one();
}

// Shared by the flooding coroutine and its test: written lets the test watch progress, and stop
// asks the writer to end.
struct Flood {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> stop{false};
};

// Writes 64 KiB chunks until told to stop or until a write throws. The count goes up only once a
// write has completed, so a chunk still waiting for room is not in it. The flag is looked at
// between writes, so a writer held inside write does not notice it.
core::Task<void> flood(std::shared_ptr<SendStream> send, std::shared_ptr<Flood> f) {
  std::vector<std::uint8_t> chunk(64 * 1024, 7);
  try {
    while (!f->stop) {
      co_await send->write(chunk);
      f->written += chunk.size();
    }
  } catch (const std::exception&) {
  }
}

TEST_F(Quic, ThousandStreamsWithHundredOpen) {
  // The limit is set on the accepting endpoint because in QUIC the receiver of streams decides how
  // many its peer may have open. With 1000 asks started at once and 100 slots, the others have to
  // wait for streams to close.
  auto server = make(loopback_builder().max_concurrent_bidi_streams(100));
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    core::spawn(ex, answer_all(in), "p2p_quic_itest", "answer_all");
    auto tally = std::make_shared<Tally>(ex, 1000);
    for (int i = 0; i < 1000; ++i)
      core::spawn(ex, ask_counted(out, i, tally), "p2p_quic_itest", "ask_counted");
    // Wakes when all 1000 asks have ended, failed ones included; the tally then tells how many got
    // the right answer.
    co_await tally->done.notified();
    EXPECT_EQ(tally->ok.load(), 1000);
  };
  run(ex, task());
}

// Slots of closed streams go back to the peer in batches; still, whenever fewer than the
// limit are open, it may open another: with all but one slot held by open streams, one
// request after another on the last slot never waits for credit.
TEST_F(Quic, PeerMayOpenAStreamWheneverFewerThanItsLimitAreOpen) {
  constexpr int limit = 4;
  auto server = make(loopback_builder().max_concurrent_bidi_streams(limit));
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    // The answering side has to serve streams side by side here: the held ones arrive first and
    // stay unfinished, and answering in strict order would block on them.
    core::spawn(ex, answer_all(in, ex), "p2p_quic_itest", "answer_all");
    std::vector<BiStream> held;
    for (int i = 0; i < limit - 1; ++i) {
      held.push_back(co_await out->open_bi());
      // Writing without finishing makes the stream known to the peer and keeps its slot taken.
      // With a limit of 4, three are held and one is left.
      co_await held.back().send->write(bytes("held"));
    }
    // Sixty requests pass through the single free slot, so credit kept back for a later batch
    // would leave one of them waiting in open_bi.
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(co_await ask(out, std::to_string(i)), "re:" + std::to_string(i));
    }
    // Then every slot at once, twice over: the held streams end, and a full set comes and
    // goes.
    for (auto& h : held) {
      co_await h.send->finish();
      // Reading the answer to its end lets the held stream close in both directions, which is what
      // frees its slot for the rounds below.
      EXPECT_EQ(text(co_await h.recv->read_to_end(max_request)), "re:held");
    }
    for (int round = 0; round < 2; ++round) {
      std::vector<BiStream> all;
      // No answer is read until all four streams are open, so the fourth open cannot rely on this
      // loop having dealt with an earlier one. The second round needs all the slots of the first
      // back.
      for (int i = 0; i < limit; ++i) {
        all.push_back(co_await out->open_bi());
        co_await all.back().send->write(bytes("all"));
        co_await all.back().send->finish();
      }
      for (auto& a : all) EXPECT_EQ(text(co_await a.recv->read_to_end(max_request)), "re:all");
    }
  };
  run(ex, task());
}

TEST_F(Quic, SlowReaderBoundsWriter) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    auto s = co_await out->open_bi();
    auto f = std::make_shared<Flood>();
    core::spawn(ex, flood(s.send, f), "p2p_quic_itest", "flood");
    auto peer = co_await in->accept_bi();
    // Gives the writer time to fill the buffers and come to a halt before its count is taken.
    co_await core::sleep(1s);
    // Nothing is read: the writer is held by the receive window plus its own send
    // buffer, far below the gigabytes it would otherwise queue.
    std::size_t held = f->written;
    EXPECT_GT(held, 0u);
    // The bound allows a full send buffer, one more 64 KiB chunk and sixteen times the initial
    // stream window, which leaves room for a window that grows.
    EXPECT_LE(held, client->options().send_buffer + 64 * 1024 +
                        server->options().stream_receive_window * 16);
    // A second look after a pause tells a writer that has stopped from one that is merely slow.
    co_await core::sleep(300ms);
    EXPECT_EQ(f->written.load(), held) << "writer kept going without a reader";
    // Reading lets it go on.
    std::vector<std::uint8_t> buf(1 << 20);
    // Reading goes on until 8 MiB more than the halted count has arrived. If the writer had
    // stopped at 2 MiB, the loop would need 10 MiB, which it can get only if writing resumed.
    std::size_t got = 0;
    while (got < held + (8u << 20)) got += co_await peer.recv->read_some(buf);
    EXPECT_GT(f->written.load(), held);
    f->stop = true;
    // A writer waiting inside write does not look at the flag, so the reader also refuses further
    // data to end that wait.
    peer.recv->stop(0);
  };
  run(ex, task());
}

TEST_F(Quic, ApplicationCloseReachesPeerBeforePendingReadsFail) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    auto s = co_await out->open_bi();
    co_await s.send->write(bytes("x"));
    auto peer = co_await in->accept_bi();
    std::uint8_t b[1];
    // Takes the one byte written, so the stream is known to be up on both sides before the close.
    co_await peer.recv->read_some(b);
    // The captures live in this lambda object and not in the coroutine's frame, so the object must
    // outlive the await below. The receive side is captured by value and keeps its own share of
    // the stream.
    auto pending = [&, recv = s.recv]() -> core::Task<void> {
      std::uint8_t buf[16];
      try {
        co_await recv->read_some(buf);
        ADD_FAILURE() << "read succeeded";
      } catch (const ConnectionError& e) {
        // The reason is readable on the connection by the time the read fails.
        auto r = out->close_reason();
        EXPECT_TRUE(r.has_value());
        if (r) {
          EXPECT_TRUE(r->remote_application(403));
          EXPECT_EQ(r->reason, "invitation revoked");
        }
        EXPECT_TRUE(e.reason().remote_application(403)) << e.what();
      }
    };
    auto accept_pending = [&]() -> core::Task<void> {
      try {
        co_await out->accept_bi();
        ADD_FAILURE() << "accept succeeded";
      } catch (const ConnectionError& e) {
        EXPECT_EQ(e.reason().reason, "invitation revoked");
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto closer = [&]() -> core::Task<void> {
      // The pause lets the read and the accept reach their waits first, so the close meets
      // operations already pending.
      co_await core::sleep(100ms);
      in->close(403, "invitation revoked");
    };
    // Runs all three together and continues when all are done. An exception leaving one would
    // cancel the others, which is why the two waiting coroutines catch the expected error
    // themselves.
    co_await (pending() && accept_pending() && closer());
    co_await out->closed();
    // The side that called close sees the same code, but with a local origin.
    auto local = in->close_reason();
    EXPECT_TRUE(local && local->origin == CloseReason::Origin::local && local->code == 403);
    // Operations after the end fail with the same reason, without crashing.
    try {
      co_await out->open_bi();
      ADD_FAILURE() << "open after close";
    } catch (const ConnectionError& e) {
      EXPECT_TRUE(e.reason().remote_application(403));
    }
  };
  run(ex, task());
}

TEST_F(Quic, IdleTimeoutClosesSilentPeerAndKeepAliveHoldsLivePeer) {
  // The silent peer gets a runtime of its own, so it can be halted while the other two endpoints
  // keep running on ex.
  core::Runtime other{2};
  // The client sends keep-alives every 250 ms against an idle limit of 1000 ms, about four in each
  // idle period. The peers are set to 0 ms, so holding the live connection is up to the client.
  auto client = make(loopback_builder().idle_timeout(1000ms).keep_alive(250ms));
  auto live = make(loopback_builder().idle_timeout(1000ms).keep_alive(0ms));
  auto silent = bind(other.executor(), loopback_builder().idle_timeout(1000ms).keep_alive(0ms));
  auto task = [&]() -> core::Task<void> {
    auto to_live = co_await client->connect(direct_addr(*live), test_alpn);
    auto to_silent = co_await client->connect(direct_addr(*silent), test_alpn);
    auto in = co_await live->accept();
    core::spawn(ex, answer_all(in), "p2p_quic_itest", "answer_all");
    // The silent peer's process stops answering, without closing anything.
    other.stop();
    // The idle limit is one second; the five-second bound turns a connection that never ends into
    // a failure instead of a hang.
    co_await core::with_timeout(5s, to_silent->closed());
    auto r = to_silent->close_reason();
    EXPECT_TRUE(r && r->kind == CloseReason::Kind::timed_out);
    // Longer than the idle limit, so without keep-alives the live connection would have ended by
    // now.
    co_await core::sleep(1500ms);
    EXPECT_FALSE(to_live->close_reason().has_value());
    EXPECT_EQ(co_await ask(to_live, "still"), "re:still");
  };
  run(ex, task());
  // A stopped asio context runs nothing until it is restarted. The silent endpoint is then closed,
  // and the context is run on this thread for 200 ms so that the work of closing can finish before
  // the runtime is destroyed.
  other.context().restart();
  silent->close();
  other.context().run_for(std::chrono::milliseconds(200));
}

TEST_F(Quic, OperationsHonourCancellation) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    auto s = co_await out->open_bi();
    co_await s.send->write(bytes("q"));
    auto peer = co_await in->accept_bi();
    std::uint8_t buf[8];
    // Consumes the "q", so the next read finds the stream open but empty and has to wait.
    co_await peer.recv->read_some(buf);
    try {
      co_await core::with_timeout(100ms, peer.recv->read_some(buf));
      ADD_FAILURE() << "read without data completed";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::timed_out);
    }
    try {
      // The server opens no stream in this test, so this accept can end only through the timeout.
      co_await core::with_timeout(100ms, out->accept_bi());
      ADD_FAILURE() << "accept completed";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::timed_out);
    }
    // The stream still works after the cancelled read.
    co_await s.send->write(bytes("r"));
    // Just the new byte must arrive: the cancelled read may neither swallow it nor leave the
    // stream unreadable.
    std::size_t n = co_await peer.recv->read_some(buf);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 'r');
  };
  run(ex, task());
}

TEST_F(Quic, GarbageDatagramsAreRefused) {
  auto server = make();
  auto client = make();
  // Port 0 lets the system choose a free port; this plain socket sends datagrams that no QUIC
  // endpoint built.
  asio::ip::udp::socket raw(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto target = direct_addr(*server).direct.front();
  std::vector<std::uint8_t> d(1500);
  for (int i = 0; i < 3000; ++i) {
    // randombytes_uniform(1500) gives 0 to 1499, so n runs from 1 to 1500 and fits the buffer.
    std::size_t n = randombytes_uniform(1500) + 1;
    randombytes_buf(d.data(), n);
    // The remainder of i splits the datagrams into three kinds of 1000 each: shaped like an
    // Initial, with a fixed four-byte start, and purely random. The check on n keeps the patched
    // bytes within what is sent; shorter ones stay random.
    if (i % 3 == 0 && n > 5) {
      // Long-header Initial of version 1, so that parsing goes deeper.
      d[0] = 0xc0 | (d[0] & 0x0f);
      d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
    }
    // A first byte of 0x00 has the QUIC fixed bit clear, so these do not look like ordinary
    // version 1 packets.
    if (i % 3 == 1 && n > 5) d[0] = 0x00, d[1] = 'l', d[2] = 'z', d[3] = 'p';
    raw.send_to(asio::buffer(d.data(), n), target);
  }
  raw.send_to(asio::buffer(d.data(), 0), target);
  auto task = [&]() -> core::Task<void> {
    // The listener must still complete a normal handshake after the flood.
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    EXPECT_EQ(in->remote_node_id(), client->node_id());
  };
  run(ex, task());
}

// An exception in a callback must not unwind through ngtcp2: the connection closes with
// why, the endpoint carries on.
TEST_F(Quic, ExceptionInACallbackClosesOnlyItsConnection) {
  // Answers until the connection fails, as it is meant to here.
  auto answer = [](std::shared_ptr<Connection> conn) -> core::Task<void> {
    // The enclosing lambda captures nothing and takes the connection as an argument, so the
    // coroutine's frame owns it and the lambda need not outlive the task.
    try {
      for (;;) {
        auto s = co_await conn->accept_bi();
        auto request = co_await s.recv->read_to_end(max_request);
        co_await s.send->write(bytes("re:" + text(request)));
        co_await s.send->finish();
      }
    } catch (const std::exception&) {
    }
  };
  for (const char* callback : {"stream_open", "recv_stream_data", "acked_stream_data_offset"}) {
    SCOPED_TRACE(callback);
    // Endpoints of its own: the fault goes to the next such callback in the process.
    auto server = make();
    auto client = make();
    auto task = [&]() -> core::Task<void> {
      auto out = co_await client->connect(direct_addr(*server), test_alpn);
      auto in = co_await server->accept();
      core::spawn(ex, answer(in), "test", "answer");
      // Set only after connect and accept are done, so the fault strikes while the request below
      // is being carried and not during the handshake.
      test_hooks::fail_next_callback(callback);
      std::string failure;
      try {
        // The 100000-byte request spans many packets, which gives the stream callbacks plenty of
        // occasions to run. An error from the connection and the two-second timeout both fill
        // failure.
        co_await core::with_timeout(2s, ask(out, std::string(100000, 'x')));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      EXPECT_FALSE(failure.empty()) << "the failed callback went unnoticed";

      co_await core::with_timeout(5s, out->closed());
      co_await core::with_timeout(5s, in->closed());
      // Which end runs the failing callback depends on its name, so the reason is taken from
      // whichever end closed by itself. If neither did, the empty string makes the check below
      // fail.
      auto reason = [&] {
        for (const auto& c : {out, in}) {
          auto r = c->close_reason();
          if (r && r->origin == CloseReason::Origin::local) return r->reason;
        }
        return std::string();
      }();
      EXPECT_NE(reason.find(std::string("internal error in ") + callback), std::string::npos)
          << reason;
      // The endpoints still work.
      auto again = co_await client->connect(direct_addr(*server), test_alpn);
      auto in2 = co_await server->accept();
      core::spawn(ex, answer(in2), "test", "answer");
      EXPECT_EQ(co_await ask(again, "still here"), "re:still here");
    };
    run(ex, task());
    // Closes this pair before the next callback name gets its own endpoints.
    endpoints.close_all();
  }
}

// The stream task owns the connection handle: the caller may drop its own first.
TEST_F(Quic, StreamTasksOutliveTheCallersHandle) {
  auto server = make();
  auto client = make();
  auto task = [&]() -> core::Task<void> {
    auto out = co_await client->connect(direct_addr(*server), test_alpn);
    auto in = co_await server->accept();
    // Like an asio awaitable, the task starts only when awaited, so the handle is dropped before
    // the accept has begun. The task has to hold the connection from the moment it is made.
    auto accepting = in->accept_bi();
    in.reset();
    auto opening = out->open_bi();
    out.reset();
    // A task can be awaited only once and is not copyable, so it is moved into the await.
    auto s = co_await std::move(opening);
    co_await s.send->write(bytes("kept"));
    co_await s.send->finish();
    auto peer = co_await std::move(accepting);
    EXPECT_EQ(text(co_await peer.recv->read_to_end(100)), "kept");
  };
  run(ex, task());
}

// An address book in memory, shared by several endpoints: what one publishes under its node id,
// another can resolve. The mutex covers the map and the counter, since endpoints may call in from
// different threads.
class MapLookup : public AddressLookup {
 public:
  core::Task<std::optional<Addr>> resolve(const NodeId& node) override {
    // The guard lasts for the whole body, which is fine as long as nothing here awaits; a
    // suspension would keep the mutex locked, and the coroutine might resume on another thread.
    std::lock_guard lock(mu_);
    // Counted before the search, so lookups that find nothing count too.
    ++resolved_;
    auto it = known_.find(node);
    if (it == known_.end()) co_return std::nullopt;
    co_return it->second;
  }
  void publish(const Addr& self) override {
    std::lock_guard lock(mu_);
    // Publishing again replaces the node's earlier address.
    known_[self.node] = self;
  }
  int resolved() {
    std::lock_guard lock(mu_);
    return resolved_;
  }

 private:
  std::mutex mu_;
  std::map<NodeId, Addr> known_;
  int resolved_ = 0;
};

TEST_F(Quic, DialByNodeIdAloneThroughTheAddressLookup) {
  auto lookup = std::make_shared<MapLookup>();
  auto b = loopback_builder();
  b.address_lookup(lookup);
  EXPECT_TRUE(b.options().address_lookup);
  ASSERT_EQ(b.options().lookup, lookup);
  // Both endpoints come from the same builder and so share one lookup. The test never calls
  // publish itself; the server has to do so for the dial to succeed.
  auto server = make(b);
  auto client = make(b);
  auto task = [&]() -> core::Task<void> {
    Addr only_id;
    only_id.node = server->node_id();
    // The address holds nothing but the id, so the socket address has to come from the lookup.
    auto out = co_await core::with_timeout(5s, client->connect(only_id, test_alpn));
    auto in = co_await server->accept();
    core::spawn(ex, answer_all(in), "test", "answer");
    EXPECT_EQ(co_await ask(out, "found"), "re:found");
    // One dial must cost exactly one lookup. This is checked before the unknown dial, which may
    // raise the count as well.
    EXPECT_EQ(lookup->resolved(), 1);
    // A node the lookup does not know fails as any dial without an address.
    Addr unknown;
    unknown.node = SecretKey::generate().public_key();
    bool failed = false;
    try {
      co_await client->connect(unknown, test_alpn);
    } catch (const core::Error& e) {
      failed = std::string(e.what()).find("no address") != std::string::npos;
    }
    EXPECT_TRUE(failed);
  };
  run(ex, task());
}

}  // namespace
}  // namespace lumora::p2p

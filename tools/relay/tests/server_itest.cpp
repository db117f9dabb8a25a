// A real relay on 127.0.0.1 with a certificate made by the test, real relay clients, and a
// raw WebSocket client for what a well-behaved client never sends.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "clients.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/relay_frame.hpp"
#include "relay/testing.hpp"

namespace lumora::relay {
namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace frame = p2p::relay;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using core::Task;
using p2p::RelayClient;
using p2p::SecretKey;

using testing::Inbox;
using testing::wait_connected;

// Operations awaited with this token return their error code as a value instead of throwing. It is
// used where a hang-up by the relay is an expected outcome that the test goes on to examine.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Turns the core::Error that wait_connected throws on failure into false, so a test can expect a
// connection not to come up. Other exception types still pass through.
bool connects_within(RelayClient& c, std::chrono::milliseconds limit) {
  try {
    wait_connected(c, limit);
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// A client that speaks raw frames; each call runs to completion on its own context.
class RawClient {
 public:
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Runs the TCP connect, the TLS handshake and the WebSocket upgrade in that order, and throws if
  // one of them fails. The connection is then open but not authenticated: the relay's challenge is
  // still unread, so challenge() or join() comes next.
  explicit RawClient(const testing::TestRelay& relay) : ws_(io_, tls_) {
    tls_.add_certificate_authority(asio::buffer(relay.certificate.cert_pem));
    tls_.set_verify_mode(ssl::verify_peer);
    run([&]() -> Task<void> {
      co_await beast::get_lowest_layer(ws_).async_connect(relay.server->local_endpoint(),
                                                          asio::use_awaitable);
      // The name check runs inside the TLS handshake, so it has to be installed before the
      // handshake starts. Without it only the certificate chain would be verified.
      ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_await ws_.async_handshake("127.0.0.1", "/relay", asio::use_awaitable);
    });
    ws_.binary(true);
  }

  void write(const Bytes& message, bool binary = true) {
    ws_.binary(binary);
    run([&]() -> Task<void> {
      co_await ws_.async_write(asio::buffer(message), asio::use_awaitable);
    });
  }
  // For messages the relay may hang up on before it has read them all.
  void write_ignoring_errors(const Bytes& message, bool binary) {
    // The text or binary flag stays set on the stream, so each write method sets it again rather
    // than inheriting it from the previous message.
    ws_.binary(binary);
    // The result tuple is dropped on purpose: the relay may close while the message is still going
    // out. Callers learn the outcome from read_until_closed().
    run([&]() -> Task<void> { co_await ws_.async_write(asio::buffer(message), tuple_awaitable); });
  }
  // The message in frames of `piece` bytes, as a client that fragments would send it.
  void write_fragmented_ignoring_errors(const Bytes& message, std::size_t piece) {
    ws_.binary(true);
    run([&]() -> Task<void> {
      // With 40000 bytes and a piece of 16384, the calls carry 16384, 16384 and 7232 bytes, and
      // last is true only for the third, at off 32768. The piece must be above zero or off would
      // not advance, and an empty message sends nothing.
      for (std::size_t off = 0; off < message.size(); off += piece) {
        auto n = std::min(piece, message.size() - off);
        bool last = off + n == message.size();
        auto [ec, w] = co_await ws_.async_write_some(last, asio::buffer(message.data() + off, n),
                                                     tuple_awaitable);
        (void)w;
        // The relay may hang up partway through the message, and the remaining pieces then have
        // nowhere to go.
        if (ec) co_return;
      }
    });
  }
  void send(const frame::Frame& f) { write(frame::encode(f)); }

  // The next message, or nothing once the server has closed (close_reason() says why).
  std::optional<Bytes> read(std::chrono::milliseconds limit = 5s) {
    // Stays empty when the read fails. A message without any bytes still gives an engaged
    // optional, so callers can tell it from a close.
    std::optional<Bytes> out;
    run([&]() -> Task<void> {
      auto read = [&]() -> Task<void> {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
        // A close is reported as a read error. Its text is kept for read_frame() to put in its
        // exception, and the caller gets an empty optional.
        if (ec) {
          closed_ = ec.message();
          co_return;
        }
        auto d = buffer.cdata();
        // flat_buffer keeps the message in one contiguous block, so a pointer and a length are
        // enough to copy it out before the buffer goes away.
        auto* p = static_cast<const std::uint8_t*>(d.data());
        out = Bytes(p, p + n);
      };
      co_await core::with_timeout(limit, read(), "no message from the relay");
    });
    return out;
  }
  frame::Frame read_frame() {
    auto m = read();
    if (!m) throw core::Error("relay closed: " + closed_);
    // The bytes move into a member before decoding, so they outlive this call and are replaced by
    // the next read_frame(). A decoded frame that refers to them would remain valid until then.
    last_ = std::move(*m);
    return frame::decode(last_);
  }
  // Reads until the server closes; returns its close reason.
  std::string read_until_closed() {
    // Messages that arrive before the close are discarded. The time limit applies to each read
    // separately, not to the whole loop.
    while (read()) {
    }
    // This is the reason carried by the peer's close frame, not the error text in closed_. It is
    // empty if the connection ended without such a frame.
    return std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
  }

  // Has to be the first read on a new connection, and can be used once. If another kind of frame
  // arrives, std::get throws and the test fails.
  frame::Challenge challenge() { return std::get<frame::Challenge>(read_frame()); }
  // Answers the challenge with a proof made from the key and expects Accepted. The assertion
  // returns from join() only: on failure the test is marked failed, but the calling test body
  // carries on.
  void join(const SecretKey& key) {
    send(frame::make_proof(key, challenge()));
    ASSERT_TRUE(std::holds_alternative<frame::Accepted>(read_frame()));
  }

 private:
  // Drives one coroutine to its end on the calling thread, which is why the lambdas can capture
  // locals by reference. The closure is taken by value because the coroutine reads its captures
  // through it, so it must live until io_.run() returns.
  template <class F>
  void run(F make) {
    std::exception_ptr error;
    asio::co_spawn(io_, make(), [&](std::exception_ptr e) { error = e; });
    // An io_context that has run out of work stays stopped. Without the restart, the second call
    // to run() would return at once with its coroutine not executed.
    io_.restart();
    io_.run();
    // An exception inside the coroutine ends up in the completion handler, so it is thrown again
    // here to reach the test that made the call.
    if (error) std::rethrow_exception(error);
  }

  // The order of these members matters: ws_ is built from io_ and tls_, so both must be
  // constructed before it and destroyed after it.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  Ws ws_;
  std::string closed_;
  Bytes last_;
};

// Gives each test its own relay and runtime. Derived fixtures change the relay's limits by
// overriding options().
class RelayServerTest : public ::testing::Test {
 protected:
  // The relay starts here and not in a constructor because options() is virtual: during
  // construction of this base class, an override in a derived fixture would not be reached.
  void SetUp() override { relay_ = testing::TestRelay::start(rt_.executor(), options()); }
  virtual ServerOptions options() { return {}; }

  // Returns before the connection is up, so tests call wait_connected() before they rely on it.
  // The client is also kept in clients_ so that TearDown can close it.
  std::shared_ptr<RelayClient> client(const SecretKey& key, RelayClient::Options o = {}) {
    auto c = RelayClient::start(rt_.executor(), relay_.url, key, relay_.trust, o);
    clients_.push_back(c);
    return c;
  }

  void TearDown() override {
    // Clients close before the relay. In the other order they would see their connection drop and
    // start reconnecting during the shutdown.
    for (auto& c : clients_) c->close();
    relay_.server->close();
  }

  // Declared first so that it is destroyed last: the relay and the clients both run on its
  // executor.
  core::Runtime rt_{4};
  testing::TestRelay relay_;
  std::vector<std::shared_ptr<RelayClient>> clients_;
};

TEST_F(RelayServerTest, TwoClientsExchangeDatagramsByNodeId) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka), b = client(kb);
  auto ia = Inbox::of(*a);
  auto ib = Inbox::of(*b);
  wait_connected(*a);
  wait_connected(*b);
  for (std::uint8_t i = 0; i < 50; ++i) {
    // Both the length and the content depend on i, so a lost, swapped or cut datagram shows up.
    // For i = 49 it is 1049 bytes of value 49.
    ASSERT_TRUE(a->send(kb.public_key(), Bytes(1000 + i, i)));
  }
  for (std::uint8_t i = 0; i < 50; ++i) {
    auto got = ib->pop();
    ASSERT_TRUE(got) << "datagram " << int(i) << " lost";
    EXPECT_EQ(got->first, ka.public_key());
    // The relay keeps the order of one sender's datagrams.
    EXPECT_EQ(got->second, Bytes(1000 + i, i));
  }
  ASSERT_TRUE(b->send(ka.public_key(), Bytes{42}));
  auto back = ia->pop();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, kb.public_key());
  EXPECT_EQ(back->second, Bytes{42});
  // One connect means that the whole exchange went over the first connection, without a silent
  // reconnect in between.
  EXPECT_EQ(a->stats().connects, 1u);
}

TEST_F(RelayServerTest, BurstOfSegmentsArrivesInOrder) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka), b = client(kb);
  auto ib = Inbox::of(*b);
  wait_connected(*a);
  wait_connected(*b);
  // 600 datagrams of 1200 bytes and a short last one: several batches' worth.
  Bytes data(600 * 1200 + 17);
  // Each datagram is filled with its own index modulo 256. Numbers 0, 256 and 512 therefore look
  // alike, but neighbours differ, which exposes reordering between them. The last one, number 600,
  // holds 88.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 1200);
  // 720017 bytes cut at 1200 give 600 full datagrams and one of 17 bytes, hence 601.
  ASSERT_EQ(a->send_segments(kb.public_key(), data, 1200), 601u);
  for (std::size_t i = 0; i < 601; ++i) {
    auto got = ib->pop();
    ASSERT_TRUE(got) << "datagram " << i << " lost";
    EXPECT_EQ(got->first, ka.public_key());
    auto begin = data.begin() + static_cast<std::ptrdiff_t>(i * 1200);
    // The last datagram is short, so begin + 1200 would point past the end of the data.
    auto end = i == 600 ? data.end() : begin + 1200;
    ASSERT_EQ(got->second, Bytes(begin, end)) << i;
  }
  // These counters go by datagram, not by batch: 601 on both sides, however the datagrams were
  // grouped on the way.
  EXPECT_EQ(a->stats().sent, 601u);
  EXPECT_EQ(b->stats().received, 601u);
}

TEST_F(RelayServerTest, BatchFromARawClientReachesEachDestinationWithItsProvenSource) {
  auto kb = SecretKey::generate(), kc = SecretKey::generate(), kd = SecretKey::generate();
  auto b = client(kb), c = client(kc), d = client(kd);
  auto ib = Inbox::of(*b);
  auto ic = Inbox::of(*c);
  auto id = Inbox::of(*d);
  wait_connected(*b);
  wait_connected(*c);
  wait_connected(*d);
  auto own = SecretKey::generate();
  RawClient raw(relay_);
  raw.join(own);
  // Entries name only a destination. The source that receivers see has to come from the key proven
  // in join(), which is what the comparisons with own.public_key() check.
  frame::BatchBuilder batch(frame::FrameType::send_batch);
  ASSERT_TRUE(batch.add(kb.public_key(), Bytes{1}));
  ASSERT_TRUE(batch.add(kc.public_key(), Bytes{2}));
  ASSERT_TRUE(batch.add(kb.public_key(), Bytes{3}));
  raw.write(batch.take());
  // The entry for c sits between the two for b, so b must get 1 and then 3: the batch is split by
  // destination and the order within each is kept.
  for (Bytes expected : {Bytes{1}, Bytes{3}}) {
    auto got = ib->pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, own.public_key());
    EXPECT_EQ(got->second, expected);
  }
  auto got = ic->pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, own.public_key());
  EXPECT_EQ(got->second, Bytes{2});
  // d was named nowhere: by the time b and c have theirs, it would have had something.
  EXPECT_EQ(id->size(), 0u);
  // Both datagrams for b have been popped, so anything left would be a duplicate or one meant for
  // somebody else.
  EXPECT_EQ(ib->size(), 0u);
}

TEST_F(RelayServerTest, ThirdClientNeverSeesOthersDatagrams) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate(), kc = SecretKey::generate();
  auto a = client(ka), b = client(kb), c = client(kc);
  auto ib = Inbox::of(*b);
  auto ic = Inbox::of(*c);
  wait_connected(*a);
  wait_connected(*b);
  wait_connected(*c);
  // The result of send is not looked at here; a datagram that did not get through makes one of the
  // 20 pops below fail.
  for (int i = 0; i < 20; ++i) a->send(kb.public_key(), Bytes{1, 2, 3});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ib->pop());
  // b has all of them, so c would have had them by now too.
  EXPECT_EQ(ic->size(), 0u);
}

TEST_F(RelayServerTest, ClientsWithoutAValidProofAreRefused) {
  auto victim_key = SecretKey::generate();
  auto victim = client(victim_key);
  auto inbox = Inbox::of(*victim);
  wait_connected(*victim);
  auto own = SecretKey::generate();
  struct Case {
    std::string label;
    // Each action must read the challenge before it sends its frame. Otherwise read_frame() in the
    // loop would return the challenge instead of the refusal.
    std::function<void(RawClient&)> act;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"datagram without proof",
       [&](RawClient& r) {
         r.challenge();
         r.send(frame::SendDatagram{victim_key.public_key(), Bytes{6, 6, 6}});
       },
       "not authenticated"},
      {"bad signature",
       [&](RawClient& r) {
         auto proof = frame::make_proof(own, r.challenge());
         // Flips a single bit of an otherwise valid signature, so nothing else can be the cause of
         // the refusal.
         proof.signature[10] ^= 0x40;
         r.send(proof);
       },
       "invalid proof"},
      {"signed with a key other than the one named",
       [&](RawClient& r) {
         auto c = r.challenge();
         r.send(
             frame::Proof{own.public_key(), frame::make_proof(SecretKey::generate(), c).signature});
       },
       "invalid proof"},
      {"claims the victim's node id",
       [&](RawClient& r) {
         auto c = r.challenge();
         // The signature is genuine but made with own, while the frame names the victim's key.
         // Accepting it would let one client receive another's datagrams.
         r.send(frame::Proof{victim_key.public_key(), frame::make_proof(own, c).signature});
       },
       "invalid proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient raw(relay_);
    c.act(raw);
    auto answer = raw.read_frame();
    ASSERT_TRUE(std::holds_alternative<frame::Refused>(answer));
    EXPECT_EQ(std::get<frame::Refused>(answer).reason, c.reason);
    // The relay gives the reason twice, first in a Refused frame and then in the WebSocket close,
    // and both must agree.
    EXPECT_EQ(raw.read_until_closed(), c.reason);
  }
  EXPECT_EQ(relay_.server->stats().refused, cases.size());
  // The victim kept its connection and received nothing.
  EXPECT_TRUE(victim->is_connected());
  EXPECT_EQ(inbox->size(), 0u);
  // An empty inbox could also mean a dead connection. A legitimate sender shows that the victim
  // still receives, and since its datagram is the first to come out, no forged one was queued
  // ahead of it.
  auto sender = client(SecretKey::generate());
  wait_connected(*sender);
  sender->send(victim_key.public_key(), Bytes{1});
  auto got = inbox->pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, sender->node_id());
}

TEST_F(RelayServerTest, ReplayedProofIsRefused) {
  auto key = SecretKey::generate();
  RawClient first(relay_);
  auto proof = frame::make_proof(key, first.challenge());
  first.send(proof);
  // Acceptance here shows that the proof itself is good, so the refusal below can only come from
  // using it again.
  ASSERT_TRUE(std::holds_alternative<frame::Accepted>(first.read_frame()));
  // Someone who recorded that proof cannot use it on a connection of their own.
  RawClient second(relay_);
  // The second connection's challenge is read but not answered; the proof sent next was made for
  // the first connection's challenge.
  second.challenge();
  second.send(proof);
  ASSERT_TRUE(std::holds_alternative<frame::Refused>(second.read_frame()));
}

// A client closed just before its runtime ends leaves its reader waiting for the writer;
// destroying their frames with the context must not wake one through the other (the
// writer's end signal once reached a reader already destroyed).
TEST_F(RelayServerTest, AClientClosedAsItsRuntimeEndsShutsDownCleanly) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Each round has a runtime of its own, which can be stopped without taking the relay's along.
    // The client is not made with client(), since TearDown would then close it long after its
    // runtime had gone.
    core::Runtime own(2);
    auto c = RelayClient::start(own.executor(), relay_.url, SecretKey::generate(), relay_.trust);
    wait_connected(*c);
    // Nothing waits between close() and stop(), so the client's coroutines may still be suspended
    // when the runtime ends. How far they get varies, hence the 50 rounds.
    c->close();
    own.stop();
  }
}

TEST_F(RelayServerTest, BadFramesCloseOnlyTheOffender) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka), b = client(kb);
  auto ib = Inbox::of(*b);
  wait_connected(*a);
  wait_connected(*b);
  struct Case {
    std::string label;
    Bytes message;
    bool binary;
    std::string reason;  // empty: the WebSocket layer closes before the relay sees it
  };
  Bytes oversized(frame::max_message_size + 1, 0);
  oversized[0] = 0x0a;
  // One type byte, the destination id and a datagram one byte over the limit: the smallest send
  // frame that is too large for its datagram.
  Bytes big_datagram(1 + p2p::NodeId::size + frame::max_datagram_size + 1, 0);
  big_datagram[0] = 0x05;
  // One entry whose length prefix says 0x100 bytes, followed by 3.
  Bytes short_entry = {0x0a, 0, 1};
  short_entry.insert(short_entry.end(), p2p::NodeId::size, 1);
  // The four length bytes 0, 0, 1, 0 are big-endian for 256, but only three bytes of data follow.
  short_entry.insert(short_entry.end(), {0, 0, 1, 0, 7, 7, 7});
  Bytes empty_entry = {0x0a, 0, 1};
  empty_entry.insert(empty_entry.end(), p2p::NodeId::size, 1);
  // Four zero bytes form a length of 0, so the entry is complete in form and is rejected for being
  // empty.
  empty_entry.insert(empty_entry.end(), 4, 0);
  std::vector<Case> cases = {
      {"oversized message", oversized, true, ""},
      {"datagram above its limit", big_datagram, true, "malformed frame"},
      {"unknown frame type", {0x7f, 1, 2, 3}, true, "malformed frame"},
      {"truncated send", {0x05, 1, 2, 3}, true, "malformed frame"},
      {"batch with a truncated length prefix", {0x0a, 0, 1, 9, 9}, true, "malformed frame"},
      {"batch entry shorter than its length", short_entry, true, "malformed frame"},
      {"batch with an empty datagram", empty_entry, true, "malformed frame"},
      {"batch counting more than its limit", {0x0a, 0xff, 0xff}, true, "malformed frame"},
      {"text message", {'h', 'i'}, false, "malformed frame"},
      {"server frame from a client", frame::encode(frame::Challenge{}), true, "unexpected frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient bad(relay_);
    // The client authenticates first, so that the close is caused by the bad frame and not by a
    // missing proof.
    bad.join(SecretKey::generate());
    bad.write_ignoring_errors(c.message, c.binary);
    auto reason = bad.read_until_closed();
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
    // Everyone else carries on.
    ASSERT_TRUE(a->send(kb.public_key(), Bytes{9}));
    auto got = ib->pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, ka.public_key());
  }
  EXPECT_TRUE(a->is_connected());
  EXPECT_TRUE(b->is_connected());
}

TEST_F(RelayServerTest, OversizedMessageIsWarnedAboutAndCounted) {
  core::log::Capture log;
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka), b = client(kb);
  auto ib = Inbox::of(*b);
  wait_connected(*a);
  wait_connected(*b);
  // Both ways a message can be too large: one frame, and fragments adding up.
  for (bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragments above the limit" : "one frame above the limit");
    // The counter adds up over both rounds, so each round compares with the value it started from.
    auto before = relay_.server->stats().oversized;
    // Drops the first round's warning, which would otherwise satisfy the check in the second
    // round.
    log.clear();
    RawClient bad(relay_);
    bad.join(SecretKey::generate());
    Bytes oversized(frame::max_message_size + 1, 0);
    oversized[0] = 0x0a;
    if (fragmented) {
      bad.write_fragmented_ignoring_errors(oversized, 16 * 1024);
    } else {
      bad.write_ignoring_errors(oversized, true);
    }
    bad.read_until_closed();
    // The client can see the close before the relay has updated its counter, so this polls for up
    // to about a second (100 times 10 ms).
    for (int i = 0; i < 100 && relay_.server->stats().oversized == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(relay_.server->stats().oversized, before + 1);
    // Matches the wording of the relay's log line, so a change to that text has to be made here as
    // well.
    EXPECT_TRUE(log.contains("trame trop grande"));
    // Everyone else carries on.
    ASSERT_TRUE(a->send(kb.public_key(), Bytes{9}));
    ASSERT_TRUE(ib->pop());
  }
}

// Runs the relay with a small queue per client, so that the limit is reached quickly.
class BoundedRelayTest : public RelayServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.limits.queue_frames = 64;
    o.limits.queue_bytes = 128 * 1024;
    return o;
  }
};

TEST_F(BoundedRelayTest, QueueTowardsAClientThatStopsReadingStaysBounded) {
  auto flood_key = SecretKey::generate();
  RelayClient::Options big;
  // The sender's own queue has room for the whole flood, 40,000 datagrams or 48 MB, against
  // 100,000 frames and 256 MiB. Drops should therefore happen at the relay, where the test looks
  // for them.
  big.queue_frames = 100'000;
  big.queue_bytes = 256 << 20;
  auto flood = client(flood_key, big);
  wait_connected(*flood);
  auto sink_key = SecretKey::generate();
  RawClient sink(relay_);
  sink.join(sink_key);  // and then never reads again

  const Bytes datagram(1200, 0x77);
  std::uint64_t most = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 1000; ++i) flood->send(sink_key.public_key(), datagram);
    std::this_thread::sleep_for(5ms);
    // Keeps the highest value sampled; a peak between two samples goes unnoticed.
    most = std::max(most, relay_.server->stats().queued_bytes);
  }
  // 48 MB were sent at a reader that takes nothing: the socket buffers fill, then the
  // relay's queue, and the rest is dropped.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (relay_.server->stats().dropped == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    most = std::max(most, relay_.server->stats().queued_bytes);
  }
  EXPECT_GT(relay_.server->stats().dropped, 0u);
  // The same 128 KiB as queue_bytes in options() above; the two must change together.
  EXPECT_LE(most, 128u * 1024);
  // The flooding sender is not punished for it: it stays connected.
  EXPECT_TRUE(flood->is_connected());
}

class ShortAuthRelayTest : public RelayServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    // Far below the 5 s that the test allows for its read, so the relay's timeout comes first.
    o.auth_timeout = 300ms;
    return o;
  }
};

TEST_F(ShortAuthRelayTest, SilentClientIsDroppedAfterTheAuthenticationTimeOut) {
  RawClient silent(relay_);
  // Takes the challenge off the stream, so that the next read can only end with the close.
  silent.challenge();
  EXPECT_FALSE(silent.read(5s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_.server->stats().connections != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(relay_.server->stats().connections, 0u);
}

TEST_F(RelayServerTest, ClientReconnectsAfterTheRelayRestarts) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  RelayClient::Options quick;
  // Short delays between attempts let the clients come back soon after the restart.
  quick.backoff_min = 20ms;
  quick.backoff_max = 200ms;
  auto a = client(ka, quick), b = client(kb, quick);
  auto ib = Inbox::of(*b);
  wait_connected(*a);
  wait_connected(*b);

  // The clients keep the URL they were started with, so the new relay has to listen on the same
  // address and port.
  auto at = relay_.server->local_endpoint();
  relay_.server->close();
  relay_.server.reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until both clients have noticed the loss. Otherwise wait_connected() below could succeed
  // on the strength of the old connection.
  while ((a->is_connected() || b->is_connected()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(a->is_connected());

  ServerOptions again;
  again.listen = at;
  // The clients trust this certificate only, so the new relay must present the same one.
  again.cert_pem = relay_.certificate.cert_pem;
  again.key_pem = relay_.certificate.key_pem;
  relay_.server = Server::start(rt_.executor(), again);
  wait_connected(*a);
  wait_connected(*b);
  ASSERT_TRUE(a->send(kb.public_key(), Bytes{3}));
  ASSERT_TRUE(ib->pop());
  // The first connection plus one reconnect. Attempts that failed while the relay was down must
  // not count.
  EXPECT_EQ(a->stats().connects, 2u);
}

TEST_F(RelayServerTest, ClientRefusesARelayItCannotVerify) {
  struct Case {
    std::string label;
    p2p::TlsTrust trust;
    std::string url;
  };
  auto port = std::to_string(relay_.server->local_endpoint().port());
  auto stranger = testing::self_signed();
  std::vector<Case> cases = {
      {"certificate trusted nowhere", p2p::TlsTrust{}, relay_.url.text},
      {"another certificate trusted", p2p::TlsTrust{{stranger.cert_pem}}, relay_.url.text},
      // The certificate names 127.0.0.1 and localhost, not this address.
      {"host name not in the certificate", relay_.trust, "https://127.0.0.2:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto url = p2p::parse_relay_url(c.url);
    // Started directly because client() would use the fixture's own URL and trust. These clients
    // are not in clients_, so each is closed by hand.
    auto cl = RelayClient::start(rt_.executor(), url, SecretKey::generate(), c.trust);
    EXPECT_FALSE(connects_within(*cl, 1500ms));
    cl->close();
  }
  // The positive counterpart: with the right trust and the certificate's other name, the same
  // relay is accepted.
  auto named = RelayClient::start(rt_.executor(), p2p::parse_relay_url("https://localhost:" + port),
                                  SecretKey::generate(), relay_.trust);
  EXPECT_TRUE(connects_within(*named, 5s));
  named->close();
}

TEST_F(RelayServerTest, PlainHttpsRequestGetsAStatusPage) {
  struct Case {
    std::string target;
    http::status status;
  };
  for (const auto& c : {Case{"/", http::status::ok}, Case{"/elsewhere", http::status::not_found}}) {
    SCOPED_TRACE(c.target);
    ssl::context tls(ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(relay_.certificate.cert_pem));
    tls.set_verify_mode(ssl::verify_peer);
    // Declared outside the coroutine so that the status and body can be checked after it has
    // finished.
    http::response<http::string_body> res;
    // A failing step fails the case with its own error.
    core::run_sync<void>([&]() -> Task<void> {
      beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, tls);
      co_await beast::get_lowest_layer(s).async_connect(relay_.server->local_endpoint(),
                                                        asio::use_awaitable);
      co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      // 11 stands for HTTP/1.1, which requires the Host header set below. There is no upgrade
      // header, so the relay sees an ordinary web request.
      http::request<http::empty_body> req(http::verb::get, c.target, 11);
      req.set(http::field::host, "127.0.0.1");
      co_await http::async_write(s, req, asio::use_awaitable);
      beast::flat_buffer buffer;
      co_await http::async_read(s, buffer, res, asio::use_awaitable);
    });
    EXPECT_EQ(res.result(), c.status);
    if (c.status == http::status::ok) {
      EXPECT_NE(res.body().find("lumora relay"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lumora::relay

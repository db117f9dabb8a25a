// The guest protocol end to end: a host node with the real handler, router and registry
// reload loop, guests on other nodes, a real relay, real share folders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <random>

#include "core/error.hpp"
#include "core/race.hpp"
#include "frame.hpp"
#include "host_node.hpp"
#include "p2p/constants.hpp"

namespace lumora::host {
namespace {

using namespace std::chrono_literals;
using guest::Guest;
using lumora::testing::bind;
using lumora::testing::eventually;
using lumora::testing::loopback_builder;
using lumora::testing::run;
using lumora::testing::run_error;
using lumora::testing::TempDir;
using lumora::testing::write_file;
using proto::Request;
using proto::Response;
using Clock = std::chrono::steady_clock;

// All refused invitations get this one text, so a guest cannot learn whether the id, the secret,
// the date or the share was at fault.
constexpr std::string_view denied = "access denied: unknown, revoked or expired invitation";

// How soon a revocation must close the guest's connection after the registry is saved: one
// reload period and the time to act. Sanitizers slow everything down several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto revocation_bound = 2000ms;
#else
constexpr auto revocation_bound = 500ms;
#endif

// Collects a download in memory. The slow hook lets a test stretch a transfer for as long as some
// condition is false.
struct MemorySink : guest::Sink {
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    // This is one pause per write, not a wait until slow() turns true: the transfer still
    // advances, a piece every 20 ms or so.
    if (slow && !slow()) co_await core::sleep(20ms);
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  core::Task<void> flush() override { co_return; }
  std::string data;
  std::function<bool()> slow;  // while it returns false, each write waits
};

// The WebRTC bridge's place, recording what the handler asks of it.
struct FakeSignalling : Signalling {
  core::Task<std::string> answer(const Ctx& ctx, std::string sdp) override {
    stun = ctx.stun;
    // This one SDP text stands for a bridge failure, which lets a test check how the handler words
    // the error it passes on.
    if (sdp == "fail") throw core::Error("no ICE candidates");
    co_return "answer to " + sdp;
  }
  core::Task<void> close_all() override {
    closed = true;
    co_return;
  }
  std::vector<std::string> stun;
  // Atomic because the executor sets it while the test thread polls it.
  std::atomic<bool> closed{false};
};

// The same size and seed always give the same bytes, so a test can rebuild the expected content
// instead of keeping it: many/3.bin is pattern(100'003, 3). Sizes and seeds differ between the
// sixteen files, so swapped contents would be noticed.
std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One share, "Documents", and one invitation to it, "Marie", with download allowed and no expiry.
// connect() only opens a connection; welcomed() also sends the Hello, after which other requests
// are accepted.
class GuestProtocol : public lumora::testing::HostOnRelay {
 protected:
  void SetUp() override {
    write_file(folder / "a.txt", "alpha");
    for (int i = 0; i < 16; ++i)
      write_file(folder / "many" / (std::to_string(i) + ".bin"), pattern(100'000 + i, i));
    // 8 MiB, large enough that a slowed reader is still in the middle of it when the invitation is
    // withdrawn.
    write_file(folder / "big.bin", pattern(8 << 20, 99));

    p2p::NodeId node = host_ep->node_id();
    invite = home.update([&](registry::Registry& r) {
      r.stun = {"stun:stun.test:3478"};
      share = r.add_zadud(folder.path(), "Documents").id;
      // The flag after the name is the right to download: true here shows up as download in the
      // Welcome, while the test without a bridge passes false and has its Read refused.
      return r.create_invite(node, share, "Marie", true, std::nullopt);
    });
    state = make_state(home.load());
    // The handler gets a factory and not a bridge. Keeping each result in signalling lets a test
    // inspect a bridge after its connection has ended.
    auto handler = std::make_shared<Handler>(state, activity, [this] {
      auto s = std::make_shared<FakeSignalling>();
      signalling.push_back(s);
      return s;
    });
    serve(std::string(alpn), handler);
    guest_ep = new_endpoint();
  }

  std::shared_ptr<Guest> connect() {
    return run(ex, Guest::connect(guest_ep, host_ep->addr(), std::string(alpn)));
  }
  Request hello(proto::Bytes8 id, proto::Bytes32 secret) {
    return Request{Request::Hello{id, secret}};
  }
  Request hello() { return hello(invite.ticket.invite, invite.ticket.secret); }

  // A guest that was welcomed.
  std::shared_ptr<Guest> welcomed() {
    auto g = connect();
    auto ex_ = run(ex, g->call(hello()));
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_TRUE(ex_.response.get<Response::Welcome>());
    return g;
  }

  TempDir folder;
  std::shared_ptr<p2p::Endpoint> guest_ep;
  std::string share;
  registry::NewInvite invite;
  std::vector<std::shared_ptr<FakeSignalling>> signalling;
};

TEST_F(GuestProtocol, WelcomeNamesTheShareAndRightsAndTheGuestIsListedWhileConnected) {
  auto g = connect();
  auto r = ask(*g, hello());
  auto w = r.get<Response::Welcome>();
  ASSERT_TRUE(w) << proto::to_text(r);
  EXPECT_EQ(w->zadud, "Documents");
  EXPECT_TRUE(w->browse);
  EXPECT_TRUE(w->download);

  ASSERT_TRUE(eventually([&] { return activity->peers().size() == 1; }));
  auto peers = activity->peers();
  EXPECT_EQ(peers[0].invite, "Marie");
  EXPECT_EQ(peers[0].zadud, "Documents");
  EXPECT_FALSE(peers[0].family);
  std::string who = guest_ep->node_id().short_id();
  EXPECT_TRUE(logs.contains(who + " connecté au partage « Documents » via l'invitation « Marie »"));

  auto list = ask(*g, {Request::List{""}});
  ASSERT_TRUE(list.get<Response::Entries>()) << proto::to_text(list);
  // A second Hello on a later stream.
  EXPECT_EQ(run_error(ex, g->call(hello())), "already authenticated");

  // Letting go of the guest ends the connection. The host must then both remove the peer and close
  // the bridge made for it.
  g.reset();
  EXPECT_TRUE(eventually([&] { return activity->peers().empty(); }));
  EXPECT_TRUE(eventually([&] { return signalling.size() == 1 && signalling[0]->closed; }));
}

TEST_F(GuestProtocol, RefusalsAreTheSameErrorAfterHalfASecond) {
  auto wrong_secret = invite.ticket.secret;
  // One flipped bit leaves a known invitation with a wrong secret. The change to the id below does
  // the reverse, a correct secret under an unknown id, so each check is reached separately.
  wrong_secret[0] ^= 1;
  auto unknown = invite.ticket.invite;
  unknown[3] ^= 1;
  p2p::NodeId node = host_ep->node_id();
  auto expired = home.update([&](registry::Registry& r) {
    // An expiry one unit before the current time means the invitation has already run out when it
    // is created.
    return r.create_invite(node, share, "old", false, registry::now() - 1);
  });
  // An invitation whose share record is gone (removing a share through the registry
  // removes its invitations too, so the record is edited directly).
  auto orphan = home.update([&](registry::Registry& r) {
    auto i = r.create_invite(node, share, "orphan", false, std::nullopt);
    r.invites.back().zadud = "gone";
    return i;
  });
  auto saved = home.load();
  // Marie's invitation, the expired one and the orphan. A smaller count would mean that a case
  // below no longer tests what its label says.
  ASSERT_EQ(saved.invites.size(), 3u);
  // Until the host's copy holds the new invitations it would refuse them as unknown. The expired
  // and orphan cases would then pass for the wrong reason.
  ASSERT_TRUE(eventually(
      [&] { return state->read([&](const registry::Registry& r) { return r == saved; }); }));
  struct Case {
    const char* label;
    Request hello;
  };
  const Case cases[] = {
      {"unknown invitation", hello(unknown, invite.ticket.secret)},
      {"wrong secret", hello(invite.ticket.invite, wrong_secret)},
      {"expired", hello(expired.ticket.invite, expired.ticket.secret)},
      {"share removed", hello(orphan.ticket.invite, orphan.ticket.secret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto g = connect();
    auto start = Clock::now();
    EXPECT_EQ(run_error(ex, g->call(c.hello)), denied);
    // The delay is measured for every case, so a refusal must not come back sooner for one cause
    // than for another.
    EXPECT_GE(Clock::now() - start, refusal_delay);
    EXPECT_TRUE(activity->peers().empty());
  }
  EXPECT_TRUE(logs.contains(guest_ep->node_id().short_id() + " : " + std::string(denied)));
  // A refusal has its own log line. It must not be reported a second time as a connection that
  // ended with an error.
  for (const auto& rec : logs.records())
    EXPECT_EQ(rec.text.find("connexion terminée"), std::string::npos) << rec.text;
}

TEST_F(GuestProtocol, RefusedGuestThatStaysIsReleasedAfterFiveSeconds) {
  auto g = connect();
  auto bad = invite.ticket.secret;
  bad[5] ^= 0x40;
  EXPECT_EQ(run_error(ex, g->call(hello(invite.ticket.invite, bad))), denied);
  // The clock starts once the refusal has reached the guest, which is later than the host's own
  // start of the five seconds. The lower bound of 4 s leaves room for that.
  auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return g->is_closed(); }, 20s));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 15s);
}

TEST_F(GuestProtocol, FirstRequestMustBeHello) {
  auto g = connect();
  auto e = run_error(ex, g->call({Request::List{""}}));
  // Only the fact of an error is checked on the guest's side. The exact cause is looked for in the
  // host's log, which also names the guest's node.
  EXPECT_TRUE(e);
  std::string who = guest_ep->node_id().short_id();
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("connexion terminée : " + who + ": Hello expected"); }));
  EXPECT_TRUE(eventually([&] { return g->is_closed(); }));
  EXPECT_TRUE(activity->peers().empty());
}

// A first request larger than a Hello is refused from its length alone, at once: a stranger
// announcing a large one must not make the host wait for it or hold it.
TEST_F(GuestProtocol, FirstRequestLargerThanAHelloEndsTheConnectionAtOnce) {
  auto g = connect();
  auto task = [](std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    auto bi = co_await conn->open_bi();
    std::vector<std::uint8_t> head = {0, 0x10, 0, 0};  // 1 MiB announced
    // The vector is filled up to 64 KiB including the four length bytes, a small part of the
    // announced 1,048,576. The host therefore has to decide without the whole message.
    head.resize(64 * 1024, 1);
    co_await bi.send->write(head);
    // The guest stays until the host closes, so the end of the connection cannot come from the
    // guest having left.
    co_await conn->closed();
  };
  auto start = Clock::now();
  // Spawned and not run, since the task ends only with the connection and the test has to watch
  // the log meanwhile.
  core::spawn(ex, task(g->connection()), "test", "big first request");
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("connexion terminée : message too large (1048576 bytes)"); },
      hello_time));
  // Half the Hello limit separates a refusal based on the length from one that merely follows when
  // the time runs out.
  EXPECT_LT(Clock::now() - start, hello_time / 2);
  EXPECT_TRUE(eventually([&] { return g->is_closed(); }));
}

// Strangers that never say Hello, each with a first request left unfinished and more
// streams full of bytes: together they hold what their small credit allows, and a guest
// gets in meanwhile.
TEST_F(GuestProtocol, StrangersWaitingForTheirHelloHoldLittleAndAGuestGetsIn) {
  constexpr int strangers = 20;
  auto flood = [](std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    auto first = co_await conn->open_bi();
    // 41 bytes are announced and three are sent, without finishing the stream. The host can
    // neither complete this first request nor call it truncated, so the stranger stays unadmitted.
    const std::uint8_t cut[] = {0, 0, 0, 41, 0, 1, 2};
    co_await first.send->write(cut);
    std::vector<std::uint8_t> chunk(64 * 1024, 3);
    std::vector<p2p::BiStream> more;
    for (int k = 0; k < 2; ++k) {
      more.push_back(co_await conn->open_bi());
      // Each stranger offers 2 streams of 16 chunks of 64 KiB, 2 MiB in all, so twenty of them
      // offer 40 MiB. The host's flow control has to keep most of it on their side.
      for (int i = 0; i < 16; ++i) co_await more.back().send->write(chunk);
    }
    co_await conn->closed();
  };
  // All at once and straight to the host's address, so that none reaches its Hello limit
  // during the test.
  std::vector<std::shared_ptr<p2p::Endpoint>> eps;
  for (int i = 0; i < strangers; ++i) {
    peers.push_back(bind(ex, loopback_builder()));
    eps.push_back(peers.back());
  }
  p2p::Addr direct = host_ep->addr();
  direct.relays.clear();
  std::mutex mu;
  std::vector<std::shared_ptr<Guest>> crowd;
  // Outlives its calls: a coroutine lambda's captures live in the lambda.
  auto one = [&](std::shared_ptr<p2p::Endpoint> ep) -> core::Task<void> {
    auto g = co_await Guest::connect(ep, direct, std::string(alpn));
    {
      std::lock_guard lock(mu);
      // The guests are kept so that the test can close them at the end. The mutex is needed
      // because several of these coroutines may finish connecting at the same moment.
      crowd.push_back(g);
    }
    co_await flood(g->connection());
  };
  for (auto& ep : eps) core::spawn(ex, one(ep), "test", "stranger");
  // Samples every 100 ms, for about 5 s at most, and stops early once all strangers are connected
  // and the buffered amount has not moved since the last sample. The figures are then taken at the
  // peak and not during the build-up.
  auto held = [&]() -> core::Task<p2p::EndpointStats> {
    p2p::EndpointStats s;
    // No real amount equals this starting value, so the first sample can never pass for a settled
    // one.
    std::size_t last = SIZE_MAX;
    for (int i = 0; i < 50; ++i) {
      co_await core::sleep(100ms);
      s = co_await host_ep->stats();
      if (s.unadmitted >= strangers && s.unadmitted_buffered == last) break;
      last = s.unadmitted_buffered;
    }
    co_return s;
  };
  auto s = run(ex, held());
  // An exact count: fewer would mean that some strangers were turned away, and the bound on memory
  // below would then prove less than it says.
  EXPECT_EQ(s.unadmitted, static_cast<std::size_t>(strangers))
      << "connections " << s.connections << " half-open " << s.half_open << " dropped "
      << s.initials_dropped;
  EXPECT_LE(s.unadmitted_buffered, strangers * p2p::limits::unadmitted_connection_window)
      << strangers << " strangers made the host hold " << s.unadmitted_buffered << " bytes";
  auto start = Clock::now();
  auto g = welcomed();
  EXPECT_LT(Clock::now() - start, 1s);
  auto after = run(ex, host_ep->stats());
  // The welcomed guest no longer counts, so the figure stays at the number of strangers.
  EXPECT_EQ(after.unadmitted, static_cast<std::size_t>(strangers)) << "the guest is admitted";
  std::lock_guard lock(mu);
  // Closing the connections releases the flood tasks, which otherwise remain blocked in a write or
  // in closed().
  for (auto& c : crowd) c->connection()->close(0, "");
}

// One guest asking for a large listing many times at once, over two connections, without
// reading the answers: the host builds a few at a time and keeps only a few answers
// unacknowledged per connection; each is answered in full once the guest reads.
TEST_F(GuestProtocol, ManyLargeListingsAtOnceAreBoundedAndAllAnswered) {
  constexpr int files = 20000;
  constexpr int connections = 2;
  constexpr int per_connection = 12;
  for (int i = 0; i < files; ++i) {
    // The files are empty because only their number and the length of their names make the listing
    // large.
    write_file(folder / "crowd" / fmt::format("a-rather-long-file-name-{:06}.txt", i), "");
  }
  std::vector<std::shared_ptr<Guest>> guests;
  for (int i = 0; i < connections; ++i) guests.push_back(welcomed());
  // The size of one answer is measured on a real listing, so the bound below follows the message
  // format and the file names instead of a fixed figure.
  auto frame = proto::to_frame(ask(*guests[0], Request{Request::List{"crowd"}})).size();

  std::vector<p2p::BiStream> streams;
  auto ask_all = [&]() -> core::Task<void> {
    for (auto& g : guests) {
      for (int k = 0; k < per_connection; ++k) {
        auto bi = co_await g->connection()->open_bi();
        Request list{Request::List{"crowd"}};
        co_await proto::write_msg(*bi.send, list);
        co_await bi.send->finish();
        // The streams are kept open and unread. Their answers have to wait at the host, which is
        // the load this test is about.
        streams.push_back(std::move(bi));
      }
    }
  };
  run(ex, ask_all());
  // Takes 20 samples over about 2 s and keeps the one with the most bytes being sent, as a single
  // sample could miss the peak.
  auto unread = [&]() -> core::Task<p2p::EndpointStats> {
    p2p::EndpointStats s, most;
    for (int i = 0; i < 20; ++i) {
      co_await core::sleep(100ms);
      s = co_await host_ep->stats();
      if (s.sending > most.sending) most = s;
    }
    co_return most;
  };
  auto most = run(ex, unread());
  // The limit applies per connection, so two connections may hold twice listings_per_connection
  // answers. Without it, all 24 answers could be held at once.
  EXPECT_LE(most.sending, connections * listings_per_connection * frame)
      << "answers nobody read held " << most.sending << " bytes at the host (one is " << frame
      << ")";
  // This limit is separate from the one on bytes: it counts the listings being built at the same
  // time on the whole node, whichever connection asked.
  EXPECT_LE(listing_work().peak, listings_per_node);

  auto read_all = [&]() -> core::Task<int> {
    int full = 0;
    for (auto& bi : streams) {
      auto r = co_await proto::read_msg<Response>(*bi.recv);
      auto e = r.get<Response::Entries>();
      // An answer counts only if it holds all 20,000 entries, so an error or a shortened listing
      // lowers the total.
      if (e && e->entries.size() == static_cast<std::size_t>(files)) ++full;
    }
    co_return full;
  };
  // 2 connections of 12 requests make 24. The limits may delay an answer but must not drop one.
  EXPECT_EQ(run(ex, read_all()), connections * per_connection);
}

TEST_F(GuestProtocol, NoStreamForTenSecondsDropsTheGuest) {
  auto g = connect();
  auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return g->is_closed(); }, 30s));
  // The guest opens no stream at all, so only the Hello limit can end this connection. The bound
  // is a second under the limit because the clock starts after connecting.
  EXPECT_GE(Clock::now() - start, 9s);
  EXPECT_TRUE(logs.contains("connexion terminée : Hello not received"));
}

// A first stream that fails must end the wait with its own error at once, not as a late
// "timed out" when the Hello limit runs out.
TEST_F(GuestProtocol, CutFirstRequestEndsTheConnectionAtOnceWithItsOwnError) {
  auto g = connect();
  auto task = [](std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    auto bi = co_await conn->open_bi();
    const std::uint8_t cut[] = {0, 0, 0, 41, 0, 1, 2};
    co_await bi.send->write(cut);
    // Finishing after 3 of the 41 announced bytes is what turns the request into a failed one. If
    // the stream stayed open, the host would go on waiting.
    co_await bi.send->finish();
  };
  auto start = Clock::now();
  run(ex, task(g->connection()));
  ASSERT_TRUE(eventually([&] { return logs.contains("connexion terminée : truncated message"); },
                         hello_time));
  EXPECT_LT(Clock::now() - start, hello_time / 2);
  EXPECT_FALSE(logs.contains("Hello not received"));
  EXPECT_TRUE(eventually([&] { return g->is_closed(); }));
}

// Stopping the node must not wait for a guest that connected and said nothing.
TEST_F(GuestProtocol, ShutdownDoesNotWaitForASilentGuest) {
  auto g = connect();
  // Time for the router to hand the connection to the handler, which waits for the Hello.
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  run(ex, router->shutdown());
  // Less than half the Hello limit shows that the pending wait was interrupted and not simply left
  // to run out.
  EXPECT_LT(Clock::now() - start, hello_time / 2);
  EXPECT_FALSE(logs.contains("Hello not received: timed out"));
}

TEST_F(GuestProtocol, CutRequestIsDroppedAndTheNextStreamIsServed) {
  auto g = welcomed();
  auto task = [](std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    auto bi = co_await conn->open_bi();
    const std::uint8_t cut[] = {0, 0, 0, 10, 1, 2, 3};
    co_await bi.send->write(cut);
    co_await bi.send->finish();
    std::vector<std::uint8_t> buf(16);
    try {
      // The result does not matter here; the read only waits until the host is done with the
      // stream. An exception is accepted as well, since a reset ends the stream too.
      co_await bi.recv->read_some(buf);
    } catch (const std::exception&) {
    }
  };
  run(ex, task(g->connection()));
  std::string who = guest_ep->node_id().short_id();
  EXPECT_TRUE(eventually([&] { return logs.contains(who + " : truncated message"); }));
  // A truncated message ends the connection only while the Hello is awaited. After the Welcome it
  // costs the guest that one stream.
  EXPECT_TRUE(ask(*g, {Request::Stat{"a.txt"}}).get<Response::Entry>());
}

TEST_F(GuestProtocol, OffersGoToTheBridge) {
  auto g = welcomed();
  auto r = ask(*g, {Request::Offer{"v=0"}});
  auto a = r.get<Response::Answer>();
  ASSERT_TRUE(a) << proto::to_text(r);
  EXPECT_EQ(a->sdp, "answer to v=0");
  ASSERT_EQ(signalling.size(), 1u);
  // The STUN servers come from the registry and reach the bridge through the context handed to
  // answer().
  EXPECT_EQ(signalling[0]->stun, std::vector<std::string>{"stun:stun.test:3478"});
  // The bridge's own error is passed on behind a prefix, and a failed offer is an ordinary error
  // answer to the guest.
  EXPECT_EQ(run_error(ex, g->call({Request::Offer{"fail"}})),
            "WebRTC unavailable: no ICE candidates");
}

TEST(GuestProtocolNoBridge, OfferWithoutABridgeIsUnavailable) {
  core::Runtime rt{4};
  auto ex = rt.executor();
  TempDir data, folder;
  auto home = registry::Home::open(data / "home");
  auto host_ep = bind(ex, loopback_builder());
  auto inv = home.update([&](registry::Registry& r) {
    auto id = r.add_zadud(folder.path(), "S").id;
    return r.create_invite(host_ep->node_id(), id, "x", false, std::nullopt);
  });
  // No bridge factory is given, so the handler has to answer offers itself. The node is built by
  // hand because the fixture always supplies one.
  auto handler = std::make_shared<Handler>(make_state(home.load()), activity::Activity::create());
  auto router = p2p::Router::Builder(host_ep).accept(std::string(alpn), handler).spawn();
  auto guest_ep = bind(ex, loopback_builder());
  auto g = run(ex, Guest::connect(guest_ep, host_ep->addr(), std::string(alpn)));
  auto w = run(ex, g->call({Request::Hello{inv.ticket.invite, inv.ticket.secret}}));
  // Browsing is allowed and downloading is not, which follows from the false given to
  // create_invite. The Read below is then refused on that right, although no file "x" exists.
  EXPECT_EQ(*w.response.get<Response::Welcome>(), (Response::Welcome{"S", true, false}));
  EXPECT_EQ(run_error(ex, g->call({Request::Offer{"v=0"}})),
            "WebRTC unavailable: not supported by this host");
  EXPECT_EQ(run_error(ex, g->call({Request::Read{"x", 0, {}, {}}})), "permission denied");
  std::ostringstream os;
  os << *handler;
  // rfind with position 0 can match only at the start, so this is a test of the prefix.
  EXPECT_EQ(os.str().rfind("Handler { state: ", 0), 0u);
  run(ex, router->shutdown());
}

TEST_F(GuestProtocol, SixteenConcurrentReadsOnOneGuest) {
  auto g = welcomed();
  // Guest, path and version are taken by value because the reads outlive the loop iteration that
  // starts them. Each read has its own sink inside its coroutine.
  auto one = [](std::shared_ptr<Guest> g, std::string path,
                proto::Version v) -> core::Task<std::string> {
    MemorySink sink;
    co_await g->read(path, 0, std::nullopt, v, sink);
    co_return sink.data;
  };
  auto all = [&]() -> core::Task<void> {
    using Reads = std::vector<std::pair<int, std::string>>;
    auto results = std::make_shared<Reads>();
    auto left = std::make_shared<std::atomic<int>>(16);
    // Waiting on a notification keeps this coroutine from blocking an executor thread that the
    // sixteen reads need.
    auto done = std::make_shared<core::Notify>(co_await asio::this_coro::executor);
    for (int i = 0; i < 16; ++i) {
      auto path = "many/" + std::to_string(i) + ".bin";
      // The read names the version it expects, so the entry has to be fetched first.
      auto entry = co_await g->stat(path);
      asio::co_spawn(ex, one(g, path, entry.version), [=](std::exception_ptr e, std::string data) {
        EXPECT_FALSE(e);
        // Static so that all sixteen completion handlers share one mutex. A member of the lambda
        // would be a separate one in each of them.
        static std::mutex mu;
        {
          std::lock_guard lock(mu);
          results->emplace_back(i, std::move(data));
        }
        // The counter goes down after the result is stored, so whoever reaches zero knows that all
        // sixteen are in the vector.
        if (--*left == 0) done->notify_one();
      });
    }
    co_await done->notified();
    EXPECT_EQ(results->size(), 16u);
    for (auto& [i, data] : *results) {
      SCOPED_TRACE(i);
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing 100,000 bytes of
      // binary data, as EXPECT_EQ would.
      EXPECT_TRUE(data == pattern(100'000 + i, i));
    }
  };
  run(ex, all());
  // Only the reads count as files; the sixteen stat calls leave the counter alone.
  EXPECT_EQ(activity->files.load(), 16u);
}

TEST_F(GuestProtocol, RevocationClosesTheConnectionWithCode403) {
  struct Case {
    const char* label;
    std::function<void(registry::Registry&)> change;
  };
  const Case cases[] = {
      {"revoked", [&](registry::Registry& r) { r.revoke(invite.invite.id); }},
      {"expired",
       [&](registry::Registry& r) {
         // Setting the expiry to the current moment ends an invitation that was valid when the
         // guest was welcomed, so the check made at the Hello cannot be what catches it.
         for (auto& i : r.invites) i.expires_at = registry::now();
       }},
      {"share removed", [&](registry::Registry& r) { r.remove_zadud(share); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from the original invitation and share.
    registry::Registry original = state->read([](const registry::Registry& r) { return r; });
    auto g = welcomed();
    auto entry = run(ex, g->stat("big.bin"));

    // A read in flight: the sink holds the transfer back until the connection is gone.
    MemorySink sink;
    // Every write pauses while the connection is open, which keeps the 8 MiB read unfinished until
    // the host closes. Afterwards the sink no longer holds anything back.
    sink.slow = [g] { return g->is_closed(); };
    std::promise<std::optional<std::string>> in_flight;
    asio::co_spawn(ex, g->read("big.bin", 0, std::nullopt, entry.version, sink),
                   [&](std::exception_ptr e, std::uint64_t) {
                     in_flight.set_value(e ? std::optional(core::chain(e)) : std::nullopt);
                   });
    // The host must already show a file being read. Otherwise the change could arrive before the
    // transfer and no read would be in flight.
    ASSERT_TRUE(eventually(
        [&] { return !activity->peers().empty() && !activity->peers()[0].reading.empty(); }));

    home.update([&](registry::Registry& r) { c.change(r); });
    auto saved = Clock::now();
    ASSERT_TRUE(eventually([&] { return g->is_closed(); }, 10s));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - saved);
    RecordProperty(std::string("close_after_save_ms_") + c.label, static_cast<int>(took.count()));
    EXPECT_LT(took, revocation_bound);

    auto why = g->connection()->close_reason();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->remote_application(403));
    EXPECT_EQ(why->reason, "invitation revoked");
    // get() also waits for the read to finish. The sink and the promise are locals that the read
    // refers to, so they must not go out of scope before it ends.
    EXPECT_EQ(in_flight.get_future().get(), "access revoked by the owner");
    EXPECT_EQ(run_error(ex, g->stat("a.txt")), "access revoked by the owner");
    EXPECT_TRUE(logs.contains(guest_ep->node_id().short_id() +
                              " : invitation « Marie » révoquée, connexion fermée"));
    EXPECT_TRUE(eventually([&] { return activity->peers().empty(); }));

    // Restoring the original brings back the same invitation and share, so the ticket kept by the
    // fixture works again in the next case. The wait below makes sure that the host has seen it.
    home.save(original);
    ASSERT_TRUE(eventually(
        [&] { return state->read([&](const registry::Registry& r) { return r == original; }); }));
  }
}

TEST_F(GuestProtocol, InvitationWithoutExpiryStaysOpen) {
  auto g = welcomed();
  // Long enough for several reload periods, so a missing expiry wrongly taken for a past one would
  // have closed the connection by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(g->is_closed());
  EXPECT_TRUE(ask(*g, {Request::Stat{"a.txt"}}).get<Response::Entry>());
}

TEST_F(GuestProtocol, ShareFolderGoneBeforeArrivalEndsTheConnectionAfterWelcome) {
  // The Welcome depends on the registry alone and is still sent. The missing folder is noticed
  // only afterwards, and the guest is never listed as connected.
  std::filesystem::remove_all(folder.path());
  auto g = connect();
  auto r = ask(*g, hello());
  EXPECT_TRUE(r.get<Response::Welcome>());
  EXPECT_TRUE(eventually([&] { return g->is_closed(); }));
  EXPECT_TRUE(
      eventually([&] { return logs.contains("connexion terminée : No such file or directory"); }));
  EXPECT_TRUE(activity->peers().empty());
}

TEST_F(GuestProtocol, ServedThroughTheRelayAlone) {
  auto hidden = loopback_builder({relay.url}, relay.trust);
  // Both ends have to be limited: this endpoint neither offers nor uses direct paths, and the
  // address built below gives only the host's node id and the relay.
  hidden.hide_direct_addresses().disable_direct_paths();
  auto relayed_ep = bind(ex, hidden);
  p2p::Addr by_relay;
  by_relay.node = host_ep->node_id();
  by_relay.relays = {relay.url};
  auto g = run(ex, Guest::connect(relayed_ep, by_relay, std::string(alpn)));
  auto r = ask(*g, hello());
  ASSERT_TRUE(r.get<Response::Welcome>()) << proto::to_text(r);
  EXPECT_TRUE(g->connection()->path().relayed);
  auto entry = run(ex, g->stat("many/3.bin"));
  MemorySink sink;
  // read() returns the number of bytes delivered, which must equal the size recorded in the
  // version.
  EXPECT_EQ(run(ex, g->read("many/3.bin", 0, std::nullopt, entry.version, sink)),
            entry.version.size);
  EXPECT_TRUE(sink.data == pattern(100'003, 3));
  g.reset();
  // This endpoint was bound in the test itself and not through new_endpoint(), so the test closes
  // it and waits for the end.
  relayed_ep->close();
  run(ex, relayed_ep->closed());
}

TEST(ReloadLoop, UnreadableRegistryKeepsTheCopy) {
  core::Runtime rt{2};
  TempDir data;
  auto home = registry::Home::open(data / "home");
  registry::Registry first;
  first.relays = {"https://one.test"};
  home.save(first);
  auto state = make_state(home.load());
  std::atomic<bool> running{true};
  core::log::Capture logs;
  std::promise<void> stopped;
  asio::co_spawn(rt.executor(), reload_loop(home, state, [&] { return running.load(); }),
                 [&](std::exception_ptr) { stopped.set_value(); });

  // The file is overwritten directly because home.save() could only write a valid registry. The
  // loop has to report the failure and carry on, since a later good file must still be picked up.
  write_file(data / "home/registry.json", "{ not json");
  ASSERT_TRUE(eventually([&] {
    return logs.contains("registre illisible, conservé en mémoire : invalid registry.json");
  }));
  EXPECT_EQ(state->read([](const registry::Registry& r) { return r; }), first);

  registry::Registry second;
  second.relays = {"https://two.test"};
  home.save(second);
  EXPECT_TRUE(eventually(
      [&] { return state->read([&](const registry::Registry& r) { return r == second; }); }));

  // The loop checks this flag through a reference to a local variable, so the test waits for the
  // loop to stop before returning.
  running = false;
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

// An unchanged file is neither parsed nor put in place again; a saved one wakes the tasks
// waiting for a new copy.
TEST(ReloadLoop, OnlyANewFileReplacesTheCopyAndWakesItsWaiters) {
  core::Runtime rt{2};
  TempDir data;
  auto home = registry::Home::open(data / "home");
  registry::Registry first;
  first.relays = {"https://one.test"};
  home.save(first);
  auto state = make_state(home.load());
  std::atomic<bool> running{true};
  std::promise<void> stopped;
  asio::co_spawn(rt.executor(), reload_loop(home, state, [&] { return running.load(); }),
                 [&](std::exception_ptr) { stopped.set_value(); });
  // The first pass always puts a copy in place, even though the content equals what make_state was
  // given. Generation 1 is therefore the baseline for the checks below.
  ASSERT_TRUE(eventually([&] { return state->generation() == 1; })) << "the first pass parses";
  std::this_thread::sleep_for(5 * reload_interval);
  EXPECT_EQ(state->generation(), 1u) << "an unchanged file replaced the copy";

  std::promise<Clock::time_point> woken;
  // replaced(1) completes once the generation has gone past 1. The waiter starts before the save,
  // so it has to be woken by the new copy.
  asio::co_spawn(rt.executor(), state->replaced(1),
                 [&](std::exception_ptr) { woken.set_value(Clock::now()); });
  registry::Registry second;
  second.relays = {"https://two.test"};
  home.save(second);
  auto saved = Clock::now();
  auto fut = woken.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // One period may pass before the loop looks at the file. The second period and the 500 ms are a
  // margin for slow machines.
  EXPECT_LT(fut.get() - saved, 2 * reload_interval + 500ms);
  EXPECT_EQ(state->read([](const registry::Registry& r) { return r; }), second);
  EXPECT_EQ(state->generation(), 2u);

  // Waiting honours cancellation, and a waiter that comes late returns at once.
  EXPECT_EQ(run_error(rt.executor(), core::with_timeout(50ms, state->replaced(2))), "timed out");
  // The generation is 2 by now. Waiting for a change from 2 had to time out above, while a change
  // from 1 has already happened.
  run(rt.executor(), state->replaced(1));
  running = false;
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace lumora::host

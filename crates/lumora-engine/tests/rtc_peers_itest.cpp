// The bookkeeping of a guest's WebRTC connections against real webrtcbin peer connections
// on loopback, answering a browser's recorded offer: the limit of 8 (also for offers made
// at the same time), refusals, the gathering cap with a silent STUN server, and close_all.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/error.hpp"
#include "core/log.hpp"
#include "nodes.hpp"
#include "rtc.hpp"
#include "webrtc/test_hooks.hpp"

namespace lumora::rtc {
namespace {

using namespace std::chrono_literals;
using lumora::testing::run;
using lumora::testing::run_error;
using Clock = std::chrono::steady_clock;

std::string chromium_offer() {
  std::ifstream in(std::string(LUMORA_WEBRTC_TESTDATA) + "/chromium_offer.sdp", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Options loopback() {
  Options o;
  o.local = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return o;
}

class RtcPeers : public ::testing::Test {
 protected:
  // Every connection is closed and released before the runtime its strands run on goes.
  ~RtcPeers() override {
    run(ex, peers->close_all());
    peers.reset();
    EXPECT_TRUE(webrtc::wait_released(std::chrono::seconds(10)));
  }
  host::Ctx ctx() {
    host::Ctx c;
    c.activity = activity;
    return c;
  }
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  std::shared_ptr<activity::Activity> activity = activity::Activity::create();
  std::shared_ptr<Peers> peers = std::make_shared<Peers>(ex, loopback());
  core::log::Capture logs;
  // Outlives the calls that take it by reference, also when a test body stops early.
  host::Ctx guest;
};

TEST_F(RtcPeers, EightConnectionsThenTheNinthIsRefused) {
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto answer = run(ex, peers->answer(ctx(), chromium_offer()));
    EXPECT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    EXPECT_NE(answer.find(" 127.0.0.1 "), std::string::npos) << answer;
  }
  EXPECT_EQ(run_error(ex, peers->answer(ctx(), chromium_offer())), std::string(too_many_text));
}

TEST_F(RtcPeers, TwentyOffersAtOnceGiveAtMostEight) {
  // All twenty are in flight before the first answer completes. A spawned answer starts
  // after this statement ends, so the context it reads must be the fixture's.
  guest = ctx();
  std::vector<std::future<std::string>> outcomes;
  for (int i = 0; i < 20; ++i) {
    auto p = std::make_shared<std::promise<std::string>>();
    outcomes.push_back(p->get_future());
    asio::co_spawn(
        ex, peers->answer(guest, chromium_offer()),
        [p](std::exception_ptr e, std::string) { p->set_value(e ? core::chain(e) : "answer"); });
  }
  std::size_t answered = 0, refused = 0;
  for (auto& f : outcomes) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto o = f.get();
    if (o == "answer") {
      ++answered;
    } else if (o == too_many_text) {
      ++refused;
    } else {
      ADD_FAILURE() << o;
    }
  }
  EXPECT_EQ(answered, 8u);
  EXPECT_EQ(refused, 12u);
  EXPECT_EQ(run(ex, peers->size()), 8u);
}

TEST_F(RtcPeers, BadOffersAreRefusedAndLeaveNothing) {
  struct Case {
    const char* label;
    std::string sdp;
    std::string expected;
  };
  const Case cases[] = {
      {"not SDP", "hello", "invalid SDP offer: line 1: expected a letter, '=' and a value"},
      {"no data channel", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
       "invalid SDP offer: no data-channel section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_error(ex, peers->answer(ctx(), c.sdp)), c.expected);
  }
  EXPECT_EQ(run(ex, peers->size()), 0u);
  // The refused offers took no slot.
  for (int i = 0; i < 8; ++i) run(ex, peers->answer(ctx(), chromium_offer()));
  EXPECT_EQ(run(ex, peers->size()), 8u);
}

TEST_F(RtcPeers, ASilentStunServerDoesNotHoldTheAnswerPastFiveSeconds) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = ctx();
  c.stun = {"stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
  auto start = Clock::now();
  auto answer = run(ex, peers->answer(c, chromium_offer()));
  auto took = Clock::now() - start;
  // libnice gives up on an unanswered server after about 2 s; the 5 s cap bounds the rest.
  EXPECT_LT(took, gather_time + 1s);
  // The host candidates gathered by then are in the answer.
  EXPECT_NE(answer.find(" 127.0.0.1 "), std::string::npos) << answer;
  EXPECT_GT(silent.available(), 0u) << "the STUN server was never asked";

  // Without STUN the answer comes as soon as gathering completes.
  start = Clock::now();
  run(ex, peers->answer(ctx(), chromium_offer()));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(RtcPeers, CloseAllClosesEveryConnectionAndAnAnswerCompletingLaterClosesItsOwn) {
  for (int i = 0; i < 3; ++i) run(ex, peers->answer(ctx(), chromium_offer()));
  ASSERT_EQ(run(ex, peers->size()), 3u);

  // An offer still gathering (its STUN server never answers) when the guest goes.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = ctx();
  c.stun = {"stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
  const host::Ctx late_ctx = c;
  auto late = std::make_shared<std::promise<std::string>>();
  auto result = late->get_future();
  asio::co_spawn(ex, peers->answer(late_ctx, chromium_offer()),
                 [late](std::exception_ptr e, std::string) {
                   late->set_value(e ? core::chain(e) : "answered");
                 });
  std::this_thread::sleep_for(500ms);
  logs.clear();
  run(ex, peers->close_all());
  EXPECT_EQ(run(ex, peers->size()), 0u);
  // Each of the three reports its close.
  std::size_t closed = 0;
  for (const auto& r : logs.records()) {
    if (r.target == "lumora_engine::rtc" && r.text == "WebRTC : closed") ++closed;
  }
  EXPECT_EQ(closed, 3u);

  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::string(ended_text));
  EXPECT_EQ(run(ex, peers->size()), 0u);
  // A new offer on the ended guest connection builds nothing.
  EXPECT_EQ(run_error(ex, peers->answer(ctx(), chromium_offer())), std::string(ended_text));
}

TEST_F(RtcPeers, APipelineThatDoesNotStopHoldsNeitherTheListNorCloseAllPastTheBound) {
  run(ex, peers->answer(ctx(), chromium_offer()));
  // The GLib thread stalls past the 10 s a close may take, as a pipeline that does not stop.
  const auto hold = 14s;
  const auto start = Clock::now();
  webrtc::testing::hold_loop(std::chrono::duration_cast<std::chrono::milliseconds>(hold));
  auto closing = std::make_shared<std::promise<void>>();
  auto closed = closing->get_future();
  asio::co_spawn(ex, peers->close_all(), [closing](std::exception_ptr) { closing->set_value(); });
  std::this_thread::sleep_for(300ms);

  // Counting (as an offer does) does not wait behind the stuck close.
  const auto asked = Clock::now();
  EXPECT_EQ(run(ex, peers->size()), 0u);
  EXPECT_LT(Clock::now() - asked, 2s) << "the list's lock was held across the close";

  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 13s) << "close_all waited for the stuck pipeline";
  // The pipeline stops once the thread is free again; the fixture then sees it released.
  std::this_thread::sleep_until(start + hold + 500ms);
}

}  // namespace
}  // namespace lumora::rtc

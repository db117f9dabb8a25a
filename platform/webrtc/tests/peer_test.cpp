// Answering a real browser offer with webrtcbin: descriptions, gathering, the ICE settings
// that end up in the answer, and the close. Data channels are exercised with a real
// browser in tests/browser.
#include "webrtc/webrtc.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "webrtc/stun.hpp"

namespace lumora::webrtc {
namespace {

using namespace std::chrono_literals;

// Read in binary mode so that the CRLF line ends of the SDP stay as they are. A missing file gives
// an empty string, which shows up later as a refused offer.
std::string chromium_offer() {
  std::ifstream in(std::string(LUMORA_WEBRTC_TESTDATA) + "/chromium_offer.sdp", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The callbacks come from the runtime's threads while the test thread polls, hence the atomic flag
// and the mutex around the list.
struct Recorder : EventHandler {
  void on_ice_gathering_state_change(GatheringState s) override {
    if (s == GatheringState::complete) gathered = true;
  }
  void on_connection_state_change(ConnectionState s) override {
    std::lock_guard lock(mu);
    states.push_back(s);
  }
  // Returns a copy made under the lock, so a test can inspect it while further states arrive.
  std::vector<ConnectionState> seen() {
    std::lock_guard lock(mu);
    return states;
  }
  std::atomic<bool> gathered{false};
  std::mutex mu;
  std::vector<ConnectionState> states;
};

// Blocks the test thread, not a thread of the runtime, until the task ends, with a limit of 60
// seconds.
template <class T>
T run(asio::any_io_executor ex, core::Task<T> t) {
  return core::block_on(ex, std::move(t), 60s);
}

Config loopback() {
  Config c;
  // Port 0 lets the system pick a free port, so several connections can be open at once without a
  // clash.
  c.local = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

// The offer must be set before an answer can be made from it. The answer returned is the text from
// before gathering; tests that want the candidates read local_description() later. `pc` is taken
// by value so that the coroutine keeps it alive while suspended.
core::Task<Description> negotiate(std::shared_ptr<PeerConnection> pc, std::string offer) {
  co_await pc->set_remote_description(SdpType::offer, std::move(offer));
  auto answer = co_await pc->create_answer();
  co_await pc->set_local_description(answer.type, answer.sdp);
  co_return answer;
}

// The condition is tested before the clock, so it is checked at least once even with a limit of
// zero.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The destructor's body runs before the members are destroyed, so the wait for released
// connections happens while `rt` still exists. The test's own locals are gone by then.
class Peer : public ::testing::Test {
 protected:
  // The GLib thread may still hold a closing connection, with its strand on `rt`.
  ~Peer() override { EXPECT_TRUE(wait_released(10s)); }
  core::Runtime rt{2};
  asio::any_io_executor ex = rt.executor();
};

TEST_F(Peer, AnswerToABrowserOfferHoldsLoopbackUdpCandidatesOnly) {
  auto rec = std::make_shared<Recorder>();
  auto pc = run(ex, PeerConnection::create(ex, loopback(), rec));
  auto answer = run(ex, negotiate(pc, chromium_offer()));
  EXPECT_EQ(answer.type, SdpType::answer);
  EXPECT_NE(answer.sdp.find("m=application"), std::string::npos) << answer.sdp;

  // Gathering goes on after set_local_description has returned, so the candidates are looked for
  // only once it is complete.
  ASSERT_TRUE(eventually([&] { return rec->gathered.load(); }));
  auto local = pc->local_description();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->type, SdpType::answer);
  // Every gathered candidate is in the description itself: nothing is trickled.
  EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos) << local->sdp;
  // The spaces on both sides make this match a whole field of a candidate line, not part of a
  // longer address.
  EXPECT_NE(local->sdp.find(" 127.0.0.1 "), std::string::npos) << local->sdp;
  // ICE-TCP is off.
  EXPECT_EQ(local->sdp.find(" tcp "), std::string::npos) << local->sdp;
  EXPECT_EQ(local->sdp.find(" TCP "), std::string::npos) << local->sdp;

  run(ex, pc->close());
  EXPECT_FALSE(pc->local_description());
  // The closed event may arrive after close() has returned, so it is polled for. Only the last
  // state counts, since others come before it.
  ASSERT_TRUE(eventually([&] {
    auto s = rec->seen();
    return !s.empty() && s.back() == ConnectionState::closed;
  }));
  // A second close finds it done.
  run(ex, pc->close());
  EXPECT_EQ(rec->seen().back(), ConnectionState::closed);
  EXPECT_THROW(run(ex, pc->create_answer()), core::Error);
}

TEST_F(Peer, OffersThatFailTheChecksNeverReachTheStack) {
  auto pc = run(ex, PeerConnection::create(ex, loopback(), std::make_shared<Recorder>()));
  struct Case {
    const char* label;
    std::string sdp;
  };
  // The first case is not SDP at all. The second has the v=, o=, s= and t= lines in order but no
  // m= section, so it gets further into the checks.
  const Case cases[] = {
      {"not SDP", "hello"},
      {"no data-channel section", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      run(ex, pc->set_remote_description(SdpType::offer, c.sdp));
      // This records a failure without throwing, so the catch does not see it and the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // The message is the same for both cases; the reason is in the nested cause, which is not
      // compared here.
      EXPECT_EQ(std::string(e.what()), "invalid SDP offer");
    }
  }
  // The connection is still usable for a good offer afterwards.
  auto answer = run(ex, negotiate(pc, chromium_offer()));
  EXPECT_NE(answer.sdp.find("a=fingerprint:"), std::string::npos);
  run(ex, pc->close());
}

TEST_F(Peer, ASilentStunServerKeepsGatheringOpenWhileHostCandidatesAreThere) {
  // A UDP socket that reads nothing: STUN requests to it go unanswered.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config c = loopback();
  // The list starts with an entry that is no URL, to show that it is skipped and the STUN server
  // after it is still used.
  c.ice_servers.push_back(
      {{"not a url", "stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port())}, "", ""});
  auto rec = std::make_shared<Recorder>();
  auto pc = run(ex, PeerConnection::create(ex, c, rec));
  run(ex, negotiate(pc, chromium_offer()));
  // With host candidates alone gathering would be over by now. If it is still open, the stack is
  // waiting for the silent server.
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(rec->gathered.load()) << "the STUN server was never asked";
  auto local = pc->local_description();
  ASSERT_TRUE(local);
  EXPECT_NE(local->sdp.find(" 127.0.0.1 "), std::string::npos) << local->sdp;
  // Nothing reads from the socket, so a request that arrived is still in its buffer.
  EXPECT_GT(silent.available(), 0u) << "no STUN request reached the server";
  run(ex, pc->close());
}

// The value of the first "a=<key>:" line of `sdp`.
std::string sdp_value(const std::string& sdp, const std::string& key) {
  auto at = sdp.find("a=" + key + ":");
  if (at == std::string::npos) return {};
  // Skips "a=", the key and the colon: for "ice-pwd" that is 7 + 3 = 10 characters. The value then
  // runs to the next CR or LF.
  at += key.size() + 3;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// A connectivity check as a browser sends it: USERNAME and MESSAGE-INTEGRITY.
core::Bytes check(std::uint8_t id, const std::string& username, const std::string& key) {
  core::Bytes m;
  core::put_be16(m, 0x0001);
  core::put_be16(m, 0);
  core::put_be32(m, 0x2112A442);
  // All 12 bytes of the transaction id are `id`. A response repeats the transaction id, so one
  // byte of it tells which check was answered.
  for (int i = 0; i < 12; ++i) m.push_back(id);
  core::put_be16(m, 0x0006);
  core::put_be16(m, static_cast<std::uint16_t>(username.size()));
  m.insert(m.end(), username.begin(), username.end());
  // Pads the attribute to a multiple of 4. Its own length field, written above, keeps the size
  // without padding.
  m.resize((m.size() + 3) & ~std::size_t{3}, 0);
  // The signature covers a header length that already counts MESSAGE-INTEGRITY, 4 + 20 bytes,
  // though it is appended later. The 20-byte header is not counted: with a 40-byte username `m`
  // holds 64 bytes here and the length is 68.
  core::put_be16(std::span<std::uint8_t>(m.data() + 2, 2),
                 static_cast<std::uint16_t>(m.size() + 24 - 20));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), m.data(), m.size(), mac, &n);
  core::put_be16(m, 0x0008);
  core::put_be16(m, 20);
  m.insert(m.end(), mac, mac + 20);
  return m;
}

TEST_F(Peer, AClosedConnectionRefusesTheChecksOfWhoeverKnowsItsPassword) {
  auto rec = std::make_shared<Recorder>();
  auto pc = run(ex, PeerConnection::create(ex, loopback(), rec));
  run(ex, negotiate(pc, chromium_offer()));
  ASSERT_TRUE(eventually([&] { return rec->gathered.load(); }));
  // Read before the close, after which there is no local description.
  const std::string sdp = pc->local_description()->sdp;
  const std::string ufrag = sdp_value(sdp, "ice-ufrag");
  const std::string pwd = sdp_value(sdp, "ice-pwd");
  // "a=candidate:1 1 UDP 2015363327 127.0.0.1 41827 typ host"
  const auto at = sdp.find(" 127.0.0.1 ");
  ASSERT_NE(at, std::string::npos) << sdp;
  const auto port = static_cast<unsigned short>(std::stoi(sdp.substr(at + 11)));
  ASSERT_FALSE(ufrag.empty() || pwd.empty()) << sdp;
  run(ex, pc->close());

  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint host(asio::ip::make_address("127.0.0.1"), port);
  // Each of the two bad checks has one fault only: `wrong` has the right fragment with another
  // key, `stranger` the right key with another fragment.
  const auto wrong = check(1, ufrag + ":browser", pwd + "x");
  const auto stranger = check(2, "stranger:browser", pwd);
  const auto right = check(3, ufrag + ":browser", pwd);
  core::Bytes reply(2048);
  std::size_t got = 0;
  // Sent again until answered: the port may still be the stopped stack's for a moment.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got == 0 && std::chrono::steady_clock::now() < end) {
    // The bad checks go out before the good one in each round, so an answer to either would be
    // likely to arrive first and fail the id test below.
    for (const auto* m : {&wrong, &stranger, &right}) s.send_to(asio::buffer(*m), host);
    // Waits up to 20 times 10 ms, about 200 ms, before the three are sent again.
    for (int i = 0; i < 20 && got == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      if (s.available() > 0) got = s.receive(asio::buffer(reply));
    }
  }
  ASSERT_GE(got, 20u) << "no answer";
  reply.resize(got);
  // Only the check signed with the password got an answer, and it is the refusal.
  EXPECT_EQ(reply[8], 3);
  EXPECT_EQ(core::get_be16(reply), 0x0111);
  EXPECT_EQ(core::get_be16(std::span<const std::uint8_t>(reply).subspan(20)), 0x0009);
  // The code is split over two bytes, hundreds and remainder: 4 and 3 give 403.
  EXPECT_EQ(reply[26] * 100 + reply[27], stun::refusal_code);
}

// A caller that fixed the candidates' port binds it again with its next connection, even
// right after closing the last one: nothing else may hold it then.
TEST_F(Peer, ANewConnectionOnAFixedPortGetsItRightAfterTheLastOneClosed) {
  unsigned short port = 0;
  {
    // The inner scope closes the probe socket before the first connection binds the port it found.
    asio::io_context io;
    asio::ip::udp::socket probe(io,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  Config fixed;
  fixed.local = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  const std::string candidate = " 127.0.0.1 " + std::to_string(port) + " typ host";
  // The second round starts as soon as close() has returned, with no pause or retry, so a port
  // still held at that point makes it fail.
  for (int round = 0; round < 2; ++round) {
    auto rec = std::make_shared<Recorder>();
    auto pc = run(ex, PeerConnection::create(ex, fixed, rec));
    run(ex, negotiate(pc, chromium_offer()));
    ASSERT_TRUE(eventually([&] { return rec->gathered.load(); }));
    const std::string sdp = pc->local_description()->sdp;
    EXPECT_NE(sdp.find(candidate), std::string::npos) << "round " << round << ":\n" << sdp;
    run(ex, pc->close());
  }
}

TEST_F(Peer, ManyConnectionsBuildAndCloseConcurrently) {
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  // All six exist before the first is negotiated. Gathering is not waited for, so a close may come
  // while its connection is still gathering.
  for (int i = 0; i < 6; ++i) {
    pcs.push_back(run(ex, PeerConnection::create(ex, loopback(), std::make_shared<Recorder>())));
  }
  // The lambda is kept in a variable because its coroutine reaches the captures through the lambda
  // object, which must outlive the task. run() blocks until the task is done.
  auto all = [&]() -> core::Task<void> {
    for (auto& pc : pcs) co_await negotiate(pc, chromium_offer());
    for (auto& pc : pcs) co_await pc->close();
  };
  run(ex, all());
  for (auto& pc : pcs) EXPECT_FALSE(pc->local_description());
}

}  // namespace
}  // namespace lumora::webrtc

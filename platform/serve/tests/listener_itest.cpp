// The listening side of the HTTPS servers on loopback: certificates, binding, accepting,
// closing, and the sessions closing reaches.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "failure.hpp"
#include "http/testing.hpp"
#include "serve/listener.hpp"

namespace lumora::serve {
namespace {
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

using testing::failure;

bool starts_with(const std::string& s, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of a long text is
  // not scanned.
  return s.rfind(prefix, 0) == 0;
}

TEST(TlsContext, TakesAMatchingPairAndNamesWhatIsWrong) {
  // Two pairs made separately, so that b's key is well formed but does not fit a's certificate.
  auto a = http::testing::self_signed();
  auto b = http::testing::self_signed();
  EXPECT_EQ(failure([&] { tls_context(a.cert_pem, a.key_pem, "relay"); }), "no error");

  auto bad_cert = failure([&] { tls_context("not a certificate", a.key_pem, "relay"); });
  EXPECT_TRUE(starts_with(bad_cert, "invalid relay certificate: ")) << bad_cert;
  auto bad_key = failure([&] { tls_context(a.cert_pem, "not a key", "directory"); });
  EXPECT_TRUE(starts_with(bad_key, "invalid directory private key: ")) << bad_key;
  // A key of another certificate is no key for this one.
  auto other_key = failure([&] { tls_context(a.cert_pem, b.key_pem, "relay"); });
  EXPECT_TRUE(starts_with(other_key, "invalid relay private key: ")) << other_key;
}

// Gives each test a runtime of its own; `rt` is declared before `ex` because `ex` is taken from
// it.
class Listening : public ::testing::Test {
 protected:
  core::Runtime rt{2};
  asio::any_io_executor ex = rt.executor();
};

TEST_F(Listening, NamesItsAddressAsAnHttpsUrl) {
  Listener v4(ex, {asio::ip::make_address("127.0.0.1"), 0}, "test");
  // Port 0 was asked for, so a nonzero one shows that the address was read back after binding.
  ASSERT_NE(v4.local_endpoint().port(), 0);
  EXPECT_EQ(v4.url(), "https://127.0.0.1:" + std::to_string(v4.local_endpoint().port()));
  // Needs IPv6 loopback on the machine, as the constructor throws when it cannot bind.
  Listener v6(ex, {asio::ip::make_address("::1"), 0}, "test");
  EXPECT_EQ(v6.url(), "https://[::1]:" + std::to_string(v6.local_endpoint().port()));
}

TEST_F(Listening, ATakenPortIsRefusedWithItsAddress) {
  // Stays alive to hold the port while the second listener tries it. On Linux, reuse_address does
  // not let two sockets listen on one port.
  Listener first(ex, {asio::ip::make_address("127.0.0.1"), 0}, "test");
  auto port = first.local_endpoint().port();
  auto error = failure([&] { Listener(ex, {asio::ip::make_address("127.0.0.1"), port}, "test"); });
  EXPECT_TRUE(starts_with(error, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": "))
      << error;
}

TEST_F(Listening, HandsEachConnectionOnUntilToldToStop) {
  Listener listener(ex, {asio::ip::make_address("127.0.0.1"), 0}, "test");
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  std::set<unsigned short> client_ports;
  // The clients connect before accept runs: the kernel completes the handshakes and queues them in
  // the listen backlog, so these blocking connects do not wait for the loop.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(listener.local_endpoint());
    client_ports.insert(clients.back().local_endpoint().port());
  }
  std::set<unsigned short> seen;
  core::block_on(ex, listener.accept([&](tcp::socket s) {
    seen.insert(s.remote_endpoint().port());
    // The set grows 1, 2, 3, so `take` answers true, true, false. Without the false the loop would
    // wait for a fourth connection until the time limit.
    return seen.size() < 3;
  }),
                 60s);
  EXPECT_EQ(seen, client_ports);
}

TEST_F(Listening, CloseEndsTheAcceptLoop) {
  auto listener =
      std::make_unique<Listener>(ex, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}, "test");
  auto at = listener->local_endpoint();
  int taken = 0;
  // block_on holds up its caller, so the loop is waited for on another thread while this one calls
  // close.
  auto loop = std::async(std::launch::async, [&] {
    core::block_on(ex, listener->accept([&](tcp::socket) {
      ++taken;
      return true;
    }),
                   60s);
  });
  // This may come before the loop has begun its accept. An accept on a closed acceptor fails as
  // well, and the loop then finds it closed and returns.
  listener->close();
  // `take` would return true, so the loop returns only once the acceptor is closed; the port is
  // therefore free when it is bound again below.
  loop.get();
  EXPECT_EQ(taken, 0);
  // Closed means the port is let go of, and the listener may go before a pending close.
  listener.reset();
  EXPECT_EQ(failure([&] { Listener again(ex, at, "test"); }), "no error");
}

struct Session {
  int id;
};

// The three sessions get keys 1, 2 and 3. One is removed by key, one expires while its entry stays
// in the map, so close must return `a` alone.
TEST(SessionsOfAServer, CloseReachesTheOpenOnesAndRefusesNewOnes) {
  Sessions<Session> sessions;
  auto a = std::make_shared<Session>(Session{1});
  auto b = std::make_shared<Session>(Session{2});
  auto gone = std::make_shared<Session>(Session{3});
  auto ka = sessions.add(a);
  auto kb = sessions.add(b);
  auto kg = sessions.add(gone);
  EXPECT_NE(ka, 0u);
  EXPECT_NE(kb, 0u);
  EXPECT_NE(ka, kb);
  sessions.remove(kb);  // ended on its own
  gone.reset();         // dropped without being removed
  (void)kg;

  auto open = sessions.close();
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front()->id, 1);
  // Keys start at 1, so the 0 of a refused session cannot be mistaken for a real key.
  EXPECT_EQ(sessions.add(std::make_shared<Session>(Session{4})), 0u);
  // The second close gives nullopt rather than an empty list, so a caller can tell it from closing
  // a server with no open sessions.
  EXPECT_FALSE(sessions.close().has_value());
}

}  // namespace
}  // namespace lumora::serve

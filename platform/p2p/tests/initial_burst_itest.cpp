// What a flood of connection attempts does to a listening endpoint: valid ClientHello
// Initials, thousands of them, from one socket or a few, while a guest dials.
#include <gtest/gtest.h>

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/race.hpp"
#include "p2p/constants.hpp"
#include "p2p/net_path.hpp"
#include "p2p/quic_tls.hpp"
#include "p2p/test_hooks.hpp"
#include "quic_support.hpp"

namespace lumora::p2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// How long the burst's half-open connections live. The guest must get in while they are
// still there, which its admission is checked against instead of a clock: the flood
// overruns the server's socket buffer, so the guest may lose an Initial to the kernel and
// send it again only after its probe time-out, a second and more.
constexpr auto burst_handshake_timeout = 10s;
// Deadlines that only catch a hang.
constexpr auto hang_limit = 30s;
using udp = asio::ip::udp;

// A real client's first datagrams: a fresh connection, TLS session and key share each
// time, as an attacker with a QUIC stack would send. A client kept alive answers the
// server's Retry with its token, and goes no further.
class InitialMaker {
 public:
  struct Client {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    udp::endpoint local;
    udp::endpoint server;
    bool answered = false;
    ~Client() {
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
    }
  };

  std::vector<std::uint8_t> make(const udp::endpoint& local, const udp::endpoint& server) {
    Client c;
    return start(c, local, server);
  }

  // The Initial of a client kept in `c`, for answer().
  std::vector<std::uint8_t> start(Client& c, const udp::endpoint& local,
                                  const udp::endpoint& server) {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      randombytes_buf(dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t len, void*) {
      cid->datalen = len;
      randombytes_buf(cid->data, len);
      randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = detail::now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    scid.datalen = 16;
    randombytes_buf(dcid.data, dcid.datalen);
    randombytes_buf(scid.data, scid.datalen);
    c.local = local;
    c.server = server;
    auto path = detail::NetPath::of(local, server);
    auto view = path.view();
    EXPECT_EQ(ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &view, NGTCP2_PROTO_VER_V1, &cb,
                                     &settings, &params, nullptr, nullptr),
              0);
    c.ref = ngtcp2_crypto_conn_ref{
        [](ngtcp2_crypto_conn_ref* r) { return static_cast<ngtcp2_conn*>(r->user_data); }, c.conn};
    std::string alpn = test_alpn;
    c.tls = detail::make_session(creds_, false, &c.ref, &alpn, {});
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return write(c);
  }

  // The server's answer to `c`'s Initial: a Retry gives the Initial that carries its token
  // (empty for anything else, and after the first).
  std::vector<std::uint8_t> answer(Client& c, std::span<const std::uint8_t> pkt) {
    if (c.answered) return {};
    ngtcp2_pkt_hd hd;
    if (ngtcp2_pkt_decode_hd_long(&hd, pkt.data(), pkt.size()) < 0 || hd.type != NGTCP2_PKT_RETRY) {
      return {};
    }
    auto path = detail::NetPath::of(c.local, c.server);
    auto view = path.view();
    ngtcp2_pkt_info pi{};
    ngtcp2_conn_read_pkt(c.conn, &view, &pi, pkt.data(), pkt.size(), detail::now_ns());
    c.answered = true;
    return write(c);
  }

 private:
  std::vector<std::uint8_t> write(Client& c) {
    std::vector<std::uint8_t> out(1452);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, out.data(), out.size(), detail::now_ns());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  detail::TlsCredentials creds_{SecretKey::generate()};
};

// A guest on another address than the attackers' (127.0.0.1 is the listener's).
Builder guest_builder() {
  Builder b = loopback_builder();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.2"), 0});
  return b;
}

udp::endpoint attacker_at(int address) {
  return udp::endpoint(asio::ip::make_address_v4("127.0.0." + std::to_string(10 + address)), 0);
}

class InitialBurst : public EndpointsTest {};

TEST_F(InitialBurst, AGuestGetsInDuringTheBurstAndNothingStaysAfterIt) {
  struct Case {
    std::string label;
    int sockets;
    int per_socket;
  };
  std::vector<Case> cases = {
      {"4,096 Initials from one socket must not fill the table", 1, 4096},
      {"512 Initials from each of 8 addresses: half-open ones pile up, a Retry lets the guest in",
       8, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = loopback_builder();
    b.options().handshake_timeout = burst_handshake_timeout;
    auto server = endpoints.bind(b);
    auto guest = endpoints.bind(guest_builder());
    auto server_at = direct_addr(*server).direct.front();
    auto connections_before = test_hooks::live_connections();

    InitialMaker maker;
    asio::io_context io;
    std::vector<udp::socket> sockets;
    std::vector<std::vector<std::vector<std::uint8_t>>> initials(c.sockets);
    for (int s = 0; s < c.sockets; ++s) {
      sockets.emplace_back(io, attacker_at(s));
      for (int i = 0; i < c.per_socket; ++i) {
        initials[s].push_back(maker.make(sockets.back().local_endpoint(), server_at));
      }
    }
    std::thread burst([&] {
      for (int i = 0; i < c.per_socket; ++i) {
        for (int s = 0; s < c.sockets; ++s) {
          boost::system::error_code ec;
          sockets[s].send_to(asio::buffer(initials[s][i]), server_at, 0, ec);
        }
      }
    });
    // The guest dials once the burst has filled what a source or the table may hold.
    auto filled = [&]() -> core::Task<void> {
      for (;;) {
        auto s = co_await server->stats();
        if (c.sockets == 1 ? s.initials_dropped > 0 : s.retries_sent > 0) co_return;
        co_await core::sleep(5ms);
      }
    };
    auto dial = [&]() -> core::Task<void> {
      co_await core::with_timeout(hang_limit, filled(), "the burst never filled the table");
      auto accepted = [&]() -> core::Task<void> {
        auto in = co_await server->accept();
        if (in) co_await answer_all(in);
      };
      core::spawn(ex, accepted(), "test", "answer");
      auto out = co_await core::with_timeout(
          hang_limit, guest->connect(direct_addr(*server), test_alpn), "the guest never got in");
      EXPECT_EQ(co_await core::with_timeout(hang_limit, ask(out, "hello")), "re:hello");
      // Answered, the server has finished the guest's handshake: what is half-open is the
      // burst's.
      auto admitted = co_await server->stats();
      EXPECT_GT(admitted.half_open, 0u)
          << "the guest got in only once the burst's half-open connections had ended";
      out->close(0, "");
    };
    try {
      run(ex, dial());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    burst.join();

    auto during = run(ex, server->stats());
    EXPECT_LT(during.half_open, 200u);
    if (c.sockets == 1) {
      EXPECT_GT(during.initials_dropped, 0u);
    } else {
      EXPECT_GT(during.retries_sent, 0u);
    }
    // Half-open connections end with their handshake time-out, and take their memory along.
    auto after = [&]() -> core::Task<EndpointStats> {
      EndpointStats s;
      auto deadline = std::chrono::steady_clock::now() + burst_handshake_timeout + hang_limit;
      while (std::chrono::steady_clock::now() < deadline) {
        co_await core::sleep(100ms);
        s = co_await server->stats();
        // The guest's own connection lingers until its close is sent, also counted here.
        if (s.half_open == 0 && s.connections == 0 &&
            test_hooks::live_connections() <= connections_before) {
          break;
        }
      }
      co_return s;
    };
    auto s = run(ex, after());
    EXPECT_EQ(s.half_open, 0u);
    EXPECT_EQ(s.connections, 0u);
    EXPECT_LE(test_hooks::live_connections(), connections_before);
    endpoints.close_all();
  }
}

// An attacker that answers every Retry with its token, from many ports of a few addresses:
// the count per address holds it back, whatever its ports, and a guest from another
// address gets in at once.
TEST_F(InitialBurst, RetryAnsweringFloodIsHeldToWhatItsAddressesMayHave) {
  constexpr int addresses = 8;
  constexpr int ports = 32;
  auto b = loopback_builder();
  b.options().handshake_timeout = burst_handshake_timeout;
  auto server = endpoints.bind(b);
  auto guest = endpoints.bind(guest_builder());
  auto server_at = direct_addr(*server).direct.front();

  InitialMaker maker;
  asio::io_context io;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  std::vector<std::unique_ptr<InitialMaker::Client>> clients;
  for (int a = 0; a < addresses; ++a) {
    for (int p = 0; p < ports; ++p) {
      sockets.push_back(std::make_unique<udp::socket>(io, attacker_at(a)));
      sockets.back()->non_blocking(true);
      clients.push_back(std::make_unique<InitialMaker::Client>());
      auto first = maker.start(*clients.back(), sockets.back()->local_endpoint(), server_at);
      sockets.back()->send_to(asio::buffer(first), server_at);
    }
  }
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      bool any = false;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        udp::endpoint from;
        boost::system::error_code ec;
        auto n = sockets[i]->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) continue;
        any = true;
        auto again = maker.answer(*clients[i], std::span(buf.data(), n));
        if (!again.empty()) sockets[i]->send_to(asio::buffer(again), server_at, 0, ec);
      }
      if (!any) std::this_thread::sleep_for(1ms);
    }
  });

  // Until the flood holds all it can: Retries were answered and nothing more gets in.
  auto filled = [&]() -> core::Task<EndpointStats> {
    EndpointStats s, last;
    for (int i = 0; i < 200; ++i) {
      co_await core::sleep(50ms);
      s = co_await server->stats();
      if (s.retries_sent > 0 && i > 10 && s.half_open == last.half_open) break;
      last = s;
    }
    co_return s;
  };
  auto during = run(ex, filled());
  EXPECT_GT(during.retries_sent, 0u);
  EXPECT_LE(during.half_open, addresses * limits::half_open_per_source)
      << "answered Retries from many ports of one address each took a slot";

  auto dial = [&]() -> core::Task<std::chrono::steady_clock::duration> {
    auto accepted = [&]() -> core::Task<void> {
      auto in = co_await server->accept();
      if (in) co_await answer_all(in);
    };
    core::spawn(ex, accepted(), "test", "answer");
    auto start = std::chrono::steady_clock::now();
    auto out = co_await core::with_timeout(
        hang_limit, guest->connect(direct_addr(*server), test_alpn), "the guest never got in");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(co_await core::with_timeout(hang_limit, ask(out, "hello")), "re:hello");
    out->close(0, "");
    co_return took;
  };
  auto took = run(ex, dial());
  EXPECT_LT(took, 1s) << "a guest from another address waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms during the flood";
  stop = true;
  pump.join();
  endpoints.close_all();
}

// Half-open connections and their endpoint must not keep each other alive: an endpoint
// closed and dropped after its executor stopped (a program shutting down without waiting
// for closed()) leaves nothing behind.
TEST(EndpointLifetime, HalfOpenConnectionsGoWithTheirEndpoint) {
  auto before = test_hooks::live_connections();
  {
    auto rt = std::make_unique<core::Runtime>(2);
    auto ep = bind(rt->executor(), loopback_builder());
    auto at = direct_addr(*ep).direct.front();
    asio::io_context io;
    udp::socket attacker(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    InitialMaker maker;
    for (int i = 0; i < 4; ++i)
      attacker.send_to(asio::buffer(maker.make(attacker.local_endpoint(), at)), at);
    for (int i = 0; i < 100 && test_hooks::live_connections() < before + 4; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(test_hooks::live_connections(), before + 4);
    rt->stop();
    ep->close();
    ep.reset();
  }
  EXPECT_EQ(test_hooks::live_connections(), before);
}

}  // namespace
}  // namespace lumora::p2p

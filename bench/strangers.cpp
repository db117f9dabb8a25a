// What strangers and one greedy guest make a host hold, against the same host idle:
//   bench_strangers PORT NODE INVITE SECRET HOSTPID
// runs three attacks on a bench_host process in turn, each followed by a quiet spell:
//   strangers  600 peers without an invitation from 40 addresses, each with a first request
//              left unfinished and 4 MiB on a second stream, for 5 s;
//   retry      4,096 Initials from 4,096 ports of one address, each Retry answered;
//   listings   one invited guest asking for the 100,000-entry folder "big" 200 times at
//              once over 3 connections.
// For each it prints "phase NAME idle_mb=I peak_mb=P settled_mb=S admission_ms=A": the host's
// resident size before, at its largest during and 3 s after, and how long a guest from
// another address (127.0.0.2) took to be welcomed during the attack.
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "core/text.hpp"
#include "frame.hpp"
#include "guest.hpp"
#include "p2p/net_path.hpp"
#include "p2p/quic_tls.hpp"

using namespace lumora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::Request;
using proto::Response;
using udp = asio::ip::udp;

namespace {

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(600));
}

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// The host's resident size, sampled every 50 ms while it runs.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid), thread_([this] { loop(); }) {}
  ~Sampler() {
    done_ = true;
    thread_.join();
  }
  void reset() { peak_ = rss_kb(pid_); }
  long peak() const { return peak_; }
  long now() const { return rss_kb(pid_); }

 private:
  void loop() {
    while (!done_) {
      long r = rss_kb(pid_);
      if (r > peak_) peak_ = r;
      std::this_thread::sleep_for(50ms);
    }
  }
  int pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct Target {
  p2p::Addr addr;
  proto::Bytes8 invite{};
  proto::Bytes32 secret{};
};

p2p::Builder builder_at(const std::string& address) {
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4(address), 0});
  b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  // What the attacker queues of its own is no part of the figures.
  b.options().send_buffer = 64 * 1024;
  return b;
}

core::Task<std::shared_ptr<guest::Guest>> welcome(std::shared_ptr<p2p::Endpoint> ep,
                                                  const Target& t) {
  auto g = co_await guest::Guest::connect(ep, t.addr, std::string(guest::zadud_alpn));
  Request hello{Request::Hello{t.invite, t.secret}};
  auto answer = co_await g->call(std::move(hello));
  if (!answer.response.get<Response::Welcome>()) throw core::Error("not welcomed");
  co_return g;
}

// A guest from another address: how long until it is welcomed (-1: not within 10 s).
double admission_ms(asio::any_io_executor ex, const Target& t) {
  auto ep = run(ex, builder_at("127.0.0.2").bind(ex));
  auto start = Clock::now();
  double ms = -1;
  try {
    auto g = run(ex, core::with_timeout(10s, welcome(ep, t), "not welcomed in time"));
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    g->connection()->close(0, "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strangers: the guest was not let in: %s\n", core::chain(e).c_str());
  }
  ep->close();
  return ms;
}

void report(const char* name, long idle, long peak, long settled, double admission) {
  std::printf("phase %s idle_mb=%.1f peak_mb=%.1f settled_mb=%.1f admission_ms=%.0f\n", name,
              idle / 1024.0, peak / 1024.0, settled / 1024.0, admission);
  std::fflush(stdout);
}

// ---- strangers ------------------------------------------------------------------------

core::Task<void> stranger(std::shared_ptr<p2p::Endpoint> ep, p2p::Addr addr,
                          std::shared_ptr<core::Semaphore> dialling,
                          std::shared_ptr<std::atomic<bool>> leave) {
  std::shared_ptr<p2p::Connection> conn;
  {
    auto permit = co_await dialling->acquire();
    try {
      conn = co_await core::with_timeout(3s, ep->connect(addr, std::string(guest::zadud_alpn)));
    } catch (const std::exception&) {
      co_return;  // turned away
    }
  }
  try {
    auto first = co_await conn->open_bi();
    const std::uint8_t cut[] = {0, 0, 0, 41, 0, 1, 2};
    co_await first.send->write(cut);
    auto bulk = co_await conn->open_bi();
    std::vector<std::uint8_t> chunk(64 * 1024, 7);
    for (int i = 0; i < 64 && !*leave; ++i) co_await bulk.send->write(chunk);
    while (!*leave) co_await core::sleep(100ms);
  } catch (const std::exception&) {
  }
  conn->close(0, "");
}

void strangers_phase(asio::any_io_executor ex, Sampler& s, const Target& t) {
  constexpr int addresses = 40;
  constexpr int per_address = 15;
  long idle = s.now();
  s.reset();
  std::vector<std::shared_ptr<p2p::Endpoint>> eps;
  auto leave = std::make_shared<std::atomic<bool>>(false);
  auto dialling = std::make_shared<core::Semaphore>(ex, 64);
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < per_address; ++i) {
      eps.push_back(run(ex, builder_at("127.0.0." + std::to_string(10 + a)).bind(ex)));
      core::spawn(ex, stranger(eps.back(), t.addr, dialling, leave), "bench", "stranger");
    }
  }
  std::this_thread::sleep_for(3s);
  double admitted = admission_ms(ex, t);
  std::this_thread::sleep_for(2s);
  long peak = s.peak();
  *leave = true;
  std::this_thread::sleep_for(500ms);
  for (auto& ep : eps) ep->close();
  eps.clear();
  std::this_thread::sleep_for(3s);
  report("strangers", idle, peak, s.now(), admitted);
}

// ---- Retry-answering flood ---------------------------------------------------------------

// One client's first flight, kept until it has answered the server's Retry.
class Client {
 public:
  Client(asio::io_context& io, const udp::endpoint& local, const udp::endpoint& server,
         const p2p::detail::TlsCredentials& creds)
      : sock_(io, local), server_(server) {
    sock_.non_blocking(true);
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
    settings.initial_ts = p2p::detail::now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    scid.datalen = 16;
    randombytes_buf(dcid.data, dcid.datalen);
    randombytes_buf(scid.data, scid.datalen);
    path_ = p2p::detail::NetPath::of(sock_.local_endpoint(), server_);
    auto view = path_.view();
    ngtcp2_conn_client_new(&conn_, &dcid, &scid, &view, NGTCP2_PROTO_VER_V1, &cb, &settings,
                           &params, nullptr, nullptr);
    ref_ = ngtcp2_crypto_conn_ref{
        [](ngtcp2_crypto_conn_ref* r) { return static_cast<ngtcp2_conn*>(r->user_data); }, conn_};
    std::string alpn(guest::zadud_alpn);
    tls_ = p2p::detail::make_session(creds, false, &ref_, &alpn, {});
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    send();
  }
  ~Client() {
    ngtcp2_conn_del(conn_);
    gnutls_deinit(tls_);
  }
  // Answers a Retry once; true when it did.
  bool poll() {
    if (answered_) return false;
    std::uint8_t buf[2048];
    udp::endpoint from;
    boost::system::error_code ec;
    auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return false;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_pkt_decode_hd_long(&hd, buf, n) < 0 || hd.type != NGTCP2_PKT_RETRY) return false;
    auto view = path_.view();
    ngtcp2_pkt_info pi{};
    ngtcp2_conn_read_pkt(conn_, &view, &pi, buf, n, p2p::detail::now_ns());
    answered_ = true;
    send();
    return true;
  }

 private:
  void send() {
    std::uint8_t out[1452];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out, sizeof(out), p2p::detail::now_ns());
    if (n <= 0) return;
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(out, static_cast<std::size_t>(n)), server_, 0, ec);
  }

  udp::socket sock_;
  udp::endpoint server_;
  p2p::detail::NetPath path_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool answered_ = false;
};

void retry_phase(asio::any_io_executor ex, Sampler& s, const Target& t) {
  constexpr int initials = 4096;
  constexpr int batch = 256;  // sockets open at once
  long idle = s.now();
  s.reset();
  p2p::detail::TlsCredentials creds(p2p::SecretKey::generate());
  asio::io_context io;
  auto server = t.addr.direct.front();
  int answered = 0;
  for (int done = 0; done < initials; done += batch) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < batch; ++i) {
      clients.push_back(std::make_unique<Client>(
          io, udp::endpoint(asio::ip::make_address_v4("127.0.0.60"), 0), server, creds));
    }
    for (auto end = Clock::now() + 100ms; Clock::now() < end;) {
      for (auto& c : clients) answered += c->poll() ? 1 : 0;
      std::this_thread::sleep_for(1ms);
    }
  }
  double admitted = admission_ms(ex, t);
  long peak = s.peak();
  // Half-open connections end with their handshake time-out.
  std::this_thread::sleep_for(11s);
  std::fprintf(stderr, "strangers: %d Retries answered\n", answered);
  report("retry", idle, std::max(peak, s.peak()), s.now(), admitted);
}

// ---- listings -------------------------------------------------------------------------

void listings_phase(asio::any_io_executor ex, Sampler& s, const Target& t) {
  constexpr int connections = 3;
  const int total =
      std::getenv("STRANGERS_LISTINGS") ? std::atoi(std::getenv("STRANGERS_LISTINGS")) : 200;
  long idle = s.now();
  s.reset();
  auto ep = run(ex, builder_at("127.0.0.1").bind(ex));
  std::vector<std::shared_ptr<guest::Guest>> gs;
  for (int i = 0; i < connections; ++i) gs.push_back(run(ex, welcome(ep, t)));
  auto left = std::make_shared<std::atomic<int>>(total);
  auto full = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < total; ++i) {
    auto one = [](std::shared_ptr<guest::Guest> g, std::shared_ptr<std::atomic<int>> left,
                  std::shared_ptr<std::atomic<int>> full) -> core::Task<void> {
      try {
        Request list{Request::List{"big"}};
        auto answer = co_await g->call(std::move(list));
        auto e = answer.response.get<Response::Entries>();
        if (e && e->entries.size() >= 100000) ++*full;
      } catch (const std::exception&) {
      }
      --*left;
    };
    core::spawn(ex, one(gs[static_cast<std::size_t>(i % connections)], left, full), "bench",
                "listing");
  }
  std::this_thread::sleep_for(500ms);
  double admitted = admission_ms(ex, t);
  while (*left > 0) std::this_thread::sleep_for(50ms);
  long peak = s.peak();
  gs.clear();
  ep->close();
  std::this_thread::sleep_for(3s);
  std::fprintf(stderr, "strangers: %d of %d listings answered in full\n", full->load(), total);
  report("listings", idle, peak, s.now(), admitted);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_strangers PORT NODE INVITE SECRET HOSTPID\n");
    return 2;
  }
  try {
    core::Runtime rt(4);
    Target t;
    t.addr.node = p2p::NodeId::parse(argv[2]);
    t.addr.direct.emplace_back(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<std::uint16_t>(std::stoi(argv[1])));
    auto id = core::unhex(argv[3]);
    auto secret = core::unhex(argv[4]);
    if (!id || !secret || id->size() != 8 || secret->size() != 32) return 2;
    std::copy(id->begin(), id->end(), t.invite.begin());
    std::copy(secret->begin(), secret->end(), t.secret.begin());
    Sampler sampler(std::stoi(argv[5]));
    std::this_thread::sleep_for(1s);
    std::string only = std::getenv("STRANGERS_ONLY") ? std::getenv("STRANGERS_ONLY") : "";
    if (only.empty() || only == "strangers") strangers_phase(rt.executor(), sampler, t);
    if (only.empty() || only == "retry") retry_phase(rt.executor(), sampler, t);
    if (only.empty() || only == "listings") listings_phase(rt.executor(), sampler, t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_strangers: %s\n", core::chain(e).c_str());
    return 1;
  }
  return 0;
}

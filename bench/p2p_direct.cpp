// One bulk transfer, in one of four roles:
//   quic-server | quic-client PORT NODE BYTES | tcp-server | tcp-client PORT BYTES
// on loopback, or on the IPv4 addresses P2P_BENCH_BIND (this side) and P2P_BENCH_PEER
// (the server, for a client) when they are set.
// A server prints "PORT NODE" when it listens and "server cpu=S" when done; a client
// prints "client bytes=N seconds=T cpu=S". Both sides present Ed25519 raw public keys in
// TLS 1.3, so the two transports do the same cryptographic work.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "process.hpp"
#include "run_task.hpp"

using namespace lumora;
using bench::cpu_seconds;
using bench::run;
using Clock = std::chrono::steady_clock;

namespace {

// The QUIC server offers this string and the client asks for it in connect. QUIC needs an agreed
// ALPN, so both must use the same constant or the handshake fails.
constexpr const char* alpn = "lumora/bench/0";
// 1 MiB: the most handed over in one write or taken in one read, the same for QUIC and TCP so that
// buffer size does not tilt the comparison.
constexpr std::size_t chunk = 1 << 20;

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

// Text that is not a dotted IPv4 address, such as a host name, makes make_address_v4 throw, which
// main turns into exit status 1.
asio::ip::address_v4 bind_address() {
  return asio::ip::make_address_v4(env_or("P2P_BENCH_BIND", "127.0.0.1"));
}

asio::ip::address_v4 peer_address() {
  return asio::ip::make_address_v4(env_or("P2P_BENCH_PEER", "127.0.0.1"));
}

// What the endpoint's sockets did, for telling whether GSO and GRO were in effect.
void print_stats(const char* side, const p2p::EndpointStats& s) {
  // The zero check keeps an idle side from dividing by zero. For example, 640 datagrams in 10
  // calls gives 64.0 each, while 1.0 means there was no batching.
  auto per = [](std::uint64_t a, std::uint64_t b) { return b == 0 ? 0.0 : double(a) / double(b); };
  std::fprintf(stderr,
               "%s: datagrams out=%llu in sendmsg=%llu (%.1f each), in=%llu in messages=%llu "
               "(%.1f each), wake-ups=%llu (%.1f messages each)\n",
               side, static_cast<unsigned long long>(s.datagrams_sent),
               static_cast<unsigned long long>(s.send_calls), per(s.datagrams_sent, s.send_calls),
               static_cast<unsigned long long>(s.datagrams_received),
               static_cast<unsigned long long>(s.messages_received),
               per(s.datagrams_received, s.messages_received),
               static_cast<unsigned long long>(s.receive_wakeups),
               per(s.messages_received, s.receive_wakeups));
}

p2p::Builder builder() {
  auto b = p2p::Builder::minimal();
  b.bind_v4({bind_address(), 0});
  // The IPv6 loopback socket is added only for a plain loopback run. Once P2P_BENCH_BIND names an
  // address, the endpoint stays on IPv4.
  if (std::getenv("P2P_BENCH_BIND") == nullptr) b.bind_v6({asio::ip::make_address_v6("::1"), 0});
  b.alpns({alpn});
  // P2P_BENCH_PAYLOAD: the UDP payload on loopback, to compare with the common 1452.
  if (const char* p = std::getenv("P2P_BENCH_PAYLOAD")) {
    b.options().loopback_udp_payload = std::stoul(p);
  }
  return b;
}

int quic_server() {
  core::Runtime rt(1);
  auto ep = run(rt, builder().bind(rt.executor()));
  std::printf("%u %s\n", ep->local_endpoints().front().port(), ep->node_id().to_string().c_str());
  // Output to a pipe is fully buffered, so without the flush a script waiting for the port would
  // hang while this process waits for a client.
  std::fflush(stdout);
  // The coroutine reaches ep through the closure's references, so both must outlive the task. They
  // do, because run below blocks until it has finished.
  auto serve = [&]() -> core::Task<void> {
    auto conn = co_await ep->accept();
    conn->admit();
    auto s = co_await conn->accept_bi();
    std::vector<std::uint8_t> buf(chunk);
    std::size_t total = 0;
    for (;;) {
      std::size_t n = co_await s.recv->read_some(buf);
      if (n == 0) break;
      total += n;
    }
    // The answer goes out only after the stream has been read to its end, so the client's time
    // covers delivery of the data and not just handing it to a send buffer.
    std::uint8_t ok = 1;
    co_await s.send->write(std::span(&ok, 1));
    co_await s.send->finish();
    // Waiting for the client to close keeps the endpoint alive until the answer has been read.
    // Leaving earlier could tear it down with that byte still in flight.
    co_await conn->closed();
    print_stats("server", co_await ep->stats());
  };
  run(rt, serve());
  std::printf("server cpu=%.3f\n", cpu_seconds());
  return 0;
}

int quic_client(std::uint16_t port, const std::string& node, std::size_t bytes) {
  core::Runtime rt(1);
  auto ep = run(rt, builder().bind(rt.executor()));
  p2p::Addr addr;
  addr.node = p2p::NodeId::parse(node);
  addr.direct.emplace_back(peer_address(), port);
  double seconds = 0;
  auto send = [&]() -> core::Task<void> {
    auto conn = co_await ep->connect(addr, alpn);
    auto s = co_await conn->open_bi();
    std::vector<std::uint8_t> buf(chunk, 0x5a);
    // The clock starts with the connection and stream already open, so seconds leaves out the
    // handshake. The cpu figure covers the whole process and includes it.
    auto start = Clock::now();
    // The last write is cut to what remains: 2,500,000 bytes go out as 1,048,576, 1,048,576 and
    // 402,848. The counter then overshoots, which ends the loop; with 0 bytes nothing is written.
    for (std::size_t sent = 0; sent < bytes; sent += chunk) {
      co_await s.send->write(std::span(buf).first(std::min(chunk, bytes - sent)));
    }
    // Ending the stream is what makes the server's read return 0. Without it the server would go
    // on reading and never answer.
    co_await s.send->finish();
    auto answer = co_await s.recv->read_to_end(16);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.size() != 1) throw core::Error("no answer");
    print_stats("client", co_await ep->stats());
    // This close releases the server from its wait on closed(), so it must come after the answer
    // has been read.
    conn->close(0, "done");
  };
  run(rt, send());
  std::printf("client bytes=%zu seconds=%.3f cpu=%.3f\n", bytes, seconds, cpu_seconds());
  return 0;
}

// ---- TCP + TLS 1.3 with the same raw-key identity --------------------------------------

void check(int rv, const char* what) {
  // GnuTLS reports failure as a negative code; zero and positive values pass through as success.
  if (rv < 0) {
    std::fprintf(stderr, "%s: %s\n", what, gnutls_strerror(rv));
    std::exit(1);
  }
}

gnutls_certificate_credentials_t raw_key_credentials() {
  auto key = p2p::SecretKey::generate();
  gnutls_certificate_credentials_t cred;
  check(gnutls_certificate_allocate_credentials(&cred), "credentials");
  gnutls_privkey_t priv;
  gnutls_pubkey_t pub;
  check(gnutls_privkey_init(&priv), "privkey");
  auto pk = key.public_key().bytes();
  // A datum is only a pointer and a length, so pk and key must stay alive until the import is
  // done. The const_cast is there because the struct has no const form; the import only reads.
  gnutls_datum_t x{pk.data(), 32};
  gnutls_datum_t k{const_cast<std::uint8_t*>(key.bytes().data()), 32};
  // An Ed25519 public key is a single 32-byte string passed as x, so there is no y to give.
  check(gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "import");
  check(gnutls_pubkey_init(&pub), "pubkey");
  check(gnutls_pubkey_import_privkey(pub, priv, 0, 0), "pubkey");
  gnutls_pcert_st pcert{};
  check(gnutls_pcert_import_rawpk(&pcert, pub, 0), "pcert");
  // On success the credentials take over priv and the pcert, so they must not be freed here.
  check(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv), "set key");
  return cred;
}

gnutls_session_t tls_session(int fd, bool server) {
  // Created on the first call and kept until exit, because the session stores a pointer to the
  // credentials and does not copy them.
  static auto cred = raw_key_credentials();
  gnutls_session_t s;
  check(gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK), "init");
  // Each "-…-ALL" empties a category and the "+" after it allows one entry, so there is a single
  // possible outcome. A peer that cannot match it fails the handshake instead of falling back to
  // something with a different cost.
  check(gnutls_priority_set_direct(
            s,
            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
            "-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519:-CIPHER-ALL:+AES-128-GCM",
            nullptr),
        "priority");
  check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), "credentials");
  // In TLS a client presents its key only when asked, so without this request the server alone
  // would authenticate.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(s, fd);
  int rv;
  // Non-fatal codes, such as an interrupted call, mean the handshake can go on. The loop ends on
  // success or on a fatal code, which check reports.
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  check(rv, "handshake");
  return s;
}

int tcp_server() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto local = bind_address().to_bytes();
  // to_bytes gives the address in network order, as sin_addr expects, so no swap is needed.
  std::memcpy(&a.sin_addr, local.data(), 4);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(l, 1);
  socklen_t len = sizeof(a);
  // The port was left at 0 for the kernel to choose; this call writes the chosen one back into the
  // struct.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // The dash fills the place of the node id, so a reader finds two fields from either kind of
  // server.
  std::printf("%u -\n", ntohs(a.sin_port));
  std::fflush(stdout);
  int fd = accept(l, nullptr, nullptr);
  auto s = tls_session(fd, true);
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
  }
  char ok = 1;
  gnutls_record_send(s, &ok, 1);
  gnutls_bye(s, GNUTLS_SHUT_WR);
  std::printf("server cpu=%.3f\n", cpu_seconds());
  return 0;
}

int tcp_client(std::uint16_t port, std::size_t bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto peer = peer_address().to_bytes();
  std::memcpy(&a.sin_addr, peer.data(), 4);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  auto s = tls_session(fd, false);
  std::vector<char> buf(chunk, 0x5a);
  auto start = Clock::now();
  // One call sends at most one TLS record, about 16 KiB, so progress follows the returned count
  // and not the size asked for. After a retry code nothing has advanced, and the call repeats with
  // the same arguments, as GnuTLS requires.
  for (std::size_t sent = 0; sent < bytes;) {
    auto n = gnutls_record_send(s, buf.data(), std::min(chunk, bytes - sent));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    // Clamping to 0 drops the byte count and leaves only an error code, which fits an int.
    check(static_cast<int>(std::min<ssize_t>(n, 0)), "send");
    sent += static_cast<std::size_t>(n);
  }
  // Only the sending direction is closed: the server sees the end of the data and can still send
  // its answer byte back.
  gnutls_bye(s, GNUTLS_SHUT_WR);
  char ok = 0;
  while (gnutls_record_recv(s, &ok, 1) == GNUTLS_E_AGAIN) {
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("client bytes=%zu seconds=%.3f cpu=%.3f\n", bytes, seconds, cpu_seconds());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  try {
    if (role == "quic-server") return quic_server();
    if (role == "quic-client" && argc == 5) {
      return quic_client(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3],
                         std::stoull(argv[4]));
    }
    // Server roles ignore extra arguments. Client roles need the exact count, and otherwise fall
    // through to the usage text and status 2.
    if (role == "tcp-server") return tcp_server();
    if (role == "tcp-client" && argc == 4) {
      return tcp_client(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoull(argv[3]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", role.c_str(), core::chain(e).c_str());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s quic-server | quic-client PORT NODE BYTES | tcp-server | "
               "tcp-client PORT BYTES\n",
               argv[0]);
  return 2;
}

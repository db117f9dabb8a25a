/*
 * Makes a throwaway certificate and runs a small HTTPS server on its own thread. The constructor
 * prepares the TLS context, the listening socket and the accept loop before the thread starts to
 * run the io_context. Each connection gets a coroutine of its own, which reads one request,
 * records it, asks the current answer function for a Script and plays that back. The test's
 * threads and the server thread share the answer function and the list of requests, both guarded
 * by one mutex. The destructor stops the context and joins the thread.
 */
#include "http/testing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/task.hpp"

namespace lumora::http::testing {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using core::Task;

// Makes a C free function part of the pointer's type, so the handles below are released on every
// way out, also when check() throws.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw core::Error(std::string("cannot make a test certificate: ") + what);
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out while the BIO
// still lives.
std::string pem_of(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy (-1 appends it), so our own extension still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With this token a failed operation hands back its error code as a value instead of throwing, so
// a client that hangs up just ends its coroutine.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Certificate self_signed(const std::vector<std::string>& names) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so a slightly slow clock does not find the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  auto* subject = X509_get_subject_name(cert.get());
  const std::string cn = names.empty() ? "lumora test" : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    asio::ip::make_address(n, ec);
    if (!san.empty()) san.push_back(',');
    san.append(ec ? "DNS:" : "IP:");
    san.append(n);
  }
  if (!san.empty()) extension(cert.get(), NID_subject_alt_name, san);
  // Trusted as its own anchor, so it must be allowed to sign itself.
  extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Signed last, since the signature covers every field set above.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");
  Certificate out;
  Bio c(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(c.get(), cert.get()) == 1, "PEM certificate");
  out.cert_pem = pem_of(c.get());
  Bio k(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  out.key_pem = pem_of(k.get());
  return out;
}

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Owned jointly by the ScriptedServer and its thread's lambda. `mu` guards `answer` and
// `received`; the certificate is set before the thread starts and not changed afterwards.
struct ScriptedServer::State {
  asio::io_context ctx;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ctx};
  Certificate certificate;
  mutable std::mutex mu;
  Answer answer;
  std::vector<Received> received;
  std::thread thread;

  Task<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
    if (hec) co_return;
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    // Raises Beast's default limit for request bodies (1 MiB), so that tests can post large ones.
    parser.body_limit(64u << 20);
    auto [rec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple);
    (void)n;
    if (rec) co_return;
    auto req = parser.release();
    Received got;
    got.method = std::string(req.method_string());
    got.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      got.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    got.body = req.body();
    Answer a;
    {
      // The request is recorded before any answer goes out, so a client that has its answer will
      // find the request in received(). The function is copied and called outside the lock, so it
      // may itself call set_answer() or received().
      std::lock_guard lock(mu);
      received.push_back(got);
      a = answer;
    }
    // An empty function gives the default Script: status 200 and no body.
    Script s = a ? a(got) : Script{};
    asio::steady_timer timer(ctx);
    if (s.delay.count() > 0) {
      timer.expires_after(s.delay);
      co_await timer.async_wait(tuple);
    }
    std::string out = fmt::format(
        "HTTP/1.1 {} Scripted\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        s.status, s.body.size());
    // A 10-byte body with cut_after 4 announces Content-Length 10 but sends 4 bytes; a cut beyond
    // the end sends all 10.
    const std::size_t sent = s.cut_after ? std::min(*s.cut_after, s.body.size()) : s.body.size();
    out.append(s.body, 0, sent);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), tuple);
    (void)wn;
    if (wec) co_return;
    if (s.cut_after) {
      if (s.stall.count() > 0) {
        timer.expires_after(s.stall);
        co_await timer.async_wait(tuple);
      }
      boost::system::error_code ec;
      // Closes the TCP socket underneath TLS, so the client gets no close_notify and sees a broken
      // connection.
      stream.lowest_layer().close(ec);
      co_return;
    }
    co_await stream.async_shutdown(tuple);
  }

  Task<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      // Spawned rather than awaited, so a delayed or stalled answer does not hold up the next
      // connection.
      core::spawn(ctx.get_executor(), serve(std::move(socket)), "lumora_http::testing",
                  "scripted answer");
    }
  }
};

ScriptedServer::ScriptedServer(Answer answer) : state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.answer = std::move(answer);
  st.certificate = self_signed();
  st.tls.use_certificate_chain(asio::buffer(st.certificate.cert_pem));
  st.tls.use_private_key(asio::buffer(st.certificate.key_pem), ssl::context::pem);
  // Port 0 lets the system choose a free port, which url() reads back from the acceptor.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  st.acceptor.open(at.protocol());
  st.acceptor.bind(at);
  st.acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work.
  core::spawn(st.ctx.get_executor(), st.accept(), "lumora_http::testing", "scripted accept");
  st.thread = std::thread([s = state_] { s->ctx.run(); });
}

ScriptedServer::~ScriptedServer() {
  // Answers still in progress are abandoned; the join waits only for a handler that is running
  // right now.
  state_->ctx.stop();
  state_->thread.join();
}

std::string ScriptedServer::url() const {
  return fmt::format("https://127.0.0.1:{}", state_->acceptor.local_endpoint().port());
}

const Certificate& ScriptedServer::certificate() const {
  return state_->certificate;
}

void ScriptedServer::set_answer(Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->answer = std::move(answer);
}

std::vector<Received> ScriptedServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

}  // namespace lumora::http::testing

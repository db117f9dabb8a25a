// The directory over real HTTPS on 127.0.0.1: the HTTP layer's limits and answers.
#include "server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/runtime.hpp"
#include "core/testing/testing.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "http/testing.hpp"
#include "p2p/key.hpp"
#include "sqlite/sqlite.hpp"

using namespace lumora;
namespace json = core::json;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// Runs a directory server on the loopback interface and talks to it as a client would, so that
// limits, status codes and JSON refusals are checked after a real TLS handshake. A test calls
// start() first, since the address used for sending and signing comes from the running server.
// Requests then go through post(), which signs them, or are built by hand where the signature, the
// connection or the timing matters. The server is declared after the runtime and the temporary
// directory, so it is destroyed before both.
struct DirectoryServer : ::testing::Test {
  lumora::core::testing::TempDir dir;
  core::Runtime runtime{2};
  http::testing::Certificate cert = http::testing::self_signed();
  std::shared_ptr<directory::Server> server;
  p2p::SecretKey key = p2p::SecretKey::generate();

  // The certificate and key in `o` are overwritten, so callers set only limits. Calling it again
  // after close() reopens the same d.db with a new Service, whose request budgets start whole.
  void start(directory::ServerOptions o = {}, directory::Options so = {}) {
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    server = directory::Server::start(runtime.executor(), o,
                                      std::make_shared<directory::Service>(dir / "d.db", so));
  }
  void TearDown() override {
    // The pointer is null when a test fails before start() has finished.
    if (server) server->close();
  }
  // `path` has no leading slash, because the signed text leaves it out; post() puts it back in the
  // URL. The real clock is used since the server reads its own time, and the host is derived from
  // the server's URL so that both sides sign the same name.
  std::string signature(std::string_view path, std::string_view body) {
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<std::uint8_t> n(16);
    randombytes_buf(n.data(), n.size());
    auto nonce = core::hex(n);
    auto text = directory::signed_text("POST", directory::signed_host(server->url()), path, now,
                                       nonce, body);
    auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return fmt::format("{}.{}.{}", now, nonce, core::hex(sig));
  }
  http::Response post(std::string_view path, std::string body) {
    http::Request r;
    r.url = server->url() + "/" + std::string(path);
    r.extra_pem = {cert.cert_pem};
    // The signature must be made before `body` is moved into the request below, and over exactly
    // the bytes that are sent.
    r.header("x-lumora-signature", signature(path, body));
    r.header("content-type", "application/json");
    r.body = std::move(body);
    return http::send(r);
  }
  std::string create_body() {
    return json::Value{{"machine", key.public_key().to_string()},
                       {"me", "Paul"},
                       {"name", "Martin"},
                       {"relays", json::Value::array()}}
        .dump();
  }
};

std::string text_of(const http::Response& r) {
  return json::parse(r.body).at("text").get<std::string>();
}

}  // namespace

TEST_F(DirectoryServer, AnswersOverHttps) {
  start();
  auto created = post("family/create", create_body());
  ASSERT_EQ(created.status, 200) << created.body;
  auto d = json::parse(created.body);
  auto members = post("family/members", json::Value{{"key", d["key"]},
                                                    {"machine", key.public_key().to_string()},
                                                    {"relays", json::Value::array()},
                                                    {"shares", json::Value::array()}}
                                            .dump());
  EXPECT_EQ(members.status, 200) << members.body;
  EXPECT_EQ(json::parse(members.body)["code"], d["code"]);
  // The signature is good, so the 400 comes from the repeated field alone.
  auto bad = post("family/create", R"({"machine":"a","machine":"b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text_of(bad), "malformed JSON: duplicate field `machine`");
}

TEST_F(DirectoryServer, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  directory::ServerOptions o;
  o.max_body = 1024;
  start(o);
  auto body = create_body();
  // The padding goes in before the closing brace, so the body stays valid JSON and only its
  // length, over 2000 bytes against a limit of 1024, can be refused.
  body.insert(body.size() - 1, ",\"pad\":\"" + std::string(2000, 'x') + "\"");
  auto r = post("family/create", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text_of(r), "request body too large (at most 1024 bytes)");
}

// A client that opens a connection per request, as the program does, is held to the same
// budget as one that keeps its connection.
TEST_F(DirectoryServer, OneCallerIsHeldToItsRateAcrossConnections) {
  directory::Options so;
  so.rate = 1;
  so.burst = 3;
  start({}, so);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "one kept connection" : "a new connection per request");
    if (keep) {
      // The second round needs a new server: the first one's budget for this address is already
      // spent.
      server->close();
      start({}, so);
    }
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(cert.cert_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
    std::vector<unsigned> statuses;
    beast::flat_buffer buffer;
    // One attempt more than the four answers expected, so that a missing refusal shows up as a
    // fifth status.
    for (int i = 0; i < 5; ++i) {
      if (!keep || !stream) {
        stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, tls);
        beast::get_lowest_layer(*stream).connect(server->local_endpoint());
        stream->handshake(asio::ssl::stream_base::client);
        // Bytes left over from the previous connection must not be read as the start of this one's
        // answer.
        buffer.clear();
      }
      // An unknown path gets its 404 without a signature, yet it still counts against the caller's
      // budget.
      bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/family/nothing", 11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.keep_alive(keep);
      req.body() = "{}";
      req.prepare_payload();
      bhttp::write(*stream, req);
      bhttp::response<bhttp::string_body> res;
      beast::error_code ec;
      bhttp::read(*stream, buffer, res, ec);
      if (ec) break;
      statuses.push_back(res.result_int());
      if (res.result_int() == 429) {
        EXPECT_FALSE(res.keep_alive()) << "the connection is closed after the refusal";
        break;
      }
    }
    // With a burst of 3 and one request regained per second, the fourth is refused as long as the
    // round takes less than about a second.
    EXPECT_EQ(statuses, (std::vector<unsigned>{404, 404, 404, 429}))
        << "the burst passes, the next request is refused";
  }
}

TEST_F(DirectoryServer, AnOversizedHeaderIsAnsweredBeforeTheClose) {
  start();
  http::Request r;
  r.url = server->url() + "/family/create";
  r.extra_pem = {cert.cert_pem};
  // 9 * 1024 = 9216 bytes in one field already exceed the 8192 allowed for the whole header.
  r.header("x-padding", std::string(9 * 1024, 'x'));
  r.body = "{}";
  auto res = http::send(r);
  EXPECT_EQ(res.status, 431) << "a 9 KB header must get an answer, not a silent close";
  EXPECT_EQ(text_of(res), "request header too large (at most 8192 bytes)");
}

// The database waits for its lock on the blocking pool: requests that need no database are
// still answered while every writer waits.
TEST_F(DirectoryServer, AWaitingDatabaseLeavesTheNetworkThreadsFree) {
  start();
  ASSERT_EQ(post("family/create", create_body()).status, 200);
  auto holder = std::make_shared<sqlite::Database>(dir / "d.db");
  // A second connection takes SQLite's exclusive lock, so the service's own writes must wait until
  // the ROLLBACK.
  holder->exec("BEGIN EXCLUSIVE");
  std::vector<std::future<http::Response>> writers;
  for (int i = 0; i < 4; ++i) {
    auto body = create_body();
    auto sig = signature("family/create", body);
    // Body and signature are captured by value, since each thread outlives the loop iteration that
    // made them.
    writers.push_back(std::async(std::launch::async, [this, body, sig] {
      http::Request r;
      r.url = server->url() + "/family/create";
      r.extra_pem = {cert.cert_pem};
      r.header("x-lumora-signature", sig);
      r.body = body;
      return http::send(r);
    }));
  }
  // Gives the writers time to reach the lock; a probe sent earlier could be answered before
  // anything waits and would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  http::Request r;
  r.url = server->url() + "/family/nothing";
  r.extra_pem = {cert.cert_pem};
  r.timeout = std::chrono::milliseconds(2000);
  r.body = "{}";
  auto t = std::chrono::steady_clock::now();
  auto res = http::send(r);
  EXPECT_EQ(res.status, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(2000))
      << "answered while the writers wait for the lock";
  // The lock must go before the futures are read, or get() would wait on writers that cannot
  // proceed. The checks above are EXPECT rather than ASSERT for the same reason: an early return
  // would destroy the futures, which block until their threads end, while the lock is still held.
  holder->exec("ROLLBACK");
  for (auto& w : writers) EXPECT_EQ(w.get().status, 200) << "the writers get their turn";
}

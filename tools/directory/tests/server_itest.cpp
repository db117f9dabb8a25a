// The directory over real HTTPS on 127.0.0.1: the HTTP layer's limits and answers.
#include "server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "http/testing.hpp"
#include "p2p/key.hpp"
#include "testing.hpp"

using namespace lumora;
namespace json = core::json;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

struct DirectoryServer : ::testing::Test {
  lumora::testing::TempDir dir;
  core::Runtime runtime{2};
  http::testing::Certificate cert = http::testing::self_signed();
  std::shared_ptr<directory::Server> server;
  p2p::SecretKey key = p2p::SecretKey::generate();

  void start(directory::ServerOptions o = {}) {
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    server = directory::Server::start(runtime.executor(), o,
                                      std::make_shared<directory::Service>(dir / "d.db"));
  }
  void TearDown() override {
    if (server) server->close();
  }
  std::string signature(std::string_view path, std::string_view body) {
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto text = directory::signed_text("POST", path, now, body);
    auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return fmt::format("{}.{}", now, core::hex(sig));
  }
  http::Response post(std::string_view path, std::string body) {
    http::Request r;
    r.url = server->url() + "/" + std::string(path);
    r.extra_pem = {cert.cert_pem};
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
  auto bad = post("family/create", R"({"machine":"a","machine":"b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "malformed JSON: duplicate field `machine`");
}

TEST_F(DirectoryServer, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  directory::ServerOptions o;
  o.max_body = 1024;
  start(o);
  auto body = create_body();
  body.insert(body.size() - 1, ",\"pad\":\"" + std::string(2000, 'x') + "\"");
  auto r = post("family/create", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "request body too large (at most 1024 bytes)");
}

TEST_F(DirectoryServer, OneConnectionIsHeldToItsRate) {
  directory::ServerOptions o;
  o.rate = 1;
  o.burst = 3;
  start(o);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(cert.cert_pem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  beast::get_lowest_layer(stream).connect(server->local_endpoint());
  stream.handshake(asio::ssl::stream_base::client);
  std::vector<unsigned> statuses;
  beast::flat_buffer buffer;
  for (int i = 0; i < 5; ++i) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/family/nothing", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.keep_alive(true);
    req.body() = "{}";
    req.prepare_payload();
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    bhttp::read(stream, buffer, res, ec);
    if (ec) break;
    statuses.push_back(res.result_int());
    if (res.result_int() == 429) {
      EXPECT_FALSE(res.keep_alive()) << "the connection is closed after the refusal";
    }
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{404, 404, 404, 429}))
      << "the burst passes, the next request is refused and the connection ends";
}

/*
 * Checks http::send against a real TLS server in the same process. Each test starts a
 * ScriptedServer, builds a request, and compares the response or the core::Error with what the
 * script did, often also looking at what the server recorded. Together they pin down the line
 * between an answer and an error: once a status has arrived send returns, with body_error set if
 * the body failed, and before that it throws. The timing tests use scripts that wait far longer
 * than the request's limit, so the elapsed time shows which of the two ended the call.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/error.hpp"
#include "http/testing.hpp"

using namespace lumora;
using namespace std::chrono_literals;
using http::testing::Script;
using http::testing::ScriptedServer;

namespace {

// The server's certificate is its own anchor, so adding it to extra_pem is what lets verification
// succeed. `path` is appended as it is and needs its leading slash.
http::Request to(const ScriptedServer& server, std::string path = "/x") {
  http::Request r;
  r.url = server.url() + path;
  r.extra_pem.push_back(server.certificate().cert_pem);
  return r;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

}  // namespace

TEST(HttpSend, SendsMethodPathHeadersAndRawBody) {
  ScriptedServer server([](const auto&) { return Script::reply(200, R"({"ok":true})"); });
  auto req = to(server, "/family/members");
  req.header("accept-language", "fr");
  // The keys are out of alphabetical order on purpose: a client that parsed and rewrote the body
  // would send "a" first and fail the comparison below.
  req.body = R"({"b":1,"a":2})";
  req.header("content-type", "application/json");
  auto res = http::send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_FALSE(res.body_error);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  // The method was not set, so this also checks that Request defaults to POST.
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/family/members");
  EXPECT_EQ(got[0].body, R"({"b":1,"a":2})") << "the body must go out byte for byte";
  EXPECT_EQ(got[0].header("accept-language"), "fr");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_FALSE(got[0].header("expect")) << "no 100-continue round trip";
}

TEST(HttpSend, JsonBodyIsCompact) {
  ScriptedServer server([](const auto&) { return Script::reply(200); });
  auto req = to(server);
  req.json(
      core::json::Value{{"machine", "m"}, {"key", "k"}, {"relays", core::json::Value::array()}});
  http::send(req);
  // The keys went in as machine, key, relays and come out sorted, without spaces; the empty array
  // is written and not dropped.
  EXPECT_EQ(server.received().at(0).body, R"({"key":"k","machine":"m","relays":[]})");
}

TEST(HttpSend, AnswersAndBodyFailures) {
  struct Case {
    const char* label;
    Script script;
    std::size_t max_body;
    std::uint16_t status;
    std::string body;
    bool body_failed;
  };
  // The cut case announces 10 bytes and sends 4, and those 4 must be kept. The last case allows 5
  // bytes of a 10-byte answer and expects an empty body beside the status.
  const Case cases[] = {
      {"a refusal is an answer, its text read like any other",
       Script::reply(409, "already a member"), 1u << 20, 409, "already a member", false},
      {"an empty answer is no failure", Script::reply(204), 1u << 20, 204, "", false},
      {"a connection cut inside the body keeps the status and reports the body",
       Script::reply(200, "0123456789").cut(4), 1u << 20, 200, "0123", true},
      {"an answer longer than allowed fails its body, not the status",
       Script::reply(200, "0123456789"), 5, 200, "", true},
  };
  ScriptedServer server([](const auto&) { return Script::reply(200); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Capturing the case by reference works because send blocks: the script has run before the
    // loop moves on to the next case.
    server.set_answer([&](const auto&) { return c.script; });
    auto req = to(server);
    req.max_body = c.max_body;
    auto res = http::send(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.body_error.has_value(), c.body_failed);
  }
}

TEST(HttpSend, TimeOutCoversTheWholeExchange) {
  ScriptedServer server([](const auto&) { return Script::reply(200); });
  {
    SCOPED_TRACE("no status before the limit: an error of kind timed_out, at the limit");
    server.set_answer([](const auto&) { return Script::reply(200, "late").delayed(3000ms); });
    auto req = to(server);
    req.timeout = 500ms;
    auto t = std::chrono::steady_clock::now();
    try {
      http::send(req);
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::timed_out) << e.chain();
    }
    // The lower bound sits a little under the 500 ms limit to leave room for timer rounding. The
    // upper one is below the script's 3 s delay, so a client that waited for the late answer would
    // fail.
    EXPECT_GE(since(t), 450ms);
    EXPECT_LT(since(t), 2500ms);
  }
  {
    SCOPED_TRACE("a body that stalls after the status: the status, a failed body, at the limit");
    // Three of ten bytes arrive at once, then nothing for 3 s. The limit must therefore also run
    // while the body is being read, after the status is known.
    server.set_answer([](const auto&) { return Script::reply(200, "0123456789").cut(3, 3000ms); });
    auto req = to(server);
    req.timeout = 500ms;
    auto t = std::chrono::steady_clock::now();
    auto res = http::send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body_error);
    EXPECT_LT(since(t), 2500ms);
  }
}

TEST(HttpSend, VerificationIsNeverOff) {
  ScriptedServer server([](const auto&) { return Script::reply(200, "secret"); });
  struct Case {
    const char* label;
    std::vector<std::string> pem;
    std::string url;
  };
  // Made for the same names as the server's certificate but with another key, so a match on names
  // alone would be caught.
  auto other = http::testing::self_signed();
  const Case cases[] = {
      {"a certificate the system does not know is refused", {}, server.url()},
      {"trusting another certificate does not admit this one", {other.cert_pem}, server.url()},
      {"a garbled trusted certificate is an error, not a pass",
       {"not a certificate"},
       server.url()},
      {"the host name is checked against the certificate",
       {server.certificate().cert_pem},
       // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
       "https://127.0.0.2:" + server.url().substr(server.url().rfind(':') + 1)},
      {"plain HTTP is refused", {}, "http://127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::Request req;
    req.url = c.url + "/x";
    req.extra_pem = c.pem;
    req.timeout = 3000ms;
    EXPECT_THROW(http::send(req), core::Error);
  }
  // The server records a request after a completed handshake and a full read, so an empty list
  // shows that each refusal came before the request was sent.
  EXPECT_TRUE(server.received().empty()) << "no request may reach a server that was not verified";
}

TEST(HttpSend, UnreachableServiceIsAnError) {
  std::string url;
  {
    ScriptedServer gone([](const auto&) { return Script::reply(200); });
    // The port was really in use, and destroying the server at the end of this block closes it, so
    // the connection below finds no listener.
    url = gone.url();
  }
  http::Request req;
  req.url = url + "/x";
  try {
    http::send(req);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

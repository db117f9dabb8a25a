// The requesting side against a scripted member on a real loopback endpoint.
#include <blake3.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/error.hpp"
#include "frame.hpp"
#include "guest.hpp"
#include "nodes.hpp"
#include "p2p/router.hpp"

namespace lumora::guest {
namespace {

using namespace std::chrono_literals;
using lumora::testing::bind;
using lumora::testing::loopback_builder;
using lumora::testing::run;
using lumora::testing::run_error;
using proto::Request;
using proto::Response;

using Script =
    std::function<core::Task<void>(Request, p2p::BiStream, std::shared_ptr<p2p::Connection>)>;

// Answers each stream's request with the test's script.
class Member : public p2p::ProtocolHandler {
 public:
  // Runs one loop per connection and spawns a task for each stream, so a slow script does not hold
  // up the next request. The loop ends when accepting throws, which happens once the connection is
  // gone.
  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // Declared outside the try so that a failed accept simply leaves it empty, and the check
      // below ends the loop.
      std::optional<p2p::BiStream> bi;
      try {
        bi = co_await conn->accept_bi();
      } catch (const std::exception&) {
      }
      if (!bi) co_return;
      core::spawn(ex, answer(script, std::move(*bi), conn), "test", "member answer");
    }
  }
  // The script is taken by value on purpose: a lambda coroutine reads its captures from the
  // closure object, so this frame must own a copy until the script finishes. It also means a later
  // change of the member's script does not touch an answer already running.
  static core::Task<void> answer(Script script, p2p::BiStream bi,
                                 std::shared_ptr<p2p::Connection> conn) {
    // A script may lose its stream or connection halfway, for instance after closing it itself.
    // That ends this answer only; the test judges the outcome from the guest's side.
    try {
      auto req = co_await proto::read_msg<Request>(*bi.recv);
      co_await script(std::move(req), std::move(bi), conn);
    } catch (const std::exception&) {
    }
  }
  Script script;
};

// Writes the framed response, then the raw bytes with no framing of their own, then ends the
// stream. Since raw is only a view and the other parameters are references, the caller must await
// the call while their owners are alive.
core::Task<void> send(p2p::SendStream& s, const Response& r, std::string_view raw = {}) {
  co_await proto::write_msg(s, r);
  if (!raw.empty()) {
    co_await s.write({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  }
  co_await s.finish();
}

// Keeps what a read delivers and counts the flushes, which lets a test tell a completed copy from
// one that stopped partway.
struct MemorySink : Sink {
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    co_return;
  }
  core::Task<void> flush() override {
    ++flushes;
    co_return;
  }
  std::string data;
  int flushes = 0;
};

proto::Bytes32 b3(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  proto::Bytes32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Copies by iterator range, so zero bytes inside the encoded data are kept.
std::string as_text(const core::Bytes& b) {
  return {b.begin(), b.end()};
}

class GuestExchange : public ::testing::Test {
 protected:
  // The router has to be serving the family protocol before the guest dials, because connecting
  // already needs an answer from the server endpoint.
  void SetUp() override {
    server = bind(ex, loopback_builder());
    member = std::make_shared<Member>();
    router = p2p::Router::Builder(server).accept(std::string(family_alpn), member).spawn();
    client = bind(ex, loopback_builder());
    guest = run(ex, Guest::family(client, server->addr()));
  }
  // Goes from the user of the connection outwards: the guest lets go first, then the serving side
  // shuts down, then the client endpoint closes.
  void TearDown() override {
    guest.reset();
    run(ex, router->shutdown());
    client->close();
    // Waiting for both ends to close lets every connection task finish before the runtime
    // stops; a stopped runtime would abandon them and their endpoints with them.
    run(ex, client->closed());
    run(ex, server->closed());
  }

  // Sets the member's answer to every request.
  void answer_with(Response r, std::string raw = {}) {
    // Both values are captured by copy because the script runs after this method has returned,
    // possibly many times. send() receives references into the closure, which the member's answer
    // task keeps alive.
    member->script = [r, raw](Request, p2p::BiStream bi,
                              std::shared_ptr<p2p::Connection>) -> core::Task<void> {
      co_await send(*bi.send, r, raw);
    };
  }

  // Declared first, so it is destroyed last, after the endpoints and the guest that run on it. The
  // executor below is initialised from it and depends on this order.
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  std::shared_ptr<p2p::Endpoint> server;
  std::shared_ptr<Member> member;
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<p2p::Endpoint> client;
  std::shared_ptr<Guest> guest;
};

TEST_F(GuestExchange, FamilyConnectsOnTheFamilyProtocol) {
  EXPECT_EQ(guest->connection()->alpn(), family_alpn);
  EXPECT_EQ(guest->connection()->remote_node_id(), server->node_id());
  EXPECT_FALSE(guest->is_closed());
}

TEST_F(GuestExchange, FamilyNodeRefusesBadRecords) {
  std::vector<std::string> bad_relay = {"ftp://relay.example"};
  auto e = run_error(ex, Guest::family_node(client, "not-a-node", {}));
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // text starts with the prefix. What follows is the underlying error and is left unchecked.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("invalid member identity: ", 0), 0u) << *e;
  // The identity is valid this time, so the relay URL is the only thing left to refuse.
  e = run_error(ex, Guest::family_node(client, server->node_id().to_string(), bad_relay));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("invalid relay URL: ", 0), 0u) << *e;
  // A node with no known address and no lookup cannot be reached.
  e = run_error(
      ex, Guest::family_node(client, p2p::SecretKey::generate().public_key().to_string(), {}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("computer unreachable (is it switched on and connected?): ", 0), 0u) << *e;
}

TEST_F(GuestExchange, ErrorAnswersFailWithExactlyTheirText) {
  answer_with(Response{Response::Error{"permission denied"}});
  MemorySink sink;
  // The calls run while this table is built, in the order of the rows; the loop below only
  // compares the collected results.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"shares", run_error(ex, guest->shares())},
      {"index", run_error(ex, guest->index("z", std::nullopt))},
      {"stat", run_error(ex, guest->stat("z/a"))},
      {"read", run_error(ex, guest->read("z/a", 0, std::nullopt, {}, sink))},
      {"chat", run_error(ex, guest->chat({}))},
      {"blob", run_error(ex, guest->blob(std::nullopt, "z/a", {}))},
  };
  for (const auto& [label, e] : cases) {
    SCOPED_TRACE(label);
    // A call that succeeded gives nullopt, which is not equal to the text either, so a missing
    // error is caught as well.
    EXPECT_EQ(e, "permission denied");
  }
}

TEST_F(GuestExchange, WrongVariantsAreUnexpected) {
  MemorySink sink;
  // Unchanged is a proper answer to an index request only, and Data to a read only. Each is sent
  // here to calls that cannot accept it; note that read reports the mismatch without naming the
  // variant.
  answer_with(Response{Response::Unchanged{}});
  EXPECT_EQ(run_error(ex, guest->shares()), "unexpected response: Unchanged");
  EXPECT_EQ(run_error(ex, guest->read("z/a", 0, std::nullopt, {}, sink)), "unexpected response");
  answer_with(Response{Response::Data{5}});
  EXPECT_EQ(run_error(ex, guest->stat("z/a")), "unexpected response: Data { len: 5 }");
  EXPECT_EQ(run_error(ex, guest->chat({})), "unexpected response: Data { len: 5 }");
}

TEST_F(GuestExchange, TypedAnswers) {
  proto::Entry entry{"a.txt", false, {5, 7}};
  answer_with(Response{Response::Entry{entry}});
  EXPECT_EQ(run(ex, guest->stat("z/a.txt")), entry);
  answer_with(Response{Response::Shares{{{"id1", "Photos"}}}});
  EXPECT_EQ(run(ex, guest->shares()), (std::vector<proto::ZadudInfo>{{"id1", "Photos"}}));
  answer_with(Response{Response::Received{}});
  // A chat has no result to compare, so the absence of an error is the whole check.
  EXPECT_FALSE(run_error(ex, guest->chat({1, "g", false, "hi", 2})));
  answer_with(Response{Response::Blob{{1}, 9, {"g"}}});
  auto blob = run(ex, guest->blob("owner", "z/a", {9, 1}));
  EXPECT_EQ(blob.size, 9u);
  EXPECT_EQ(blob.groups, std::vector<std::string>{"g"});
}

TEST_F(GuestExchange, RequestReachesTheMemberAsSent) {
  // Can be set once only, so the script suits a single request: a second one would throw inside
  // the member's answer and get no response.
  std::promise<Request> got;
  member->script = [&got](Request r, p2p::BiStream bi,
                          std::shared_ptr<p2p::Connection>) -> core::Task<void> {
    // Recorded before the answer goes out, so the future is ready by the time the read returns.
    got.set_value(r);
    Response empty{Response::Data{0}};
    co_await send(*bi.send, empty);
  };
  MemorySink sink;
  run(ex, guest->read("z/a", 7, 9, {3, 4}, sink));
  EXPECT_EQ(got.get_future().get(), (Request{Request::Read{"z/a", 7, 9, {3, 4}}}));
}

TEST_F(GuestExchange, IndexIsVerified) {
  std::vector<proto::Entry> entries = {{"a", false, {1, 2}}, {"b/c", true, {0, 0}}};
  auto good = proto::to_bytes(entries);
  const std::string good_text = as_text(good);
  std::string junk = "\x05\x01";  // five entries announced, one byte of them
  struct Case {
    const char* label;
    Response answer;
    std::string raw;
    std::optional<std::string> error;  // nullopt: the entries come back
  };
  // Each failing row gets past the checks that come before its own. "undecodable" has the right
  // length and the right hash for its junk, so only decoding can refuse it, while "hash mismatch"
  // differs from "good" in the hash alone.
  const std::vector<Case> cases = {
      {"good", Response{Response::IndexData{b3(good), good.size(), true}}, good_text, std::nullopt},
      {"too large", Response{Response::IndexData{{}, max_index + 1, true}}, "", "index too large"},
      // The largest announced length is accepted and read.
      {"largest length", Response{Response::IndexData{{}, max_index, true}}, "", "truncated index"},
      {"short", Response{Response::IndexData{b3(good), good.size() + 1, true}}, good_text,
       "truncated index"},
      {"longer than announced", Response{Response::IndexData{b3(good), good.size() - 1, true}},
       good_text, "stream too long"},
      {"hash mismatch", Response{Response::IndexData{{7}, good.size(), true}}, good_text,
       "corrupted index"},
      {"undecodable",
       Response{Response::IndexData{
           b3({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}), junk.size(),
           false}},
       junk, "invalid message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    answer_with(c.answer, c.raw);
    if (!c.error) {
      auto index = run(ex, guest->index("z", std::nullopt));
      ASSERT_TRUE(index);
      EXPECT_EQ(index->entries, entries);
      EXPECT_EQ(index->hash, b3(good));
      EXPECT_TRUE(index->complete);
    } else {
      auto e = run_error(ex, guest->index("z", std::nullopt));
      ASSERT_TRUE(e);
      // Compares the beginning only, since a message may continue with details. A shorter message
      // yields a shorter substring and fails.
      EXPECT_EQ(e->substr(0, c.error->size()), *c.error) << *e;
    }
  }
  // When the member says the caller's known hash is still current, the result is an empty optional
  // and not an error.
  answer_with(Response{Response::Unchanged{}});
  EXPECT_FALSE(run(ex, guest->index("z", proto::Bytes32{1})));
}

TEST_F(GuestExchange, ReadCopiesExactlyTheAnnouncedBytes) {
  std::string file(300'000, 'x');
  // The pattern repeats every 256 bytes, as i = 37 gives 259, stored as 3. A lost, repeated or
  // shifted piece therefore shows up unless it is a multiple of 256 long.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  struct Case {
    const char* label;
    std::uint64_t len;
    std::string raw;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"whole", file.size(), file, std::nullopt},
      // Bytes beyond the announced length are not the file's.
      {"extra bytes after", 1000, file, std::nullopt},
      {"empty", 0, "", std::nullopt},
      {"cut short", 5000, file.substr(0, 1000),
       "transfer interrupted by the host (1000/5000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    answer_with(Response{Response::Data{c.len}}, c.raw);
    MemorySink sink;
    std::vector<std::uint64_t> progress;
    auto record = [&progress](std::uint64_t n) { progress.push_back(n); };
    if (c.error) {
      EXPECT_EQ(run_error(ex, guest->read("z/f", 0, std::nullopt, {}, sink, record)), *c.error);
      // The sink may already hold the first 1000 bytes, but an interrupted copy is never flushed.
      EXPECT_EQ(sink.flushes, 0);
      continue;
    }
    EXPECT_EQ(run(ex, guest->read("z/f", 0, std::nullopt, {}, sink, record)), c.len);
    // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes of binary
    // data.
    EXPECT_TRUE(sink.data == file.substr(0, c.len));
    EXPECT_EQ(sink.flushes, 1);
    if (c.len == 0) {
      EXPECT_TRUE(progress.empty());
    } else {
      ASSERT_FALSE(progress.empty());
      // Progress values are running totals, not piece sizes: they never decrease and the last one
      // equals the announced length. An empty transfer reports nothing.
      EXPECT_EQ(progress.back(), c.len);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
  }
}

TEST_F(GuestExchange, ClosedWithCode403ReadsAccessRevoked) {
  // The member closes the connection instead of answering: the exchange in flight fails
  // with the owner's reason, and so does every later one.
  member->script = [](Request, p2p::BiStream,
                      std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    // The code alone selects the message the guest shows; this text must not appear in it.
    conn->close(403, "whatever the member says");
    co_return;
  };
  EXPECT_EQ(run_error(ex, guest->stat("z/a")), "access revoked by the owner");
  EXPECT_TRUE(guest->is_closed());
  EXPECT_EQ(run_error(ex, guest->stat("z/a")), "access revoked by the owner");
  EXPECT_EQ(run_error(ex, guest->shares()), "access revoked by the owner");
}

TEST_F(GuestExchange, OtherClosesReadAsTheConnectionError) {
  member->script = [](Request, p2p::BiStream,
                      std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    // Any code other than 403 would do here.
    conn->close(7, "bye");
    co_return;
  };
  auto e = run_error(ex, guest->stat("z/a"));
  ASSERT_TRUE(e);
  EXPECT_NE(*e, "access revoked by the owner");
  auto why = guest->connection()->close_reason();
  ASSERT_TRUE(why);
  // The exchange's error, the text made from the stored close reason and the exception built from
  // it must all read the same.
  EXPECT_EQ(*e, reason(*why));
  EXPECT_EQ(*e, p2p::ConnectionError(*why).what());
}

}  // namespace
}  // namespace lumora::guest

// The request handler over in-memory pipes, on real share folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <random>

#include "core/error.hpp"
#include "core/log.hpp"
#include "frame.hpp"
#include "host.hpp"
#include "testing.hpp"

namespace lumora::host {
namespace {

using namespace std::chrono_literals;
using lumora::testing::TempDir;
using lumora::testing::write_file;
using proto::Request;
using proto::Response;

// The standard fixes this generator's sequence, so a seed gives the same bytes on every run and a
// failure can be repeated. The cast keeps the low eight bits of each number.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Takes its own stat of the file, so expected versions do not come from the handler under test. It
// uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
proto::Version version_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return fs::version(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

// What the peer saw on the other end of the pipe, and how the call ended.
struct Seen {
  // Stays default-constructed when reading the frame fails; read_error is then set.
  Response response;
  std::string data;
  std::optional<std::string> read_error;  // the stream was abandoned
  std::optional<std::string> failure;     // respond failed
};

// Called after the framed response and after every piece of data the peer reads.
using Pause = std::function<void(const Seen&)>;

// Plays the part of the stream's owner: respond() only writes, and this decides how the stream
// ends. The failure is kept as text and returned, so the exchange completes even when respond()
// throws.
core::Task<std::optional<std::string>> serve(Ctx ctx, Request req,
                                             std::shared_ptr<core::PipeEnd> out) {
  std::optional<std::string> failure;
  try {
    co_await respond(ctx, std::move(req), *out);
  } catch (const std::exception& e) {
    failure = core::chain(e);
  }
  if (failure) {
    // A reset makes the reader's next call fail. Finishing instead would look like a normal end,
    // and a transfer cut short could pass for a complete one.
    out->reset(failed_code);
  } else {
    co_await out->finish();
  }
  co_return failure;
}

// Reads at most step bytes at a time, so a small step gives the pause callback finer control over
// where in the transfer it acts. On an error, what had arrived until then is kept beside the error
// text.
core::Task<Seen> receive(std::shared_ptr<core::PipeEnd> in, Pause pause, std::size_t step) {
  Seen seen;
  try {
    seen.response = co_await proto::read_msg<Response>(*in);
    if (pause) pause(seen);
    std::vector<std::uint8_t> buf(step);
    for (;;) {
      auto n = co_await in->read_some(buf);
      // Zero bytes means the writer finished the stream properly; an abandoned stream throws
      // instead.
      if (n == 0) break;
      seen.data.append(reinterpret_cast<const char*>(buf.data()), n);
      if (pause) pause(seen);
    }
  } catch (const std::exception& e) {
    seen.read_error = core::chain(e);
  }
  co_return seen;
}

core::Task<Seen> exchange(Ctx ctx, Request req, Pause pause, std::size_t step) {
  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = core::duplex(co_await asio::this_coro::executor, 65536);
  // Both sides must run together. The pipe holds 65,536 bytes, so a host sending the 200,000 bytes
  // of big.bin has to wait for the reader, and running one after the other would never end. The
  // results come back in operand order: the host's failure first, then what the peer saw.
  auto both = co_await (serve(ctx, std::move(req), a) && receive(b, pause, step));
  Seen seen = std::move(std::get<1>(both));
  seen.failure = std::move(std::get<0>(both));
  co_return seen;
}

// Each test runs with the kernel resolver, where a file in the kernel's caches is opened and
// read on the task's own thread, and with the fallback resolver, where everything goes
// through the blocking pool.
class Respond : public ::testing::TestWithParam<bool> {
 protected:
  // The choice of resolver outlives the fixture, so it is put back for the tests that follow.
  void TearDown() override { fs::force_fallback_resolver(false); }
  void SetUp() override {
    // Set before the share root is opened below, so that opening it already happens under the
    // chosen resolver.
    fs::force_fallback_resolver(GetParam());
    std::filesystem::create_directories(share / "docs");
    write_file(share / "docs/a.txt", "alpha");
    write_file(share / "big.bin", big);
    write_file(share / "empty", "");
    write_file(share / ".env", "secret");
    ctx.root = std::make_shared<const fs::Root>(fs::Root::open(share.path()));
    ctx.activity = activity;
    ctx.peer = presence.id();
    ctx.browse = true;
    ctx.download = true;
  }

  // Runs one whole exchange on the runtime and blocks the test's thread until it ends. The pause
  // callback runs on a runtime thread meanwhile; what it stores can be read without a lock
  // afterwards, because the future orders the two.
  Seen ask(Request req, Pause pause = {}, std::size_t step = 65536) {
    std::promise<Seen> done;
    auto fut = done.get_future();
    asio::co_spawn(rt.executor(), exchange(ctx, std::move(req), std::move(pause), step),
                   [&](std::exception_ptr e, Seen s) {
                     if (e) {
                       done.set_exception(e);
                     } else {
                       done.set_value(std::move(s));
                     }
                   });
    // Aborting is deliberate. The completion handler holds a reference to the local promise, so
    // returning while the exchange is still running would leave it writing to a dead object.
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "exchange did not finish";
      std::abort();
    }
    return fut.get();
  }

  // Takes the file's version at the time of the call, so the version check passes unless the file
  // is changed later, during the transfer.
  Request read(std::string path, std::uint64_t offset, std::optional<std::uint64_t> max) {
    return Request{Request::Read{path, offset, max, version_of(share / path)}};
  }

  core::Runtime rt{4};
  TempDir share;
  std::string big = random_bytes(200'000, 1);
  std::shared_ptr<activity::Activity> activity = activity::Activity::create();
  // Built from the activity above, so it must stay declared after it. It is the one peer these
  // tests register, which is why they look at peers()[0].
  activity::PeerGuard presence = activity->connect("Marie", "Docs");
  Ctx ctx;
};

// The parameter is the forced fallback: false gives the "cached" variant of each test and true the
// "pool" one.
INSTANTIATE_TEST_SUITE_P(Resolvers, Respond, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "pool" : "cached"; });

// Any other response is turned into a readable text, so a failed comparison shows what came back.
std::string error_of(const Response& r) {
  auto e = r.get<Response::Error>();
  return e ? e->message : "(not an error: " + proto::to_text(r) + ")";
}

TEST_P(Respond, RightsMatrix) {
  // The read that is allowed must also pass the version check, so it needs the file's real
  // version.
  const proto::Version v = version_of(share / "docs/a.txt");
  struct Case {
    const char* label;
    Request request;
    bool browse, download;
    std::optional<std::string> refusal;  // nullopt: answered normally
  };
  // Rows for a missing right grant the other one, which shows that download does not stand in for
  // browse, nor browse for download.
  const std::vector<Case> cases = {
      {"hello after authentication", {Request::Hello{}}, true, true, "already authenticated"},
      {"list with browse", {Request::List{"docs"}}, true, false, std::nullopt},
      {"list without browse", {Request::List{"docs"}}, false, true, "permission denied"},
      {"stat with browse", {Request::Stat{"docs/a.txt"}}, true, false, std::nullopt},
      {"stat without browse", {Request::Stat{"docs/a.txt"}}, false, true, "permission denied"},
      {"search with browse", {Request::Search{"", "a"}}, true, false, std::nullopt},
      {"search without browse", {Request::Search{"", "a"}}, false, true, "permission denied"},
      {"read with download", {Request::Read{"docs/a.txt", 0, {}, v}}, false, true, std::nullopt},
      {"read without download",
       {Request::Read{"docs/a.txt", 0, {}, v}},
       true,
       false,
       "permission denied"},
      {"offer on a stream", {Request::Offer{"v=0"}}, true, true, std::string(signalling_text)},
      // Family requests are never granted to guests, whatever their rights.
      {"family shares", {Request::FamilyShares{}}, true, true, "permission denied"},
      {"index", {Request::Index{"x", std::nullopt}}, true, true, "permission denied"},
      {"chat", {Request::Chat{}}, true, true, "permission denied"},
      {"blob", {Request::Blob{std::nullopt, "x/a", v}}, true, true, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ctx.browse = c.browse;
    ctx.download = c.download;
    auto seen = ask(c.request);
    // A refusal is an ordinary answer: respond() returns normally and the stream ends properly.
    // The optional is dereferenced only when the expectation fails, and then it holds a value.
    EXPECT_FALSE(seen.failure) << *seen.failure;
    EXPECT_FALSE(seen.read_error);
    if (c.refusal) {
      EXPECT_EQ(error_of(seen.response), *c.refusal);
      EXPECT_EQ(seen.data, "");
    } else {
      EXPECT_FALSE(seen.response.get<Response::Error>()) << proto::to_text(seen.response);
    }
  }
}

// The decision alone, for every request type and every combination of rights.
TEST(Refusal, DecidedByRequestType) {
  using Why = std::optional<std::string_view>;
  // An empty reason means the request is granted.
  const Why none;
  const Why denied = "permission denied";
  struct Case {
    const char* label;
    Request request;
    Why nothing, browse_only, download_only, both;
  };
  const Case cases[] = {
      {"hello",
       {Request::Hello{}},
       "already authenticated",
       "already authenticated",
       "already authenticated",
       "already authenticated"},
      {"list needs browse", {Request::List{}}, denied, none, denied, none},
      {"stat needs browse", {Request::Stat{}}, denied, none, denied, none},
      {"search needs browse", {Request::Search{}}, denied, none, denied, none},
      {"read needs download", {Request::Read{}}, denied, denied, none, none},
      {"offer belongs to the connection",
       {Request::Offer{}},
       signalling_text,
       signalling_text,
       signalling_text,
       signalling_text},
      // Family requests are never a guest's, whatever its rights.
      {"family shares", {Request::FamilyShares{}}, denied, denied, denied, denied},
      {"index", {Request::Index{}}, denied, denied, denied, denied},
      {"chat", {Request::Chat{}}, denied, denied, denied, denied},
      {"blob", {Request::Blob{}}, denied, denied, denied, denied},
  };
  // Compares the number of rows with the number of request types, so adding a type stops the
  // build. It does not see which types the rows cover.
  static_assert(std::variant_size_v<Request::Variant> == std::size(cases),
                "a new request type needs its row here");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rights are given as browse, then download, so {true, false} is browse only.
    EXPECT_EQ(refusal({false, false}, c.request), c.nothing);
    EXPECT_EQ(refusal({true, false}, c.request), c.browse_only);
    EXPECT_EQ(refusal({false, true}, c.request), c.download_only);
    EXPECT_EQ(refusal({true, true}, c.request), c.both);
  }
}

TEST_P(Respond, ListStatAndSearchAnswerFromTheShareRoot) {
  auto list = ask({Request::List{""}});
  auto entries = list.response.get<Response::Entries>();
  ASSERT_TRUE(entries) << proto::to_text(list.response);
  // The three are docs, big.bin and empty.
  ASSERT_EQ(entries->entries.size(), 3u);  // .env is hidden
  // Folders come before files: by name alone, big.bin would be first.
  EXPECT_EQ(entries->entries[0].name, "docs");
  EXPECT_TRUE(entries->entries[0].is_dir);

  auto stat = ask({Request::Stat{"big.bin"}});
  auto entry = stat.response.get<Response::Entry>();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->entry.version, version_of(share / "big.bin"));

  // The capital A finds a.txt, so case is ignored. No other visible name in the share contains
  // that letter.
  auto found = ask({Request::Search{"", "A"}});
  auto f = found.response.get<Response::Found>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  ASSERT_EQ(f->entries.size(), 1u);
  // A result's name carries its folder, not just the last component.
  EXPECT_EQ(f->entries[0].name, "docs/a.txt");
}

TEST_P(Respond, RootErrorsReachThePeerWithoutLocalPaths) {
  struct Case {
    const char* label;
    Request request;
    std::string text;
  };
  // The read rows carry an empty version and still get the error of the path itself, so the path
  // is resolved before versions are compared.
  const std::vector<Case> cases = {
      {"outside", {Request::List{"../"}}, "path outside the share"},
      {"hidden", {Request::Stat{".env"}}, "not found"},
      {"missing", {Request::Stat{"nope"}}, "No such file or directory"},
      {"list a file", {Request::List{"big.bin"}}, "Not a directory"},
      {"read a folder", {Request::Read{"docs", 0, {}, {}}}, "not a regular file"},
      {"read a missing file", {Request::Read{"nope", 0, {}, {}}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto seen = ask(c.request);
    EXPECT_FALSE(seen.failure);
    EXPECT_EQ(error_of(seen.response), c.text);
    EXPECT_EQ(error_of(seen.response).find(share.path().string()), std::string::npos);
  }
}

TEST_P(Respond, ReadTable) {
  const std::uint64_t size = big.size();
  // In unsigned arithmetic, 200,000 minus this value wraps to 200,001, which would look like a
  // plausible length. The offset must be compared with the size before anything is subtracted.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::string path;
    std::uint64_t offset;
    std::optional<std::uint64_t> max;
    std::uint64_t len;
    // True when offset plus length lands exactly on the end of the file. Offset 10 with length 100
    // stops at 110 of 200,000, so it is not finished; offset 200,000 with length 0 is. An offset
    // past the end is not, although it also sends nothing.
    bool finished;
  };
  const Case cases[] = {
      {"whole file", "big.bin", 0, std::nullopt, size, true},
      {"from an offset to the end", "big.bin", 70'000, std::nullopt, size - 70'000, true},
      {"a maximum that stops before the end", "big.bin", 10, 100, 100, false},
      {"a maximum beyond the end", "big.bin", size - 10, 1'000, 10, true},
      {"a maximum of exactly the rest", "big.bin", 65'536, size - 65'536, size - 65'536, true},
      {"maximum zero", "big.bin", 0, 0, 0, false},
      {"maximum zero at the end", "big.bin", size, 0, 0, true},
      {"offset at the end", "big.bin", size, std::nullopt, 0, true},
      {"offset past the end", "big.bin", size + 1, std::nullopt, 0, false},
      // An offset near 2^64 must not wrap into a bogus length.
      {"huge offset", "big.bin", huge, std::nullopt, 0, false},
      {"huge offset and maximum", "big.bin", huge - 5, huge, 0, false},
      {"empty file", "empty", 0, std::nullopt, 0, true},
      {"small file", "docs/a.txt", 0, std::nullopt, 5, true},
      {"small file from an offset", "docs/a.txt", 2, std::nullopt, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counters add up over all rows, so each row checks the difference from its own starting
    // values.
    auto files = activity->files.load();
    auto bytes = activity->bytes.load();
    auto seen = ask(read(c.path, c.offset, c.max));
    EXPECT_FALSE(seen.failure) << *seen.failure;
    EXPECT_FALSE(seen.read_error);
    auto data = seen.response.get<Response::Data>();
    ASSERT_TRUE(data) << proto::to_text(seen.response);
    EXPECT_EQ(data->len, c.len);
    ASSERT_EQ(seen.data.size(), c.len);
    // Empty reads are skipped because substr throws for an offset past the end, as in the size + 1
    // row.
    if (c.path == "big.bin" && c.len > 0) {
      EXPECT_TRUE(seen.data == big.substr(c.offset, c.len));
    }
    if (c.path == "docs/a.txt") {
      EXPECT_EQ(seen.data, std::string("alpha").substr(c.offset));
    }
    EXPECT_EQ(activity->files.load() - files, c.finished ? 1u : 0u);
    // Only file data counts; the framed response before it is left out.
    EXPECT_EQ(activity->bytes.load() - bytes, c.len);
    if (c.finished) {
      EXPECT_EQ(activity->recent().front().path, c.path);
      // The history shows the size of the whole file, not of the piece sent: reading a.txt from
      // offset 2 sends 3 bytes but is recorded with 5.
      EXPECT_EQ(activity->recent().front().size,
                c.path == "big.bin" ? size : (c.path == "empty" ? 0u : 5u));
    }
  }
  // One peer made all the reads, so its own total has to match the overall one.
  EXPECT_EQ(activity->peers()[0].sent, activity->bytes.load());
  EXPECT_TRUE(activity->peers()[0].reading.empty());
}

TEST_P(Respond, VersionMismatchIsRefusedBeforeAnyByte) {
  auto v = version_of(share / "big.bin");
  // One field differs at a time, so size and modification time are each shown to be enough for a
  // refusal.
  for (auto changed :
       {proto::Version{v.size + 1, v.mtime_ns}, proto::Version{v.size, v.mtime_ns + 1}}) {
    auto seen = ask({Request::Read{"big.bin", 0, std::nullopt, changed}});
    EXPECT_EQ(error_of(seen.response), changed_text);
    EXPECT_EQ(seen.data, "");
    EXPECT_FALSE(seen.failure);
  }
  EXPECT_EQ(activity->bytes.load(), 0u);
}

TEST_P(Respond, ReadIsListedInTheActivityWhileItRuns) {
  std::vector<activity::Peer> during;
  auto pause = [&](const Seen& s) {
    // Takes one snapshot, once 1000 bytes have arrived. The host cannot be done by then: 199,000
    // bytes are due and the pipe holds at most 65,536.
    if (during.empty() && s.data.size() >= 1000) during = activity->peers();
  };
  auto seen = ask(read("big.bin", 1000, std::nullopt), pause, 1000);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].reading, (std::vector<std::string>{"big.bin"}));
  // That is 200,000 minus the offset of 1000; the bytes the peer has already read are not taken
  // off.
  EXPECT_EQ(during[0].left, big.size() - 1000);
  EXPECT_TRUE(activity->peers()[0].reading.empty());
  EXPECT_EQ(seen.data.size(), big.size() - 1000);
}

// A file that changes while it is sent must never arrive as a complete transfer.
TEST_P(Respond, FileChangedDuringTheTransferIsCutShort) {
  // Far larger than the pipe's 65,536 bytes, so most of the file is still unsent when the peer has
  // 4096 bytes and the change is made.
  const std::string large = random_bytes(1 << 20, 2);
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"truncated",
       [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 300'000); }},
      {"rewritten in place with the same size",
       [&](const std::filesystem::path& p) {
         // Opened without truncation and overwritten from the start, so the size stays the same
         // and cannot give the change away.
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         std::string other = random_bytes(large.size(), 3);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         // Some file systems keep coarse times: make sure the time moves.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each row, since the previous one damaged it. This has to come before
    // read(), which takes the version.
    write_file(share / "large.bin", large);
    bool changed = false;
    auto pause = [&](const Seen& s) {
      // The flag makes the change happen once, at the first pause with enough data; the assertion
      // after the exchange proves that it did.
      if (!changed && s.data.size() >= 4096) {
        c.change(share / "large.bin");
        changed = true;
      }
    };
    auto files = activity->files.load();
    auto seen = ask(read("large.bin", 0, std::nullopt), pause, 4096);
    ASSERT_TRUE(changed);
    auto data = seen.response.get<Response::Data>();
    ASSERT_TRUE(data);
    // The length was announced before the change, so the peer can also notice the shortfall by
    // counting.
    EXPECT_EQ(data->len, large.size());
    EXPECT_LT(seen.data.size(), large.size());
    ASSERT_TRUE(seen.failure);
    EXPECT_EQ(*seen.failure, "\"large.bin\" modified during transfer");
    EXPECT_TRUE(seen.read_error) << "the receiver must see the stream abandoned";
    // A transfer that was cut short does not count as a file sent.
    EXPECT_EQ(activity->files.load(), files);
  }
}

TEST_P(Respond, SearchStopsAtFiveHundredResults) {
  // Twenty more matches than the limit of 500, so the search has to stop early and say that its
  // result is incomplete.
  for (int i = 0; i < 520; ++i) write_file(share / "many" / ("match-" + std::to_string(i)), "");
  auto seen = ask({Request::Search{"many", "match"}});
  auto f = seen.response.get<Response::Found>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->entries.size(), search_limit);
  EXPECT_FALSE(f->complete);
}

TEST_P(Respond, LogEventsEscapeThePeersText) {
  // Must exist before the first request, as it collects what is logged during its lifetime.
  core::log::Capture logs;
  ask({Request::List{"docs"}});
  // Written out raw, the line break would let a peer start a log line of its own. The log must
  // show it as a backslash and an n.
  ask({Request::Search{"docs", "a\nFAUX"}});
  ask(read("big.bin", 5, 1));
  ask({Request::Stat{"big.bin"}});
  EXPECT_TRUE(logs.contains("liste « docs »"));
  EXPECT_TRUE(logs.contains("recherche « a\\nFAUX » dans « docs »"));
  EXPECT_TRUE(logs.contains("lit « big.bin » à partir de 5"));
  for (const auto& r : logs.records()) {
    // The capture also holds records from other parts of the program, and these expectations are
    // only about the host's.
    if (r.target != "lumora_engine::host") continue;
    EXPECT_EQ(r.text.find('\n'), std::string::npos) << r.text;
    EXPECT_EQ(r.level, spdlog::level::info);
  }
  std::size_t events = 0;
  // Adds one for each matching record. The list, the search and the read make three.
  for (const auto& r : logs.records()) events += r.target == "lumora_engine::host";
  EXPECT_EQ(events, 3u) << "stat logs nothing";
}

TEST(HostBlocking, JobFailuresBecomeErrorAnswers) {
  core::Runtime rt{2};
  // The inner lambda refers to the job by reference, which works because run_sync does not return
  // before the job is done.
  auto run = [&](auto job) { return core::run_sync<Response>([&]() { return blocking(job); }); };
  EXPECT_EQ(run([] { return Response{Response::Data{3}}; }), (Response{Response::Data{3}}));
  EXPECT_EQ(error_of(run([]() -> Response { throw core::from_errno(EACCES); })),
            "Permission denied");
  // The what() text of this exception includes the path, so the answer has to be built from the
  // error code's message instead.
  EXPECT_EQ(error_of(run([]() -> Response {
              throw std::filesystem::filesystem_error("open", "/home/x/secret",
                                                      std::make_error_code(std::errc::io_error));
            })),
            "Input/output error");
}

TEST(HostPeerText, NeverCarriesAnAbsolutePath) {
  struct Case {
    const char* label;
    core::Error error;
    std::string text;
  };
  // The third row has a local path in its outer message and a system error beneath it; only the
  // system's reason may reach the peer. The last one keeps its path because it is relative to the
  // share and tells the peer nothing about the host's folders.
  const Case cases[] = {
      {"own text", core::Error("not found"), "not found"},
      {"system reason", core::from_errno(ENOENT), "No such file or directory"},
      {"path in the outer message", core::from_errno(ENOENT, "opening /home/marie/Photos"),
       "No such file or directory"},
      {"relative path kept", core::Error("\"a/b\" modified during transfer"),
       "\"a/b\" modified during transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(peer_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace lumora::host

// Browser guests over WebRTC data channels, end to end: headless Chromium opens peer
// connections through the real guest protocol handler (the harness plays the guest's
// peer-to-peer side) and makes one request per data channel; everything stays on loopback
// inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/testing/testing.hpp"
#include "frame.hpp"
#include "harness.hpp"
#include "rtc.hpp"

namespace lumora::browser {
namespace {

using proto::Request;
using proto::Response;
using namespace std::chrono_literals;

using core::testing::write_file;

// Takes the version the same way the host's file code does, through fs::Root, because a Read
// request names the version it expects. The file must already be written, and must not change
// between this call and the read.
proto::Version version_of(const std::filesystem::path& p) {
  auto job = [&] { return fs::Root::open(p.parent_path()).stat(p.filename().string()).version; };
  return job();
}

core::Bytes bytes_of(const Request& r) {
  return proto::to_bytes(r);
}

// The folder, the big file's bytes and the harness are shared by the whole suite, so registered
// cases and the invitation outlive a single test. A test that needs an unused allowance of peer
// connections calls new_guest() first.
class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps runs going on at the same time apart.
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("lumora-share-" + std::to_string(::getpid())));
    write_file(*folder_ / "a.txt", "alpha");
    write_file(*folder_ / "docs" / "file one.txt", "one");
    write_file(*folder_ / "docs" / "file two.txt", pattern(3000, 2));
    // 20 << 20 is 20,971,520 bytes, which takes at least 320 messages of 65,536 bytes. The read
    // therefore covers splitting into messages and, with the default send capacity of 1 MiB,
    // waiting for the channel to drain.
    big_ = new std::string(pattern(20 << 20, 7));
    write_file(*folder_ / "big.bin", *big_);
    h_ = new Harness(*folder_);
  }
  static void TearDownTestSuite() {
    // The harness goes first because its host shares the folder removed on the next line.
    delete h_;
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete big_;
  }
  Harness& h() { return *h_; }

  static Harness* h_;
  static std::filesystem::path* folder_;
  static std::string* big_;
};
Harness* Browser::h_ = nullptr;
std::filesystem::path* Browser::folder_ = nullptr;
std::string* Browser::big_ = nullptr;

// Registers a case whose expected answer is computed at once by the host's request code, without a
// browser. `sent` replaces the bytes put on the channel while the expected answer still comes from
// `r`; left empty, the encoding of `r` is sent.
void add(Harness& h, std::string name, const Request& r, core::Bytes sent = {}) {
  Case c;
  c.name = std::move(name);
  c.request = sent.empty() ? bytes_of(r) : std::move(sent);
  c.expected = h.answer_bytes(r);
  h.add_case(std::move(c));
}

TEST_F(Browser, OneRequestPerChannelArrivesByteForByteAndTheHostClosesIt) {
  auto big = version_of(*folder_ / "big.bin");
  const Request list{Request::List{""}};
  add(h(), "list_root", list);
  auto extra = bytes_of(list);
  extra.insert(extra.end(), {0xde, 0xad, 0xbe, 0xef});
  add(h(), "list_extra_bytes_ignored", list, extra);
  add(h(), "stat", Request{Request::Stat{"a.txt"}});
  add(h(), "search", Request{Request::Search{"", "file"}});
  add(h(), "read_offset_max", Request{Request::Read{"big.bin", 1000, 5000, big}});
  add(h(), "read_big", Request{Request::Read{"big.bin", 0, std::nullopt, big}});
  add(h(), "hello_already_authenticated", Request{Request::Hello{}});
  add(h(), "chat_permission_denied", Request{Request::Chat{}});
  add(h(), "offer_refused_on_a_channel", Request{Request::Offer{"v=0"}});
  {
    Case c;
    c.name = "text_message";
    c.request = bytes_of(Request{Request::List{"docs"}});
    c.expected = h().answer_bytes(Request{Request::List{"docs"}});
    c.text = true;
    h().add_case(c);
    c.name = "second_request_discarded";
    c.request = bytes_of(list);
    c.expected = h().answer_bytes(list);
    c.text = false;
    c.twice = true;
    h().add_case(c);
    // A text message is taken whole: a zero byte inside does not end it.
    c = Case{};
    c.name = "text_with_zero_byte";
    c.request = bytes_of(list);
    c.expected = h().answer_bytes(list);
    c.text = true;
    h().add_case(c);
    c = Case{};
    c.name = "undecodable";
    c.request = {0xff, 0xff, 0xff, 0xff};
    c.silent = true;
    h().add_case(c);
  }
  // The oracle of the big read is the file itself, not the request handler.
  {
    auto expected = h().answer_bytes(Request{Request::Read{"big.bin", 0, std::nullopt, big}});
    auto frame = proto::to_frame(Response{Response::Data{big.size}});
    ASSERT_EQ(expected.size(), frame.size() + big_->size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), expected.begin()));
    EXPECT_EQ(std::memcmp(expected.data() + frame.size(), big_->data(), big_->size()), 0);
  }

  h().logs.clear();
  auto out = h().browse("requests");
  ASSERT_TRUE(out.contains("results")) << out.dump();
  for (const auto& r : out["results"]) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r["ok"].get<bool>());
    if (r.contains("maxMessage")) {
      EXPECT_LE(r["maxMessage"].get<std::size_t>(), webrtc::max_message_size);
      EXPECT_TRUE(r["closed"].get<bool>()) << "the host must close the channel";
    }
  }
  EXPECT_EQ(out["results"].size(), 13u);
  // The undecodable message gave one warning, and nothing else failed.
  std::size_t warnings = 0;
  for (const auto& rec : h().logs.records()) {
    if (rec.target == "lumora_engine::rtc" && rec.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_EQ(rec.text.rfind("WebRTC : invalid message", 0), 0u) << rec.text;
    }
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(h().logs.contains("WebRTC : connected"));
}

TEST_F(Browser, AReadThatFailsIsLoggedWithTheHandlersErrorThoughTheHostClosedTheChannel) {
  // Large enough that the read is still running when the first bytes reach the page.
  const std::size_t size = 48 << 20;
  const auto truncated = *folder_ / "cut_truncated.bin";
  const auto rewritten = *folder_ / "cut_rewritten.bin";
  write_file(truncated, pattern(size, 11));
  write_file(rewritten, pattern(size, 12));
  for (const auto& path : {truncated, rewritten}) {
    const Request read{Request::Read{path.filename().string(), 0, std::nullopt, version_of(path)}};
    Case c;
    c.name = path.stem().string();
    c.request = bytes_of(read);
    c.expected = h().answer_bytes(read);
    c.mark_first = true;
    h().add_case(std::move(c));
  }
  h().on_mark([&](const std::string& mark) {
    if (mark == "first:cut_truncated") std::filesystem::resize_file(truncated, 1 << 20);
    // Written again with the same bytes: only the modification time tells.
    if (mark == "first:cut_rewritten") {
      std::filesystem::last_write_time(
          rewritten, std::filesystem::last_write_time(rewritten) + std::chrono::seconds(10));
    }
  });
  h().new_guest();
  h().logs.clear();
  auto out = h().browse("cut");
  h().on_mark({});
  // The other tests list the share's root as it was.
  std::filesystem::remove(truncated);
  std::filesystem::remove(rewritten);
  ASSERT_TRUE(out.contains("results")) << out.dump();
  ASSERT_EQ(out["results"].size(), 2u) << out.dump();
  const auto& cut = out["results"][0];
  const auto& touched = out["results"][1];
  // Fewer bytes than announced, all of them right, then the host's normal close.
  EXPECT_TRUE(cut["closed"].get<bool>()) << cut.dump();
  EXPECT_LT(cut["received"].get<std::size_t>(), cut["expected"].get<std::size_t>()) << cut.dump();
  EXPECT_EQ(cut["firstDiff"], cut["received"]) << cut.dump();
  // The bytes that came are right, then the same normal close. (How many of the announced
  // bytes come when only the time changed is the request handler's to decide.)
  EXPECT_TRUE(touched["closed"].get<bool>()) << touched.dump();
  EXPECT_EQ(touched["firstDiff"], touched["received"]) << touched.dump();

  std::vector<std::string> warnings;
  for (const auto& rec : h().logs.records()) {
    if (rec.target == "lumora_engine::rtc" && rec.level == spdlog::level::warn) {
      warnings.push_back(rec.text);
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"WebRTC : \"cut_truncated.bin\" modified during transfer",
                                      "WebRTC : \"cut_rewritten.bin\" modified during transfer"}));
}

TEST_F(Browser, FiftyChannelsInARowOnOnePeerConnection) {
  // Registered again so that the test also works when run alone. After the first test this is a
  // second list_root, which does no harm: the lookup takes the first of that name, and both hold
  // the same answer.
  add(h(), "list_root", Request{Request::List{""}});
  // A new guest keeps connections opened by earlier tests from counting against the limit on this
  // one.
  h().new_guest();
  auto out = h().browse("sequence");
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_EQ(out["ok"].get<int>(), 50) << out["failed"].dump();
}

TEST_F(Browser, EightPeerConnectionsPerGuestAlsoForOffersMadeAtOnce) {
  h().new_guest();
  auto out = h().browse("limit");
  ASSERT_TRUE(out.contains("answers")) << out.dump();
  for (const auto& a : out["answers"]) EXPECT_FALSE(a.contains("error")) << a.dump();
  EXPECT_EQ(out["answers"].size(), 8u);
  // The text travels from the host's refusal through the harness, which returns it as the body of
  // a 409 reply, so this checks the whole message a guest would see.
  EXPECT_EQ(out["ninth"]["error"].get<std::string>(),
            "WebRTC unavailable: " + std::string(rtc::too_many_text));
  // The refused ninth offer must leave the eight accepted connections working.
  EXPECT_EQ(out["served"].size(), 8u);
  for (const auto& s : out["served"]) EXPECT_TRUE(s.get<bool>());

  // A new guest connection starts again with an empty list.
  h().new_guest();
  out = h().browse("concurrent");
  ASSERT_TRUE(out.contains("ok")) << out.dump();
  // Which offers win is left open; exactly eight must, and any other may fail only because of the
  // limit.
  EXPECT_EQ(out["ok"].get<int>(), 8) << out.dump();
  for (const auto& e : out["errors"]) {
    EXPECT_EQ(e.get<std::string>(), "WebRTC unavailable: " + std::string(rtc::too_many_text));
  }
}

// Revokes the one invitation the harness made in its constructor. new_guest() presents that same
// invitation, so tests that need a new guest belong before this one.
TEST_F(Browser, RevokingTheInvitationEndsTheGuestAndItsPeerConnections) {
  auto big = version_of(*folder_ / "big.bin");
  add(h(), "read_big", Request{Request::Read{"big.bin", 0, std::nullopt, big}});
  h().new_guest();
  // Holds the guest across the run, so that its connection can still be asked for the close reason
  // afterwards.
  auto g = h().guest();
  auto out = h().browse("revoke");
  ASSERT_TRUE(out.contains("state")) << out.dump();
  // The times of the browser's state changes after the revocation.
  std::printf("revocation: %s\n", out.dump().c_str());
  auto why = g->connection()->close_reason();
  // Stops here when the connection has no close reason, since the next lines dereference it.
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, 403u);
  EXPECT_EQ(why->reason, "invitation revoked");
  const auto state = out["state"]["state"].get<std::string>();
  EXPECT_TRUE(state == "closed" || state == "failed") << out.dump();
  EXPECT_FALSE(out["state"].contains("timedOut")) << out.dump();
  // The host refuses the browser's next connectivity check, so the browser learns of the end
  // within a few seconds rather than when its own checks time out (about 16 s): the bound
  // is generous, for loaded machines.
  EXPECT_LT(out["state"]["ms"].get<double>(), 8000.0) << out.dump();
  // Nothing may still arrive from the big read once the guest has been revoked.
  EXPECT_EQ(out["after"]["received"].get<int>(), 0) << out.dump();
}

// The program's own node, as start_host starts it, serves a browser guest: nothing but the
// node start wires the bridge there.
class BrowserProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("lumora-program-share-" + std::to_string(::getpid())));
    write_file(*folder_ / "a.txt", "alpha");
    write_file(*folder_ / "docs" / "notes.bin", pattern(300000, 5));
    h_ = new Harness(*folder_, Host::program);
  }
  static void TearDownTestSuite() {
    delete h_;
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }
  Harness& h() { return *h_; }

  static Harness* h_;
  static std::filesystem::path* folder_;
};
Harness* BrowserProgram::h_ = nullptr;
std::filesystem::path* BrowserProgram::folder_ = nullptr;

TEST_F(BrowserProgram, AGuestReadsAFileOverADataChannelFromTheNodeStartHostStarted) {
  const auto notes = version_of(*folder_ / "docs" / "notes.bin");
  add(h(), "list_docs", Request{Request::List{"docs"}});
  add(h(), "read_notes", Request{Request::Read{"docs/notes.bin", 0, std::nullopt, notes}});
  h().logs.clear();
  auto out = h().browse("requests");
  ASSERT_TRUE(out.contains("results")) << out.dump();
  ASSERT_EQ(out["results"].size(), 2u) << out.dump();
  for (const auto& r : out["results"]) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_TRUE(r["closed"].get<bool>());
  }
  EXPECT_TRUE(h().logs.contains("WebRTC : connected"));
}

}  // namespace
}  // namespace lumora::browser

int main(int argc, char** argv) {
  // Before any thread: the namespace is the calling thread's.
  std::string why = lumora::browser::enter_loopback_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  // The filter is set after InitGoogleTest, which would otherwise replace it with one from the
  // command line. "-*" excludes every test, so SetUpTestSuite does not run either and no harness
  // is built.
  if (!why.empty()) {
    std::fprintf(stderr, "browser tests skipped: %s\n", why.c_str());
    ::testing::GTEST_FLAG(filter) = "-*";
  }
  return RUN_ALL_TESTS();
}

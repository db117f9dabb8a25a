// lumora_e2e_guest as the end-to-end run uses it: a child process given only an invitation
// link, a relay and its certificate, against the program's node started here through that
// relay. Everything stays on loopback inside a network namespace of the test's own, which
// the child shares.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "core/testing/testing.hpp"
#include "harness.hpp"

// POSIX leaves this declaration to the program; it hands the child the test's whole environment.
extern char** environ;

namespace lumora::browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using core::testing::read_file;
using core::testing::write_file;

// Wall clock and not the steady one, since the result is subtracted from times that another
// process reports.
std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// lumora_e2e_guest with its stdout lines as they come; its stderr stays the test's.
class Guest {
 public:
  // Starts the child first and the reader last, so no thread is left behind when a step throws.
  // The destructor doesn't run for a constructor that throws, hence the pipe is closed by hand
  // there.
  explicit Guest(std::vector<std::string> args) {
    args.insert(args.begin(), LUMORA_E2E_GUEST);
    int fds[2];
    // Both pipe ends close by themselves when a program starts, while the copy that dup2 makes on
    // stdout stays open. So stdout is the child's one hold on the pipe, and its exit ends the
    // stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed next: while it stayed open, the reader would never see the
    // end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start lumora_e2e_guest");
    }
    // Drains the pipe all the time, so the child can't block on a full one while the test waits
    // for something else.
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // One read may bring part of a line or several. From "ab\ncd" the line "ab" is stored, and
        // "cd" waits in `pending` for its newline.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      // A last line without a newline still counts, for instance when the child is killed while
      // writing.
      if (!pending.empty()) lines_.push_back(pending);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // A child already waited for has pid_ at -1 and gets no signal, as its number may belong to
  // another process by then. The reader must be joined before the mutex and the lines it uses are
  // destroyed.
  ~Guest() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      exit_status();
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first line whose step is `step`, as JSON; null when none came in time.
  json wait_step(const std::string& step, std::chrono::seconds limit) {
    // The limit is one deadline over all wakeups, not a fresh wait per line. Each call scans from
    // the first line again, so a step that came before the call is found too.
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + limit;
    // Lines are only ever appended, so this index stays right while the wait gives up the lock.
    std::size_t seen = 0;
    for (;;) {
      for (; seen < lines_.size(); ++seen) {
        // With exceptions off, a line that isn't JSON comes back as discarded and is passed over.
        json j = json::parse(lines_[seen], nullptr, false);
        if (!j.is_discarded() && j.value("step", "") == step) return j;
      }
      // Looked at after the scan, so lines that arrived together with the end are still
      // considered.
      if (eof_) return nullptr;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) return nullptr;
    }
  }

  // Every line once the process ended, and its exit status.
  int exit_status() {
    // Waits without a limit. A later call finds pid_ at -1 and returns the status kept from the
    // first.
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      // As a shell counts: exit code 1 gives 1, and death by SIGTERM, signal 15, gives 128 + 15 =
      // 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The child may be gone while its last output is still in the pipe; after the join every line
    // is in `lines_`.
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string text() {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  // Guards lines_ and eof_, which the reader writes. pid_ and status_ are used by the test's
  // thread alone.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// 12 << 20 is 12582912 bytes, enough for a long read to be still under way when the invitation is
// revoked.
const std::size_t big_size = 12 << 20;

// Gives each test its own share, relay, node and output directory, so a revoked invitation in one
// can't touch another.
class E2eGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("lumora-e2e-guest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process number can come round again, so an earlier run may have left a directory of this
    // name.
    std::filesystem::remove_all(root_);
    // The tests count on this tree: "alpha" and "other" are 5 bytes each, and docs has exactly two
    // direct entries.
    share_ = root_ / "share";
    write_file(share_ / "a.txt", "alpha");
    write_file(share_ / "docs" / "inner" / "nested note.txt", pattern(70000, 3));
    write_file(share_ / "docs" / "other.txt", "other");
    big_ = pattern(big_size, 9);
    write_file(share_ / "big.bin", big_);
    // The files are in place before the node starts. Host::program is required, because relay()
    // throws for any other kind of harness.
    host_ = std::make_unique<Harness>(share_, Host::program);
    trust_ = root_ / "relay.pem";
    write_file(trust_, host_->relay().certificate.cert_pem);
    out_ = root_ / "out";
  }
  void TearDown() override {
    // The node stops before the folder it shares is removed.
    host_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string link() const { return host_->invite().ticket.link("https://guest.lumora.test/"); }

  // Each flag is followed directly by its value; the bad-argument test relies on that to swap one
  // value.
  std::vector<std::string> args(const std::string& link, std::vector<std::string> more) const {
    std::vector<std::string> a = {
        "--link",        link,    "--relay",    host_->relay().url.text, "--trust",
        trust_.string(), "--out", out_.string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  std::filesystem::path root_, share_, trust_, out_;
  std::string big_;
  std::unique_ptr<Harness> host_;
};

bool has_entry(const json& entries, const std::string& name, bool dir) {
  for (const auto& e : entries) {
    if (e["name"] == name && e["dir"] == dir) return true;
  }
  return false;
}

// One process does all the jobs, and its lines are checked by position: 0 welcome, 1 listed, 2
// searched, 3 and 4 the downloads, 5 and 6 the long read.
TEST_F(E2eGuest, ListsSearchesAndDownloadsOverTheDataChannelByteForByte) {
  Guest g(args(link(), {"--list", "docs", "--search", "nested", "--get",
                        "docs/inner/nested note.txt", "--get", "big.bin", "--long", "a.txt"}));
  // Waiting for the exit first makes sure that text() and lines() see the full output.
  const int status = g.exit_status();
  const std::string all = g.text();
  ASSERT_EQ(status, 0) << all;
  std::vector<json> lines;
  for (const auto& l : g.lines()) lines.push_back(json::parse(l));
  // In the order asked, each once.
  std::vector<std::string> steps;
  for (const auto& l : lines) steps.push_back(l["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"welcome", "listed", "searched", "got", "got",
                                             "reading", "long-ended"}))
      << all;
  // An assertion that stops the test, since the checks below index up to lines[6].
  ASSERT_EQ(lines.size(), 7u) << all;

  EXPECT_GT(lines[0]["ms"].get<std::int64_t>(), 0) << all;
  EXPECT_EQ(lines[0]["share"], "Documents") << all;

  EXPECT_EQ(lines[1]["path"], "docs") << all;
  EXPECT_EQ(lines[1]["entries"].size(), 2u) << all;
  EXPECT_TRUE(has_entry(lines[1]["entries"], "inner", true)) << all;
  EXPECT_TRUE(has_entry(lines[1]["entries"], "other.txt", false)) << all;
  for (const auto& e : lines[1]["entries"]) {
    if (e["name"] == "other.txt") {
      EXPECT_EQ(e["size"], 5) << all;
    }
  }

  EXPECT_EQ(lines[2]["text"], "nested") << all;
  EXPECT_TRUE(has_entry(lines[2]["entries"], "docs/inner/nested note.txt", false)) << all;

  // Same order as the two --get options: entry i belongs to lines[3 + i].
  const struct {
    const char* path;
    std::filesystem::path source;
  } gets[] = {{"docs/inner/nested note.txt", share_ / "docs" / "inner" / "nested note.txt"},
              {"big.bin", share_ / "big.bin"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(gets[i].path);
    const json& got = lines[3 + i];
    EXPECT_EQ(got["path"], gets[i].path);
    const std::string want = read_file(gets[i].source);
    EXPECT_EQ(got["size"].get<std::size_t>(), want.size());
    // Just the last part of the path is kept: "docs/inner/nested note.txt" lands in `out_` as
    // "nested note.txt".
    EXPECT_EQ(got["file"], (out_ / gets[i].source.filename()).string());
    // Compared as a bool, so that a mismatch doesn't print 12 MiB of bytes.
    EXPECT_TRUE(read_file(got["file"].get<std::string>()) == want) << "bytes differ";
  }

  // A long read that nothing stops ends with the file.
  EXPECT_EQ(lines[5]["bytes"], 5) << all;
  EXPECT_EQ(lines[6]["reason"], "done") << all;
  EXPECT_EQ(lines[6]["bytes"], 5) << all;
  EXPECT_GE(lines[6]["ended_at"].get<std::int64_t>(), lines[6]["last_byte_at"].get<std::int64_t>());
}

TEST_F(E2eGuest, RevokingTheInvitationStopsTheLongReadWithinASecond) {
  Guest g(args(link(), {"--long", "big.bin"}));
  json reading = g.wait_step("reading", 120s);
  ASSERT_FALSE(reading.is_null()) << g.text();
  EXPECT_EQ(reading["path"], "big.bin");
  EXPECT_GT(reading["bytes"].get<std::size_t>(), 0u);
  // Well inside the read: it lasts several seconds.
  std::this_thread::sleep_for(1500ms);
  // Taken before the call, so the delays measured below include the time revoke() itself needs.
  const std::int64_t revoked_at = epoch_ms();
  host_->revoke();
  json ended = g.wait_step("long-ended", 60s);
  const int status = g.exit_status();
  const std::string all = g.text();
  ASSERT_FALSE(ended.is_null()) << all;
  EXPECT_EQ(status, 0) << all;
  std::printf("revoked at %lld: %s\n", static_cast<long long>(revoked_at), ended.dump().c_str());
  const auto bytes = ended["bytes"].get<std::size_t>();
  EXPECT_LT(bytes, big_size) << all;
  EXPECT_GT(bytes, reading["bytes"].get<std::size_t>()) << "the read went on until revoked";
  // "done" is the reason of a read that reached the end of its file.
  EXPECT_NE(ended["reason"], "done") << all;
  EXPECT_NE(ended["reason"], "timeout") << all;
  // No byte comes a second after the revocation; the page then notices the end on its own
  // (about half a second on an idle machine), well before its 30 s stall limit.
  EXPECT_LT(ended["last_byte_at"].get<std::int64_t>() - revoked_at, 1000) << all;
  EXPECT_LT(ended["ended_at"].get<std::int64_t>() - revoked_at, 2000) << all;
  EXPECT_EQ(ended["connection"], std::string(guest::revoked_text)) << all;
}

TEST_F(E2eGuest, ABadLinkOrAWrongSecretGivesAnErrorLineAndAFailure) {
  auto wrong = host_->invite().ticket;
  // One flipped bit keeps the ticket well formed, so the link still parses and the refusal has to
  // come from the host.
  wrong.secret[0] ^= 1;
  auto unknown = host_->invite().ticket;
  unknown.invite[0] ^= 1;
  const std::string good = link();
  // Replaces the value right after `flag`. The flag must be one that args() puts in, as the search
  // result is used unchecked.
  auto with = [&](const std::string& flag, const std::string& value) {
    auto a = args(good, {"--list", ""});
    auto at = std::find(a.begin(), a.end(), flag);
    *(at + 1) = value;
    return a;
  };
  // `fault` says what would be going wrong if the case failed; it shows up as the trace of a
  // failure.
  const struct {
    const char* fault;
    std::vector<std::string> args;
    std::string text;  // part of the error line's text
  } cases[] = {
      {"text that is no link is taken for one", with("--link", "no link here"),
       "invalid invitation link"},
      {"a damaged ticket is taken for one", with("--link", good + "x0O"),
       "invalid invitation link"},
      {"a wrong secret is welcomed", with("--link", wrong.link("https://guest.lumora.test")),
       "access denied"},
      {"an unknown invitation is welcomed",
       with("--link", unknown.link("https://guest.lumora.test")), "access denied"},
      {"a relay URL that is none is used", with("--relay", "relay here"), "invalid relay URL"},
      {"a missing certificate file trusts nothing quietly",
       with("--trust", (root_ / "missing.pem").string()), "cannot read the relay's certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Guest g(c.args);
    const int status = g.exit_status();
    const std::string all = g.text();
    EXPECT_NE(status, 0) << all;
    auto lines = g.lines();
    // Exactly one line: the error comes with no welcome or other step before it.
    ASSERT_EQ(lines.size(), 1u) << all;
    json j = json::parse(lines[0]);
    EXPECT_EQ(j["step"], "error") << all;
    EXPECT_NE(j["text"].get<std::string>().find(c.text), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace lumora::browser

int main(int argc, char** argv) {
  // Before any thread: the namespace is the calling thread's, and the child's.
  std::string why = lumora::browser::enter_loopback_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  // "-*" excludes every test, so none runs without the namespace. It is set after InitGoogleTest,
  // which would otherwise replace it with a filter from the command line.
  if (!why.empty()) {
    std::fprintf(stderr, "browser tests skipped: %s\n", why.c_str());
    ::testing::GTEST_FLAG(filter) = "-*";
  }
  return RUN_ALL_TESTS();
}

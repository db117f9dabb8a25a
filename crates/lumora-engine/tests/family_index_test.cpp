// Share indexes built from real folder trees, the answer to Request::Index with its cache,
// and the JSON form the family client keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "core/error.hpp"
#include "core/text.hpp"
#include "family_index.hpp"
#include "frame.hpp"
#include "testing.hpp"

namespace lumora::family {
namespace {

using namespace std::chrono_literals;
using lumora::testing::error_chain;
using lumora::testing::TempDir;
using lumora::testing::write_file;
using proto::Entry;
using proto::Response;

// BLAKE3 as b3sum computes it, for bytes written to `file`.
std::string b3sum(const std::filesystem::path& file, const core::Bytes& bytes) {
  write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // An independent tool computes the expected hash. The single quotes keep blanks in the path
  // together. 64 hex digits, the line break and the closing zero need 66 of the 80 bytes. No
  // output gives an empty string, which no hash equals.
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen");
  char buf[80] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

proto::Version version_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
  // Modification time in nanoseconds. The cast comes before the multiplication so that it is done
  // in 64 unsigned bits: 1 s and 5 ns give 1,000,000,005.
  auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
            static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return {static_cast<std::uint64_t>(st.st_size), ns};
}

std::vector<Entry> decoded(const Built& b) {
  return proto::from_bytes<std::vector<Entry>>(*b.encoded);
}

TEST(IndexBuild, EmptyFolderIsOneZeroByte) {
  // `scratch` is a folder apart from `share`, so the file for b3sum does not become part of the
  // tree being indexed. An empty list is encoded as its count alone, one zero byte, and the hash
  // covers that byte.
  TempDir share, scratch;
  Built b = build(share.path());
  ASSERT_TRUE(b.encoded);
  EXPECT_EQ(*b.encoded, core::Bytes{0});
  EXPECT_TRUE(b.complete);
  EXPECT_EQ(b.folder, share.path());
  EXPECT_EQ(core::hex(b.hash), b3sum(scratch / "index", *b.encoded));
  EXPECT_LE(b.built_at, Clock::now());
}

TEST(IndexBuild, WholeTreeSortedWithoutHiddenNames) {
  TempDir share, scratch;
  write_file(share / "b.txt", "bee");
  write_file(share / "a/deep/x.bin", std::string(5000, 'x'));
  write_file(share / "a/z", "");
  write_file(share / "été.txt", "été");
  write_file(share / ".hidden", "h");
  write_file(share / ".git/config", "c");
  write_file(share / "a/.secret/inside", "s");
  write_file(share / "a/.env", "e");
  std::filesystem::create_directories(share / "empty");
  // Names with a leading dot are left out in subfolders too, and a hidden folder takes its content
  // with it: a/.secret/inside is missing although `inside` has no dot.
  Built b = build(share.path());
  EXPECT_TRUE(b.complete);

  auto folder = [](std::string n) { return Entry{std::move(n), true, {}}; };
  auto file = [&](std::string n) {
    // The version is read before `n` is moved away; braces evaluate from left to right, so inside
    // the Entry the name would already be gone.
    auto v = version_of(share / n);
    return Entry{std::move(n), false, v};
  };
  // Order is by the bytes of the full path, which puts a folder before its content and é, starting
  // with C3, after the ASCII names.
  std::vector<Entry> want = {folder("a"),   folder("a/deep"), file("a/deep/x.bin"), file("a/z"),
                             file("b.txt"), folder("empty"),  file("été.txt")};
  auto got = decoded(b);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].is_dir, want[i].is_dir);
    if (!want[i].is_dir) {
      EXPECT_EQ(got[i].version, want[i].version);
    }
  }
  EXPECT_EQ(*b.encoded, proto::to_bytes(got));
  EXPECT_EQ(core::hex(b.hash), b3sum(scratch / "index", *b.encoded));
}

TEST(IndexBuild, LimitAndDeadlineGiveAnIncompleteIndex) {
  TempDir share;
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 10; ++f)
      write_file(share / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
  Built full = build(share.path());
  EXPECT_TRUE(full.complete);
  EXPECT_EQ(decoded(full).size(), 55u);

  // Stops at exactly the limit and says so.
  Built limited = build(share.path(), Limits{20, index_time});
  EXPECT_FALSE(limited.complete);
  EXPECT_EQ(decoded(limited).size(), 20u);
  // The cut list is still a valid encoding of 20 entries, so a reader needs `complete` to know
  // that more exists.
  EXPECT_EQ(*limited.encoded, proto::to_bytes(decoded(limited)));

  // A deadline already past stops the walk before the first folder.
  Built late = build(share.path(), Limits{index_limit, -1s});
  // Running out of time is no error. The result is an empty index marked incomplete, without even
  // the names in the top folder.
  EXPECT_FALSE(late.complete);
  EXPECT_TRUE(decoded(late).empty());
}

TEST(IndexBuild, MoreThanTheEntryLimitGivesExactlyTheLimit) {
  TempDir share;
  // 1,001 folders of 200 files: 202,202 entries.
  for (int d = 0; d <= 1000; ++d) {
    auto dir = share / ("d" + std::to_string(d));
    std::filesystem::create_directory(dir);
    for (int f = 0; f < 200; ++f) {
      auto p = dir / std::to_string(f);
      // Empty files are enough, as just the number of entries counts. The 200,200 files plus their
      // folders must stay above index_limit, or the walk would end complete.
      FILE* out = std::fopen(p.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fclose(out);
    }
  }
  Built b = build(share.path());
  EXPECT_FALSE(b.complete);
  EXPECT_EQ(decoded(b).size(), index_limit);
}

TEST(IndexBuild, FolderThatCannotBeOpenedFails) {
  TempDir base;
  // The root has to open; otherwise build() throws with the system's text and returns no index.
  // "photos:Holidays" gets its own message instead of the one for a missing folder.
  EXPECT_EQ(error_chain([&] { build(base / "missing"); }), "No such file or directory");
  write_file(base / "file", "x");
  EXPECT_EQ(error_chain([&] { build(base / "file"); }), "Not a directory");
  EXPECT_EQ(error_chain([&] { build("photos:Holidays"); }), "photo library unavailable");
}

// ---- the answer to Request::Index ----

struct Collect : core::Writer {
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    if (fail) throw core::Error("stream reset by peer");
    bytes.insert(bytes.end(), d.begin(), d.end());
    co_return;
  }
  core::Task<void> finish() override { co_return; }
  void reset(std::uint64_t) override {}
  core::Bytes bytes;
  bool fail = false;
};

struct Answer {
  Response response;
  core::Bytes rest;  // what followed the framed response
};

Answer parse_answer(const core::Bytes& b) {
  EXPECT_GE(b.size(), 4u);
  // The frame starts with its length in four bytes, highest first: 0, 0, 1, 2 mean 258. The
  // response takes that many bytes, and the index, if sent, follows without a length of its own
  // because IndexData carries it.
  std::size_t len =
      (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
  std::span<const std::uint8_t> body(b.data() + 4, len);
  return {proto::from_bytes<Response>(body), core::Bytes(b.begin() + 4 + len, b.end())};
}

class IndexAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(share / "one.txt", "1");
    // Three shares over the same folder differ in who may see them: `visible` is for the family
    // without a list of groups, `hidden` is not given to the family, `other_group` is limited to
    // F2 while Ann is in F1. Each back() refers to the share added just before.
    registry::Registry r;
    r.families.push_back(registry::Family{"Fam", "F1", false, {{"Ann", ann, {}, {}, 0, false}}});
    visible = r.add_zadud(share.path(), "Visible").id;
    r.shares.back().family = true;
    hidden = r.add_zadud(share.path(), "Personal").id;
    other_group = r.add_zadud(share.path(), "Elsewhere").id;
    r.shares.back().family = true;
    r.shares.back().groups = {"F2"};
    state = host::make_state(std::move(r));
  }

  Answer ask(const std::string& id, std::optional<proto::Bytes32> known = std::nullopt,
             std::optional<std::string> node = std::nullopt) {
    Collect out;
    core::run_sync<void>(
        [&]() { return answer_index(state, indexes, node.value_or(ann), id, known, out); });
    return parse_answer(out.bytes);
  }
  std::string fails(const std::string& id) {
    Collect out;
    auto e = error_chain([&] {
      core::run_sync<void>([&]() { return answer_index(state, indexes, ann, id, {}, out); });
    });
    EXPECT_TRUE(out.bytes.empty());
    return e;
  }
  // Changes a copy and swaps it in whole. The share ids stay the same, so an index cached under an
  // id is still found after the folder has changed.
  void set_path(const std::filesystem::path& p) {
    auto r = state->read([](const registry::Registry& r) { return r; });
    for (auto& z : r.shares) z.path = p;
    state->replace(std::move(r));
  }

  const std::string ann = std::string(64, 'a');
  TempDir share;
  // The cache reads its clock through this offset, so tests move time without sleeping. It is
  // declared before `indexes`, whose clock function uses it, and so is destroyed after it.
  std::atomic<std::int64_t> skew_ms{0};
  std::shared_ptr<Indexes> indexes = std::make_shared<Indexes>(
      [this] { return Clock::now() + std::chrono::milliseconds(skew_ms.load()); });
  host::State state;
  std::string visible, hidden, other_group;
};

TEST_F(IndexAnswer, SharesTheMemberMayNotSeeAreRefusedAlike) {
  struct Case {
    const char* label;
    std::string id;
    std::string node;
  };
  // The reply is the same text in all five cases, so a member cannot learn from it whether a share
  // exists. The refusal comes before the walk, which is why nothing is cached.
  const Case cases[] = {
      {"unknown share id", "nope", ann},
      {"empty share id", "", ann},
      {"a share not given to the family", hidden, ann},
      {"a share of another group", other_group, ann},
      {"a node that is no member", visible, std::string(64, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = ask(c.id, std::nullopt, c.node);
    EXPECT_EQ(a.response, (Response{Response::Error{"zadud not visible to the family"}}));
    EXPECT_TRUE(a.rest.empty());
    EXPECT_FALSE(indexes->get(c.id));
  }
}

TEST_F(IndexAnswer, IndexDataThenUnchangedForTheKnownHash) {
  auto a = ask(visible);
  auto d = a.response.get<Response::IndexData>();
  ASSERT_TRUE(d) << proto::to_text(a.response);
  EXPECT_TRUE(d->complete);
  EXPECT_EQ(d->len, a.rest.size());
  auto cached = indexes->get(visible);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached->encoded, a.rest);
  EXPECT_EQ(d->hash, cached->hash);
  auto entries = proto::from_bytes<std::vector<Entry>>(a.rest);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "one.txt");

  auto same = ask(visible, d->hash);
  EXPECT_EQ(same.response, Response{Response::Unchanged{}});
  EXPECT_TRUE(same.rest.empty());

  auto other = d->hash;
  // One flipped bit in the last byte must lead to the full answer, so comparing just the start of
  // the hash would not do.
  other[31] ^= 1;
  auto again = ask(visible, other);
  EXPECT_EQ(again.response, a.response);
  EXPECT_EQ(again.rest, a.rest);
}

TEST_F(IndexAnswer, CachedForJustUnderTenMinutes) {
  auto first = ask(visible);
  auto hash = first.response.get<Response::IndexData>()->hash;
  // Changes made now show only when the folder is walked again.
  write_file(share / "two.txt", "2");

  struct Step {
    const char* label;
    std::int64_t skew_ms;
    bool walked;
  };
  // two.txt changes the hash, so Unchanged proves that the cache answered, and new data that the
  // folder was walked. Real time adds to the offset, so 599,900 ms leave 100 ms for the test
  // itself. At exactly 600,000 ms the entry is stale. The steps build on one entry and must run in
  // this order.
  const Step steps[] = {
      {"at once", 0, false},
      {"after 599.9 s the entry is still fresh", 599'900, false},
      {"after 600 s the folder is walked again", 600'000, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    skew_ms = s.skew_ms;
    auto a = ask(visible, hash);
    EXPECT_EQ(a.response.get<Response::Unchanged>() != nullptr, !s.walked)
        << proto::to_text(a.response);
  }
  auto rebuilt = indexes->get(visible);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->hash, hash);
  EXPECT_EQ(proto::from_bytes<std::vector<Entry>>(*rebuilt->encoded).size(), 2u);
}

TEST_F(IndexAnswer, ShareMovedToAnotherFolderIsWalkedAgain) {
  auto first = ask(visible);
  auto hash = first.response.get<Response::IndexData>()->hash;
  TempDir moved;
  write_file(moved / "elsewhere.txt", "e");
  // The clock offset stays 0, so age alone would keep the entry. It must also match the share's
  // present folder.
  set_path(moved.path());
  auto a = ask(visible, hash);
  ASSERT_TRUE(a.response.get<Response::IndexData>()) << proto::to_text(a.response);
  auto entries = proto::from_bytes<std::vector<Entry>>(a.rest);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "elsewhere.txt");
  EXPECT_EQ(indexes->get(visible)->folder, moved.path());
}

TEST_F(IndexAnswer, FailedBuildWritesNothingAndKeepsTheOldEntry) {
  // Never built: nothing is cached.
  set_path(share / "gone");
  EXPECT_EQ(fails(visible), "No such file or directory");
  EXPECT_FALSE(indexes->get(visible));

  set_path(share.path());
  auto first = ask(visible);
  // Both the age and the new path now force a walk, and that walk fails. The old entry may be
  // replaced only after a successful build, so it stays, still naming the old folder.
  skew_ms = 600'000;
  set_path(share / "gone");
  EXPECT_EQ(fails(visible), "No such file or directory");
  auto kept = indexes->get(visible);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->folder, share.path());
}

TEST_F(IndexAnswer, BrokenStreamFailsTheCall) {
  Collect out;
  // The index is built and cached before the first byte is written, so a broken connection costs
  // the answer but not the walk.
  out.fail = true;
  auto e = error_chain([&] {
    core::run_sync<void>([&]() { return answer_index(state, indexes, ann, visible, {}, out); });
  });
  EXPECT_EQ(e, "stream reset by peer");
  // The build itself succeeded and serves the next member.
  EXPECT_TRUE(indexes->get(visible));
}

// ---- family::Index ----

TEST(IndexJson, WrittenCompactInKeyOrder) {
  Index idx;
  for (std::size_t i = 0; i < 32; ++i) idx.hash[i] = static_cast<std::uint8_t>(i * 8);
  // The time has 19 digits, more than a double can hold exactly, so it has to pass through as an
  // integer. The entries are not in sorted order, and the text keeps them as given. A folder's
  // version is written as zeros, not left out.
  idx.entries = {Entry{"a/b.txt", false, {3, 1700000000123456789}}, Entry{"a", true, {}}};
  idx.complete = true;
  std::string hash =
      "[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,"
      "168,176,184,192,200,208,216,224,232,240,248]";
  EXPECT_EQ(idx.to_text(),
            R"({"hash":)" + hash +
                R"(,"entries":[{"name":"a/b.txt","is_dir":false,"version":{"size":3,)"
                R"("mtime_ns":1700000000123456789}},{"name":"a","is_dir":true,"version":)"
                R"({"size":0,"mtime_ns":0}}],"complete":true})");
  EXPECT_EQ(Index::parse(idx.to_text()), idx);
}

TEST(IndexJson, Reading) {
  auto hash_of = [](int n, const char* last = "7") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(i + 1 == n ? last : "1");
    return s + "]";
  };
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  // Each refused text departs from a good one in one point. 256 and -1 must be refused, not
  // wrapped to 0 and 255 as a plain cast to a byte would do.
  const Case cases[] = {
      {"keys in another order, an unknown key skipped",
       R"({"complete":false,"extra":{"x":[1]},"entries":[],"hash":)" + hash_of(32) + "}", true},
      {"complete missing", R"({"hash":)" + hash_of(32) + R"(,"entries":[]})", false},
      {"hash missing", R"({"entries":[],"complete":true})", false},
      {"entries missing", R"({"hash":)" + hash_of(32) + R"(,"complete":true})", false},
      {"a hash of 31 numbers", R"({"hash":)" + hash_of(31) + R"(,"entries":[],"complete":true})",
       false},
      {"a hash of 33 numbers", R"({"hash":)" + hash_of(33) + R"(,"entries":[],"complete":true})",
       false},
      {"a hash byte above 255",
       R"({"hash":)" + hash_of(32, "256") + R"(,"entries":[],"complete":true})", false},
      {"a negative hash byte",
       R"({"hash":)" + hash_of(32, "-1") + R"(,"entries":[],"complete":true})", false},
      {"a key given twice",
       R"({"hash":)" + hash_of(32) + R"(,"entries":[],"complete":true,"complete":false})", false},
      {"an entry without version",
       R"({"hash":)" + hash_of(32) + R"(,"entries":[{"name":"a","is_dir":false}],"complete":true})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.ok) {
      auto idx = Index::parse(c.text);
      // hash_of() puts its last value, 7 by default, after a row of ones, so these two checks show
      // that the bytes keep their order.
      EXPECT_EQ(idx.hash[31], 7);
      EXPECT_EQ(idx.hash[0], 1);
      EXPECT_FALSE(idx.complete);
    } else {
      EXPECT_THROW(Index::parse(c.text), std::exception);
    }
  }
}

}  // namespace
}  // namespace lumora::family

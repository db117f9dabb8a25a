// The family client's files: the download queue, the cached indexes and the credentials,
// as they are read at start and written at each change.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/file.hpp"
#include "core/text.hpp"
#include "family_client.hpp"
#include "testing.hpp"

using namespace lumora;
namespace sfs = std::filesystem;
using family::Family;
using family::Item;
using family::Step;

namespace {

// Both are 64 lower-case hex digits, the one form accepted as a folder name in the cache.
const std::string node_a(64, 'a');
const std::string node_b = std::string(63, 'b') + "1";

std::string share_id(std::uint8_t seed) {
  std::vector<std::uint8_t> b{seed, 2, 3, 4, 5, 6};
  return core::base58(b);
}

// Creates the folders on the way and replaces an existing file. The stream is a temporary, so it
// is flushed and closed by the end of its statement and the client can read the file right away.
void put(const sfs::path& p, std::string_view text) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file yields "<missing>", which equals no expected content, so the comparison fails
// with a readable message instead of an exception.
std::string slurp(const sfs::path& p) {
  return core::read_file(p).value_or("<missing>");
}

// The structure starts zeroed, so a failed `stat` gives mode 0 instead of a random value. The mask
// keeps the permission bits and drops the file type.
mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each `open()` builds a new client that reads the folder from scratch, so opening twice in one
// test acts like two starts of the program.
struct FamilyFiles : ::testing::Test {
  lumora::testing::TempDir dir;
  asio::io_context io;
  std::shared_ptr<Family> open() { return Family::create(io.get_executor(), dir.path()); }
};

// The text of one item exactly as the client writes it, keys in order. It must match `sample()`
// field by field, since `GoldenCompactJson` saves the one and expects the other.
constexpr std::string_view item_json =
    R"({"id":3,"node":"N","member":"Ana","zadud":"Z","path":"a/b.txt","size":10,)"
    R"("mtime_ns":20,"dest":"/d/b.txt","state":"running","done":4,"error":"e","changed":true})";

Item sample() {
  Item i;
  i.id = 3;
  i.node = "N";
  i.member = "Ana";
  i.zadud = "Z";
  i.path = "a/b.txt";
  i.size = 10;
  i.mtime_ns = 20;
  i.dest = "/d/b.txt";
  i.state = Step::running;
  i.done = 4;
  i.error = "e";
  i.changed = true;
  return i;
}

}  // namespace

TEST_F(FamilyFiles, QueueLoading) {
  const std::string item3 = std::string(item_json);
  std::string item7 = item3;
  // The 6 is the length of `"id":3`, quotes and colon included.
  item7.replace(item7.find("\"id\":3"), 6, "\"id\":7");
  struct Case {
    const char* label;
    std::string text;
    std::size_t count;
    std::uint64_t next_id;
  };
  // The next id is one more than the largest id loaded: ids 7 and 3 give 8, and no items give 1.
  // Damage is judged at two levels. A bad entry costs only itself, while text that is not one
  // clean JSON list, or that repeats a key, gives an empty queue.
  const Case cases[] = {
      {"an empty list starts ids at 1", "[]", 0, 1},
      {"ids continue after the largest, not after the count", "[" + item7 + "," + item3 + "]", 2,
       8},
      {"blanks after the list are allowed", "[" + item3 + "] \n\t\r", 1, 4},
      {"text after the list makes the file unreadable", "[" + item3 + "] x", 0, 1},
      {"a second list after the first is trailing text", "[][]", 0, 1},
      {"an object is not a queue", item3, 0, 1},
      {"a state outside the four must not cost the other items their place",
       "[" + item7 + "," +
           R"({"id":1,"node":"N","member":"M","zadud":"Z","path":"p","size":1,)"
           R"("mtime_ns":1,"dest":"/d/p","state":"paused"})" +
           "]",
       1, 8},
      {"a missing dest must not cost the other items their place",
       "[" + item7 + "," +
           R"({"id":1,"node":"N","member":"M","zadud":"Z","path":"p","size":1,"mtime_ns":1,)"
           R"("state":"waiting"})" +
           "]",
       1, 8},
      {"a key given twice is refused", R"([{"id":1,"id":2}])", 0, 1},
      {"unknown keys are ignored",
       R"([{"id":5,"node":"N","member":"M","zadud":"Z","path":"p","size":1,"mtime_ns":1,)"
       R"("dest":"/d/p","state":"done","extra":[1]}])",
       1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(dir / "family-queue.json", c.text);
    auto f = open();
    EXPECT_EQ(f->queue.value.size(), c.count);
    EXPECT_EQ(f->next_id.load(), c.next_id);
    EXPECT_EQ(slurp(dir / "family-queue.json"), c.text) << "loading never rewrites the file";
  }
  sfs::remove(dir / "family-queue.json");
  EXPECT_TRUE(open()->queue.value.empty()) << "a missing file is an empty queue";
}

// One bad item emptied the queue, and the next save lost every download for good.
TEST_F(FamilyFiles, AQueueThatDidNotReadCleanlyIsKeptAsideWhole) {
  // The second entry lacks most of its required keys. The message calls it "entry 2", so entries
  // are counted from one.
  const std::string text = "[" + std::string(item_json) + R"(,{"id":9,"state":"waiting"}])";
  put(dir / "family-queue.json", text);
  ::testing::internal::CaptureStderr();
  auto f = open();
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("file de téléchargement : family-queue.json illisible, ignoré : entry 2: "),
            std::string::npos)
      << err;
  ASSERT_EQ(f->queue.value.size(), 1u);
  std::vector<sfs::path> aside;
  // The name of the copy ends in a part the test cannot know, so the copy is found by its prefix.
  for (const auto& e : sfs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("family-queue.json.unreadable-")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u) << err;
  // The change forces a save, and that save writes only the one item that was read. From then on
  // the copy is the only place where the second entry still exists.
  f->update(f->queue.value[0].id, family::change::Done{});
  EXPECT_EQ(slurp(aside[0]), text) << "the file as it was outlives the save";
  EXPECT_NE(slurp(dir / "family-queue.json").find("\"state\":\"done\""), std::string::npos);
}

TEST_F(FamilyFiles, RunningItemsWaitAgainAndOptionalKeysDefault) {
  // The first item has all its keys and was running. The second has none of the optional ones:
  // "done", "error" and "changed".
  put(dir / "family-queue.json",
      "[" + std::string(item_json) +
          R"(,{"id":4,"node":"N","member":"M","zadud":"Z","path":"p","size":1,"mtime_ns":2,)"
          R"("dest":"/d/p","state":"failed"}])");
  auto f = open();
  ASSERT_EQ(f->queue.value.size(), 2u);
  auto expect = sample();
  // No transfer survives the end of the program, so an item saved as running goes back in line
  // when it is read.
  expect.state = Step::waiting;
  EXPECT_EQ(f->queue.value[0], expect) << "only the state changes; done and error are kept";
  const auto& bare = f->queue.value[1];
  EXPECT_EQ(bare.done, 0u);
  EXPECT_EQ(bare.error, "");
  EXPECT_FALSE(bare.changed);
  EXPECT_NE(slurp(dir / "family-queue.json").find("running"), std::string::npos)
      << "the file keeps \"running\" until the next change";
  // No item has the id 999, so the only effect is a save. It writes the state held in memory,
  // where the running item is already waiting.
  f->update(999, family::change::Done{});
  EXPECT_EQ(slurp(dir / "family-queue.json").find("running"), std::string::npos)
      << "an update of an unknown id still saves the queue";
}

// Killed between a file's rename and the next save of the queue, the program found the
// file still queued and fetched it again; a file that stands whole under its name, with its
// version's size and time and no part file, is done at start.
TEST_F(FamilyFiles, AFileWholeUnderItsNameAtStartIsDone) {
  struct Case {
    const char* label;
    const char* state;
    std::uint64_t size, mtime_ns;  // what the queue holds
    bool file, dir, part;          // what stands at the destination
    std::uint64_t file_size, file_mtime_ns;
    Step expected;
  };
  // Nanoseconds: 1,700,000,000 whole seconds and 123,456,789 more. The odd fraction shows whether
  // the time is compared in full.
  const std::uint64_t t = 1'700'000'000'123'456'789u;
  // An item counts as done only if all conditions hold: a regular file of the same size and the
  // same time, a time that is not 0, and no part file beside it. Each waiting case breaks one of
  // them. With 0 on both sides the times are equal, but 0 means that no time is known.
  const std::vector<Case> cases{
      {"a running item whose file landed", "running", 5, t, true, false, false, 5, t, Step::done},
      {"a waiting item whose file landed before running was saved", "waiting", 5, t, true, false,
       false, 5, t, Step::done},
      {"a part file left beside it is a transfer to take up", "running", 5, t, true, false, true, 5,
       t, Step::waiting},
      {"another time is another file", "running", 5, t, true, false, false, 5, t + 1,
       Step::waiting},
      {"another size is another file", "running", 5, t, true, false, false, 4, t, Step::waiting},
      {"no time to tell files apart", "running", 5, 0, true, false, false, 5, 0, Step::waiting},
      {"a folder is no file", "running", 5, t, false, true, false, 0, t, Step::waiting},
      {"nothing there", "running", 5, t, false, false, false, 0, 0, Step::waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dest = dir.path() / "dl" / "b.txt";
    // Clears what the previous case left behind; a leftover part file would change the result.
    sfs::remove_all(dir.path() / "dl");
    sfs::create_directories(dir.path() / "dl");
    if (c.file) {
      put(dest, std::string(c.file_size, 'x'));
      // The first entry is the access time, which `UTIME_OMIT` leaves alone. The second is the
      // modification time, split into seconds and nanoseconds; in the case with `t + 1` a single
      // nanosecond must make it another file.
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(c.file_mtime_ns / 1'000'000'000),
                                         static_cast<long>(c.file_mtime_ns % 1'000'000'000)}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dest.c_str(), times, 0), 0);
    }
    if (c.dir) sfs::create_directories(dest);
    // The part file's content does not matter, only that it exists.
    if (c.part) put(family::part_path(dest), "x");
    put(dir / "family-queue.json",
        fmt::format(R"([{{"id":1,"node":"N","member":"M","zadud":"Z","path":"b.txt","size":{},)"
                    R"("mtime_ns":{},"dest":"{}","state":"{}","done":0}}])",
                    c.size, c.mtime_ns, dest.string(), c.state));
    auto f = open();
    ASSERT_EQ(f->queue.value.size(), 1u);
    EXPECT_EQ(f->queue.value[0].state, c.expected);
    // The queue file says 0 bytes done, so the full size found here was filled in by the loader.
    if (c.expected == Step::done) {
      EXPECT_EQ(f->queue.value[0].done, c.size);
    }
  }
}

TEST_F(FamilyFiles, GoldenCompactJson) {
  auto f = open();
  {
    // `save_queue` is static and works on the list it is given, so the caller holds the lock while
    // the list is read.
    std::lock_guard lock(f->queue.mu);
    f->queue.value.push_back(sample());
    Family::save_queue(dir.path(), f->queue.value);
  }
  EXPECT_EQ(slurp(dir / "family-queue.json"), "[" + std::string(item_json) + "]");
  // Readable and writable by the owner alone. The credentials and cached indexes below have to
  // meet the same rule.
  EXPECT_EQ(mode_of(dir / "family-queue.json"), 0600u);
  // A save goes through a temporary file, which must not be left behind once it succeeds.
  EXPECT_FALSE(sfs::exists(dir / "family-queue.tmp"));

  // The first invitation has no address and no mailing time, which are written as null and not
  // left out. The accented name must stay plain UTF-8, without escapes.
  family::Stored s{"k1", "ABCDEF", {{"Léa", 99, std::nullopt, std::nullopt}, {"Bo", 5, "b@x", 7}}};
  Family::save_stored(dir.path(), {s, family::Stored{"k2", "", {}}});
  EXPECT_EQ(slurp(dir / "family"),
            R"([{"key":"k1","code":"ABCDEF","invites":[{"name":"Léa","expires":99,"email":null,)"
            R"("mailed":null},{"name":"Bo","expires":5,"email":"b@x","mailed":7}]},)"
            R"({"key":"k2","code":"","invites":[]}])");
  EXPECT_EQ(mode_of(dir / "family"), 0600u);
  EXPECT_EQ(Family::stored(dir.path()), (std::vector<family::Stored>{s, {"k2", "", {}}}));

  family::Cached c;
  c.name = "Photos";
  c.at = 12;
  // The hash is written as a list of 32 numbers, not as hex text: 255 first, then the 31 zeros the
  // loop below adds.
  c.index.hash.fill(0);
  c.index.hash[0] = 255;
  // The pair in braces is size and time, so {3, 4} is written as "size":3 and "mtime_ns":4.
  c.index.entries = {{"a", true, {0, 1}}, {"a/b.jpg", false, {3, 4}}};
  c.index.complete = true;
  auto path = *Family::cache_path(dir.path(), node_a, share_id(1));
  sfs::create_directories(path.parent_path());
  family::write_json(path, c.to_json());
  std::string hash = "[255";
  for (int i = 1; i < 32; ++i) hash += ",0";
  hash += "]";
  EXPECT_EQ(slurp(path), R"({"name":"Photos","at":12,"index":{"hash":)" + hash +
                             R"(,"entries":[{"name":"a","is_dir":true,"version":{"size":0,)"
                             R"("mtime_ns":1}},{"name":"a/b.jpg","is_dir":false,"version":)"
                             R"({"size":3,"mtime_ns":4}}],"complete":true}})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(sfs::exists(path.parent_path() / (share_id(1) + ".tmp")));
}

TEST_F(FamilyFiles, CacheLoading) {
  family::Cached c;
  c.name = "Photos";
  c.at = 12;
  c.index.entries = {{"x.txt", false, {1, 2}}};
  const auto record = core::json::dump(c.to_json());
  struct File {
    const char* label;
    sfs::path rel;
    std::string text;
    bool loaded;
  };
  // A record is loaded only if its folder is a node id, its name is a share id with the ending
  // ".json", and its content reads in full. Most refused files hold the same valid record, so it
  // is their place that excludes them.
  const File files[] = {
      {"a valid record under its node and share id", sfs::path(node_a) / (share_id(1) + ".json"),
       record, true},
      {"a second share of another member", sfs::path(node_b) / (share_id(2) + ".json"), record,
       true},
      {"a file lying directly in family-cache", share_id(3) + ".json", record, false},
      {"invalid JSON", sfs::path(node_a) / (share_id(4) + ".json"), "{\"name\":", false},
      {"a record missing its index", sfs::path(node_a) / (share_id(5) + ".json"),
       R"({"name":"x","at":1})", false},
      {"a node folder that is not a node id", sfs::path("not-a-node") / (share_id(6) + ".json"),
       record, false},
      {"an upper-case node id is not the form we write",
       sfs::path(std::string(64, 'A')) / (share_id(7) + ".json"), record, false},
      {"a share id that is not base58 of 6 bytes", sfs::path(node_a) / "0OIl.json", record, false},
      {"a temporary file left by a failed save", sfs::path(node_a) / (share_id(8) + ".tmp"), record,
       false},
  };
  for (const auto& f : files) put(dir / "family-cache" / f.rel, f.text);
  auto fam = open();
  for (const auto& f : files) {
    SCOPED_TRACE(f.label);
    // Derives the key each file would have if it were loaded. For a file lying directly in the
    // cache folder the node is empty; for the ".tmp" file the stem is a valid share id, so only
    // its ending keeps it out.
    auto node = f.rel.has_parent_path() ? f.rel.parent_path().native() : std::string();
    auto key = family::CacheKey{node, f.rel.stem().native()};
    EXPECT_EQ(fam->caches.value.contains(key), f.loaded);
    EXPECT_TRUE(sfs::exists(dir / "family-cache" / f.rel)) << "nothing is deleted at load";
  }
  // The total rules out that a refused file was loaded under some key the loop did not look for.
  EXPECT_EQ(fam->caches.value.size(), 2u);
  EXPECT_EQ(fam->caches.value.at({node_a, share_id(1)}).index.entries, c.index.entries);
}

TEST_F(FamilyFiles, CachePathOnlyForIdsOfTheirOwnForm) {
  struct Case {
    const char* label;
    std::string node;
    std::string share;
    bool ok;
  };
  // "../" and the remaining 61 characters again make 64, so a check of the length alone would let
  // that node through. In base58 a leading "1" stands for a zero byte; the bytes already start
  // with one, so another "1" makes the id seven bytes long instead of six.
  const Case cases[] = {
      {"a node id and a share id", node_a, share_id(9), true},
      {"a node that climbs out of the cache", "../" + node_a.substr(3), share_id(9), false},
      {"a share id that climbs out", node_a, "../../registry", false},
      {"an empty share id", node_a, "", false},
      {"a share id of other length", node_a, core::base58(std::vector<std::uint8_t>{1, 2, 3}),
       false},
      {"a base58 share id with a leading zero byte written twice", node_a,
       "1" + core::base58(std::vector<std::uint8_t>{0, 2, 3, 4, 5, 6}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = Family::cache_path(dir.path(), c.node, c.share);
    EXPECT_EQ(p.has_value(), c.ok);
    if (p) {
      EXPECT_EQ(*p, dir / "family-cache" / c.node / (c.share + ".json"));
    }
  }
}

TEST_F(FamilyFiles, StoredAsListOrOneObject) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::vector<family::Stored> expect;
  };
  // A record without a code or invitations gets empty ones, but a record without a key cannot be
  // used. Content that does not read gives an empty list, not an exception.
  const Case cases[] = {
      {"a list", R"([{"key":"a","code":"C1"},{"key":"b"}])", {{"a", "C1", {}}, {"b", "", {}}}},
      {"one object is a list of one",
       R"( {"key":"a","invites":[{"name":"n","expires":1}]} )",
       {{"a", "", {{"n", 1, std::nullopt, std::nullopt}}}}},
      {"a missing file", std::nullopt, {}},
      {"neither a list nor a record", R"("key")", {}},
      {"a record without its key", R"({"code":"C"})", {}},
      {"invalid JSON", "[{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing a file that is not there is no error, so the first case needs no special treatment,
    // and the missing-file case really starts without one.
    sfs::remove(dir / "family");
    if (c.text) put(dir / "family", *c.text);
    EXPECT_EQ(Family::stored(dir.path()), c.expect);
  }
  put(dir / "family", R"([{"key":"a"}])");
  Family::save_stored(dir.path(), {});
  EXPECT_FALSE(sfs::exists(dir / "family")) << "an empty list deletes the file";
  EXPECT_TRUE(Family::stored(dir.path()).empty());
  EXPECT_NO_THROW(Family::save_stored(dir.path(), {})) << "deleting a missing file is no error";
}

TEST_F(FamilyFiles, FailedSaveKeepsMemoryAndTheNextSaveWritesIt) {
  put(dir / "family-queue.json", "[" + std::string(item_json) + "]");
  auto f = open();
  // A folder where the temporary file must go makes the save fail.
  sfs::create_directory(dir / "family-queue.tmp");
  ::testing::internal::CaptureStderr();
  // The failed save is reported on stderr and not thrown, so `update` returns normally and the
  // change lives on in memory.
  f->update(3, family::change::Failed{"boom: cause"});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("file de téléchargement : ", 0), 0u) << err;
  EXPECT_EQ(f->queue.value[0].state, Step::failed) << "memory keeps the change";
  EXPECT_NE(slurp(dir / "family-queue.json").find("\"running\""), std::string::npos)
      << "the file keeps its previous content";
  sfs::remove(dir / "family-queue.tmp");
  // With the obstacle gone, this change is saved. A save writes the whole queue and not just the
  // last change, so the failure recorded earlier reaches the file too.
  f->update(3, family::change::Version{{11, 22}});
  auto now = Family::create(io.get_executor(), dir.path());
  ASSERT_EQ(now->queue.value.size(), 1u);
  EXPECT_EQ(now->queue.value[0].state, Step::failed) << "the earlier change reached the file";
  EXPECT_EQ(now->queue.value[0].error, "boom: cause");
  EXPECT_EQ(now->queue.value[0].version(), (proto::Version{11, 22}));
  EXPECT_TRUE(now->queue.value[0].changed);
}

TEST_F(FamilyFiles, UpdateChanges) {
  auto f = open();
  auto base = sample();
  base.state = Step::running;
  struct Case {
    const char* label;
    family::Change change;
    Step state;
    std::string error;
  };
  // The item starts with the error "e", so an "e" in the result means the change left it alone.
  // Only running clears it, and only the changes that carry a text replace it.
  const Case cases[] = {
      {"running empties the error", family::change::Running{}, Step::running, ""},
      {"done keeps the error", family::change::Done{}, Step::done, "e"},
      {"failed records the chain", family::change::Failed{"a: b"}, Step::failed, "a: b"},
      {"waiting keeps the error", family::change::Waiting{}, Step::waiting, "e"},
      {"waiting with an error records it", family::change::WaitingError{"x"}, Step::waiting, "x"},
      {"a new version leaves the state", family::change::Version{{1, 2}}, Step::running, "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    f->queue.value = {base};
    f->update(base.id, c.change);
    EXPECT_EQ(f->queue.value[0].state, c.state);
    EXPECT_EQ(f->queue.value[0].error, c.error);
    // Only the error is compared after reloading, because an item saved as running comes back as
    // waiting.
    auto loaded = Family::create(io.get_executor(), dir.path());
    EXPECT_EQ(loaded->queue.value[0].error, c.error) << "every change is saved";
  }
}

TEST_F(FamilyFiles, UnwritableDestFailsTheSave) {
  auto f = open();
  auto i = sample();
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this path cannot be written as JSON
  // text.
  i.dest = std::string("/d/\xff\xfe.txt");
  ::testing::internal::CaptureStderr();
  Family::save_queue(dir.path(), {i});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "file de téléchargement : path contains invalid UTF-8 characters\n");
  // The path is refused before anything appears under the queue's name, so no partial file is
  // left.
  EXPECT_FALSE(sfs::exists(dir / "family-queue.json"));
}

TEST_F(FamilyFiles, PartPathAndDropItem) {
  // The ending is appended to the whole name and does not replace the extension. For a path that
  // ends in a slash the name is empty, so the ending alone becomes the name inside that folder.
  EXPECT_EQ(family::part_path("/d/a/b.txt"), sfs::path("/d/a/b.txt.lumora-part"));
  EXPECT_EQ(family::part_path("b"), sfs::path("b.lumora-part"));
  EXPECT_EQ(family::part_path("/d/a/"), sfs::path("/d/a/.lumora-part"));

  auto f = open();
  auto a = sample();
  a.dest = dir / "dl" / "b.txt";
  auto b = a;
  b.id = 4;
  // The ids are 3, 4 and 3, so dropping 3 has to remove the first and the last item and keep the
  // one between them.
  f->queue.value = {a, b, a};
  put(family::part_path(a.dest), "part");
  f->drop_item(3);
  EXPECT_FALSE(sfs::exists(family::part_path(a.dest)));
  ASSERT_EQ(f->queue.value.size(), 1u) << "every item with the id goes";
  EXPECT_EQ(f->queue.value[0].id, 4u);
  // A new client finds one item as well, so the removal was saved and not only made in memory.
  EXPECT_EQ(Family::create(io.get_executor(), dir.path())->queue.value.size(), 1u);
}

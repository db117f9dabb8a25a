// The blob list on real folders and a real store: blobs.json, trimming, freshness,
// visibility, preparation against b3sum, exports and the tags the store is left with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <functional>
#include <set>

#include "blobs.hpp"
#include "core/log.hpp"
#include "nodes.hpp"
#include "testing.hpp"

namespace lumora::blobs {
namespace {

namespace json = core::json;
using lumora::testing::b3sum;
using lumora::testing::error_chain;
using lumora::testing::read_file;
using lumora::testing::run;
using lumora::testing::run_error;
using lumora::testing::TempDir;
using lumora::testing::write_file;

// Fills the whole hash with one byte, so hash_of(1) and hash_of(2) are different blobs and a test
// can name a blob by a small number.
proto::Bytes32 hash_of(std::uint8_t b) {
  proto::Bytes32 h{};
  h.fill(b);
  return h;
}

// Goes through blobstore::Hash so that the text can be compared with what b3sum prints.
std::string hex(const proto::Bytes32& h) {
  return blobstore::Hash{h}.hex();
}

// stat follows symbolic links, so a link gets the version of its target. The failure is thrown
// because an ASSERT macro cannot be used in a function that returns a value.
proto::Version version_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat");
  return fs::version(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

// Sets the modification time of `p` to `sec` seconds, so that a rewrite of the same size is
// seen as a change whatever the clock's resolution.
void set_mtime(const std::filesystem::path& p, long sec) {
  // utimes takes the access time first and the modification time second. Both are set to a whole
  // second, with no microseconds.
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// A copy of somebody else's file, since `owner` is not empty. `file` stays unset, so a complete
// one counts as fresh without looking at the disk. The tests change single fields from here.
Item copy_item(std::string tag, std::uint8_t h, std::uint64_t used, bool complete) {
  Item it;
  it.tag = std::move(tag);
  it.hash = hash_of(h);
  it.size = 10;
  it.owner = std::string(64, 'a');
  it.path = "Z1/f.txt";
  it.version = {10, 5};
  it.groups = {"F1"};
  it.complete = complete;
  it.used = used;
  return it;
}

// Keeps the list's order, so comparing the result checks the sorting as well as which entries are
// left.
std::vector<std::string> tags_of(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.tag);
  return out;
}

// Fixture with two temporary folders per test: `data` holds the blob list, the store and
// registry.json, while `files` plays the user's own folder. Calling open() again on the same
// `data` stands for a restart of the program.
class BlobList : public ::testing::Test {
 protected:
  std::shared_ptr<Blobs> open() {
    blobstore::StoreOptions o;
    o.threads = 2;
    return Blobs::open(data.path(), o);
  }
  // Asks for the tags under tag_prefix, so tags that other users of the store have set do not show
  // up here.
  std::vector<std::string> store_tags(Blobs& b) {
    std::vector<std::string> out;
    for (const auto& t : run(ex, b.store()->tags(std::string(tag_prefix)))) out.push_back(t.name);
    return out;
  }
  // Imports `file` as this computer's own file at `path`.
  BlobInfo prepare(Blobs& b, const std::filesystem::path& file, std::string path = "Z1/a.txt",
                   std::vector<std::string> groups = {"F1"}) {
    auto root = fs::Root::open(file.parent_path());
    auto opened = root.open_for_import(file.filename().string());
    // The version is read from the opened file itself and before `opened` is moved into the call,
    // so the version and the handle describe the same state of the file.
    auto v = opened.identity.version();
    return run(ex,
               b.prepare(std::move(path), v, std::move(opened), file, std::move(groups), false));
  }

  // Declared first and so destroyed last: the executor and the temporary folders go before the
  // runtime that the store's work runs on.
  core::Runtime rt{2};
  asio::any_io_executor ex = rt.executor();
  TempDir data;
  TempDir files;
};

TEST_F(BlobList, JsonFormIsCompactWithTheElevenKeysInOrder) {
  Item it = copy_item("lumora-0000000000000001", 7, 42, true);
  // 255 is the largest byte, which shows that hash bytes are written as plain decimal numbers,
  // here 255 followed by sevens.
  it.hash[0] = 255;
  it.file = "/d/f.txt";
  it.seen = {10, 99};
  auto text = to_text({it});
  // The expected text is exactly 50 characters long: 33 up to the end of the tag, 9 for the comma,
  // the hash key and its bracket, then 8 for "255,7,7,".
  EXPECT_EQ(text.substr(0, 50), R"([{"tag":"lumora-0000000000000001","hash":[255,7,7,)");
  EXPECT_NE(text.find(R"("size":10,"file":"/d/f.txt","seen":{"size":10,"mtime_ns":99},)"
                      R"("owner":")"),
            std::string::npos)
      << text;
  // The match runs through the closing brackets, so it also proves that `used` is the last key
  // when an entry has no unknown ones.
  EXPECT_NE(text.find(R"("path":"Z1/f.txt","version":{"size":10,"mtime_ns":5},)"
                      R"("groups":["F1"],"complete":true,"used":42}])"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse(text), std::vector<Item>{it});

  // An absent file is written as null instead of being left out, so the set of keys stays the
  // same, and null reads back as no file.
  it.file.reset();
  auto none = to_text({it});
  EXPECT_NE(none.find(R"("file":null)"), std::string::npos);
  EXPECT_EQ(parse(none), std::vector<Item>{it});
}

TEST_F(BlobList, ReadingRefusesWhatIsNotAnEntry) {
  auto good = to_text({copy_item("lumora-0000000000000001", 7, 42, true)});
  // Replaces the first occurrence of `from` in a valid list. A pattern that is not found fails the
  // test, and replace then throws on npos, so a case cannot run on unchanged text by accident.
  auto with = [&](std::string_view from, std::string_view to) {
    auto t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  // Each case makes one change to the same good text. Dropping the first "7," of the hash leaves
  // 31 numbers. Renaming `owner` to `other` leaves an unknown key, which is tolerated, and a
  // missing required one, which is not.
  Case cases[] = {
      {"unknown keys are skipped", with(R"("used":42)", R"("used":42,"extra":[1])"), true},
      {"a missing file key means none", with(R"("file":null,)", ""), true},
      {"a hash of 31 numbers would be a different blob", with("[7,", "["), false},
      {"a hash number above 255 is not a byte", with("[7,", "[256,"), false},
      {"a key given twice is refused", with(R"("used":42)", R"("used":42,"used":43)"), false},
      {"a missing required key", with(R"("owner":)", R"("other":)"), false},
      {"a negative size", with(R"("size":10)", R"("size":-1)"), false},
      {"not an array", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto err = error_chain([&] { parse(c.text); });
    // error_chain answers "no error" when nothing is thrown. The comparison checks that an entry
    // is accepted or refused, not the wording; the wording is printed on a mismatch.
    EXPECT_EQ(err == "no error", c.ok) << err;
  }
}

TEST_F(BlobList, MissingFileStartsEmptyAndIsWritten) {
  auto b = open();
  EXPECT_TRUE(b->items().empty());
  // Opening alone writes the empty list, before any entry is added.
  EXPECT_EQ(read_file(data / "blobs/blobs.json"), "[]");
  EXPECT_TRUE(std::filesystem::exists(data / "blobs/blobs.db"));
}

// One bad entry rewrote the list as [] and deleted every blob tag.
TEST_F(BlobList, ABadEntryOrAnUnreadableFileWipesNothing) {
  auto list = data / "blobs/blobs.json";
  // Finds the copies set aside by their prefix, because the rest of the name is chosen while the
  // program runs.
  auto aside = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(data / "blobs")) {
      if (e.path().filename().string().starts_with("blobs.json.unreadable-")) {
        out.push_back(e.path());
      }
    }
    return out;
  };
  struct Case {
    const char* label;
    std::function<std::string(const std::string&)> spoil;  // from the good list's text
    std::size_t kept;
    std::string error;
  };
  // The first case cuts the final bracket and appends an entry that has a tag but no hash. Entries
  // are counted from 1 in the message, so the bad one after the single good one is "entry 2".
  const Case cases[] = {
      {"one entry without its keys: the others and every tag stay",
       [](const std::string& t) { return t.substr(0, t.size() - 1) + R"(,{"tag":"x"}])"; }, 1,
       "liste des blobs : blobs.json illisible, ignoré : entry 2: missing field `hash`"},
      {"not JSON: an empty list, and no tag is taken for an orphan",
       [](const std::string&) { return std::string("[{,"); }, 0,
       "liste des blobs : blobs.json illisible, liste vide : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the store along with the list, so that each case starts with exactly one tag of its
    // own.
    std::filesystem::remove_all(data / "blobs");
    std::string tag;
    {
      // The inner scope lets go of the list and its store before the file is spoiled and opened
      // again, as a restart would.
      auto b = open();
      write_file(files / "f.txt", "some bytes");
      prepare(*b, files / "f.txt");
      tag = b->items().at(0).tag;
    }
    auto spoiled = c.spoil(read_file(list));
    write_file(list, spoiled);
    ::testing::internal::CaptureStderr();
    // The messages are written while the list is being opened, so the capture has to surround this
    // call.
    auto b = open();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("liste des blobs : blobs.json conservé sous blobs.json.unreadable-"),
              std::string::npos)
        << err;
    EXPECT_EQ(b->items().size(), c.kept);
    // In the second case no entry names the tag any more, which at a normal opening would make it
    // an orphan to delete. After an unreadable list it must stay, or the data it protects could be
    // collected.
    EXPECT_EQ(store_tags(*b), std::vector<std::string>{tag}) << "a tag was deleted";
    auto kept = aside();
    // ASSERT rather than EXPECT, because kept[0] is read next.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), spoiled) << "the file as it was is kept";
    // The list on disk is already rewritten with the entries that could be read, so the next
    // opening finds a valid file.
    EXPECT_EQ(parse(read_file(list)), b->items());
    EXPECT_FALSE(std::filesystem::exists(data / "blobs/blobs.tmp"));
    // Saved cleanly once, it is not kept aside again.
    b->touch(hash_of(1));
    // The touch saves the list again although its hash is unknown. The count staying at 1 shows
    // that a later save makes no further copy.
    EXPECT_EQ(aside().size(), 1u);
  }
}

TEST_F(BlobList, ATooLargeOrOddFileIsRefusedUnread) {
  struct Case {
    const char* label;
    // Returns void, which the ASSERT macro inside the FIFO case requires.
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"a 4 GiB sparse file is not taken into memory",
       [](const auto& p) {
         write_file(p, "");
         // Growing the file this way sets its length without writing data, so the test stays
         // quick. The shift is done in 64 bits, since 4 << 30 does not fit an int.
         std::filesystem::resize_file(p, std::uint64_t{4} << 30);
       },
       "blobs.json is larger than the limit of 67108864 bytes"},
      {"a FIFO does not hold the start",
       [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "blobs.json is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(data / "blobs");
    // The folder must exist before the odd file can be placed in it, as no list has been opened in
    // this round yet.
    std::filesystem::create_directories(data / "blobs");
    c.make(data / "blobs/blobs.json");
    ::testing::internal::CaptureStderr();
    auto b = open();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_TRUE(b->items().empty());
    // A regular file with an empty list now stands at this path. Had the FIFO still been there,
    // this read would wait for a writer.
    EXPECT_EQ(read_file(data / "blobs/blobs.json"), "[]");
  }
}

// blobs.json dropped the keys it did not know at every save.
TEST_F(BlobList, UnknownKeysSurviveALoadChangeSave) {
  // Used just now, so the seven-day limit on incomplete copies cannot drop the entry before its
  // keys are checked.
  auto one = copy_item("lumora-0000000000000001", 7, registry::now(), false);
  auto text = to_text({one});
  // Cuts the closing "}]" and adds two keys before putting it back. `zeta` comes before `alpha` so
  // that a save that sorted the keys would be noticed.
  auto with_extra = text.substr(0, text.size() - 2) + R"(,"zeta":{"a":[1]},"alpha":"x"}])";
  write_file(data / "blobs/blobs.json", with_extra);
  {
    auto b = open();
    ASSERT_EQ(b->items().size(), 1u);
    // The touch changes `used` and forces a save; without it the text read below could simply be
    // the one the test wrote.
    b->touch(hash_of(7));
  }
  auto saved = read_file(data / "blobs/blobs.json");
  EXPECT_NE(saved.find(R"(,"zeta":{"a":[1]},"alpha":"x"})"), std::string::npos)
      << "in their order, after the known keys: " << saved;
  EXPECT_EQ(parse(saved).at(0).extra, json::parse_ordered(R"({"zeta":{"a":[1]},"alpha":"x"})"));
}

TEST_F(BlobList, OpenFailsWhenTheFolderCannotBeMade) {
  // A regular file already has the folder's name, so the folder cannot be created and opening must
  // throw instead of going on without a store.
  write_file(data / "blobs", "a file where the folder belongs");
  EXPECT_NE(error_chain([&] { open(); }), "no error");
}

TEST_F(BlobList, FreshTable) {
  auto file = files / "f.txt";
  write_file(file, "0123456789");
  auto v = version_of(file);
  std::filesystem::create_directories(files / "dir");
  write_file(files / "other.txt", "0123456789");
  auto link = files / "link";
  std::filesystem::create_symlink(file, link);
  struct Case {
    const char* label;
    bool complete;
    std::optional<std::filesystem::path> file;
    proto::Version seen;
    bool fresh;
  };
  // The folder case carries the folder's true version, so it can be refused on the file type
  // alone. The last two are off by one byte and by one nanosecond: the version must be equal, and
  // being newer or older makes no difference.
  Case cases[] = {
      {"an incomplete copy is never usable", false, std::nullopt, {}, false},
      {"a complete copy without a file is usable", true, std::nullopt, {}, true},
      {"the file as it was seen", true, file, v, true},
      {"a symbolic link is followed", true, link, v, true},
      {"a deleted file", true, files / "gone", v, false},
      {"a folder is not a regular file", true, files / "dir", version_of(files / "dir"), false},
      {"another size", true, file, {v.size + 1, v.mtime_ns}, false},
      {"another time", true, file, {v.size, v.mtime_ns + 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Item it;
    it.complete = c.complete;
    it.file = c.file;
    it.seen = c.seen;
    EXPECT_EQ(it.fresh(), c.fresh);
  }
}

TEST_F(BlobList, VisibilityTable) {
  // Built in memory and handed to visible_to, so this table needs no registry.json.
  registry::Registry r;
  registry::Member marie{"Marie", "m1", {}, {}, 0, false, registry::Unknown::object()};
  registry::Member paul{"Paul", "p1", {}, {}, 0, false, registry::Unknown::object()};
  r.families.push_back(registry::Family{"Famille", "F1", true, {marie}});
  r.families.push_back(registry::Family{"Amis", "F2", false, {paul}});
  // `groups` is left empty, which opens the share to every family group. The two shares below are
  // copies of it with one setting changed besides the id.
  registry::Zadud open_share;
  open_share.id = "S1";
  open_share.family = true;
  registry::Zadud f2_only = open_share;
  f2_only.id = "S2";
  f2_only.groups = {"F2"};
  registry::Zadud hidden = open_share;
  hidden.id = "S3";
  hidden.family = false;
  r.shares = {open_share, f2_only, hidden};

  struct Case {
    const char* label;
    std::string owner;
    std::string path;
    std::vector<std::string> groups;
    std::string node;
    bool visible;
  };
  // Two rules are at work. An entry with an owner is judged by its own groups, so S9 need not be a
  // known share. An entry without an owner is judged by the share named before the first '/', and
  // its own groups do not count: S2/a with F1 stays hidden from m1, because share S2 is limited to
  // F2.
  Case cases[] = {
      {"copy passed on through the member's group", "o", "S9/x", {"F1"}, "m1", true},
      {"copy of another group", "o", "S9/x", {"F2"}, "m1", false},
      {"a copy with no group is visible to nobody", "o", "S9/x", {}, "m1", false},
      {"a copy's group that the registry does not know", "o", "S9/x", {"F7"}, "m1", false},
      {"own file of a share open to all groups", "", "S1/a/b", {}, "m1", true},
      {"own file of a share of another group", "", "S2/a", {"F1"}, "m1", false},
      {"own file of that group's member", "", "S2/a", {}, "p1", true},
      {"own file of a share hidden from the family", "", "S3/a", {"F1"}, "m1", false},
      {"a path without '/' is the share id", "", "S1", {}, "m1", true},
      {"an unknown share", "", "S4/a", {}, "m1", false},
      {"a node that no family lists", "", "S1/a", {}, "x", false},
      {"an empty node never matches", "o", "S1/a", {"F1"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Item it;
    it.owner = c.owner;
    it.path = c.path;
    it.groups = c.groups;
    EXPECT_EQ(it.visible_to(r, c.node), c.visible);
  }
}

TEST_F(BlobList, TrimTable) {
  // A fixed time instead of the clock makes the ages exact. The limit of seven days is 7 * 86400 =
  // 604800 seconds, and the first two cases stand on either side of it.
  const std::uint64_t now = 10'000'000;
  auto file = files / "f.txt";
  write_file(file, "0123456789");
  struct Case {
    const char* label;
    std::vector<Item> items;
    std::vector<std::string> kept;  // in the order left after the sort
  };
  // Complete and just used, but seen as {3, 3} while the file has 10 bytes, so it is not fresh.
  // `exported` differs in carrying the file's real version, and it stays.
  auto stale = copy_item("stale", 1, now, true);
  stale.file = file;
  stale.seen = {3, 3};
  auto exported = copy_item("exported", 2, now, true);
  exported.file = file;
  exported.seen = version_of(file);
  std::vector<Case> cases = {
      {"an incomplete copy used exactly seven days ago goes",
       {copy_item("old", 1, now - 604800, false)},
       {}},
      {"an incomplete copy used a second less ago stays",
       {copy_item("young", 1, now - 604799, false)},
       {"young"}},
      {"a complete entry stays however old while fresh",
       {copy_item("ancient", 1, 0, true)},
       {"ancient"}},
      {"a complete entry whose file changed goes", {stale, exported}, {"exported"}},
      {"entries end in ascending order of use, ties in list order",
       {copy_item("c", 1, 30, true), copy_item("a1", 1, 10, true), copy_item("b", 1, 20, true),
        copy_item("a2", 1, 10, true)},
       {"a1", "a2", "b", "c"}},
  };
  // 501 entries: exactly the least recently used goes, the first listed among equals.
  Case surplus{"a 501st entry drops the least recently used, the first of equals", {}, {}};
  // Entries 0 and 1 were both used at 5 and the others at 102 to 600. With room for 500, one has
  // to go, and the tie falls on t0 because it is listed first. The rest are already in ascending
  // order, so `kept` is t1 to t500.
  for (int i = 0; i < 501; ++i) {
    std::uint64_t used = i < 2 ? 5 : 100 + static_cast<std::uint64_t>(i);
    surplus.items.push_back(copy_item("t" + std::to_string(i), 1, used, true));
    if (i != 0) surplus.kept.push_back("t" + std::to_string(i));
  }
  cases.push_back(surplus);

  auto b = open();
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built directly from the case's entries, borrowing only the store of `b`. No list is read
    // from disk, so the entries reach trim exactly as written above.
    Blobs fresh_list(b->store(), data.path(), c.items);
    fresh_list.trim(now);
    EXPECT_EQ(tags_of(fresh_list.items()), c.kept);
    // The trimmed list must also have been saved, in the same order as in memory.
    EXPECT_EQ(tags_of(parse(read_file(fresh_list.list_path()))), c.kept);
  }
}

TEST_F(BlobList, TrimDeletesTheTagsOfDroppedEntriesAndGcFreesTheirData) {
  auto file = files / "a.txt";
  write_file(file, std::string(100000, 'x'));
  auto b = open();
  auto info = prepare(*b, file);
  auto tag = b->items().at(0).tag;
  EXPECT_EQ(store_tags(*b), std::vector<std::string>{tag});
  // The new content has the same length, so the size cannot give the change away and the
  // modification time has to.
  write_file(file, std::string(100000, 'y'));
  set_mtime(file, 1000);
  // The entry was used a moment ago and is complete. It goes because its file no longer matches
  // `seen`, and its tag must go with it.
  b->trim(registry::now());
  EXPECT_TRUE(b->items().empty());
  EXPECT_TRUE(store_tags(*b).empty());
  // Deleting the tag only takes away the protection of the data. The collection is what makes the
  // store forget the blob, so it is run here before asking.
  run(ex, b->store()->gc_now());
  EXPECT_FALSE(run(ex, b->store()->info(blobstore::Hash{info.hash})).complete);
}

TEST_F(BlobList, PrepareImportsByReferenceWithTheHashOfB3sum) {
  auto file = files / "a.txt";
  // 49169 bytes, which is not a multiple of 16384, so the hash covers several full stretches and a
  // short last one.
  write_file(file, std::string(3 * 16384 + 17, 'q'));
  // Set up before the list is opened, so that it catches the message logged while the file is
  // prepared.
  core::log::Capture logs;
  auto b = open();
  auto info = prepare(*b, file, "Z1/a.txt", {"F1", "F2"});
  EXPECT_EQ(hex(info.hash), b3sum(file));
  EXPECT_EQ(info.size, 3u * 16384 + 17);
  EXPECT_EQ(info.groups, (std::vector<std::string>{"F1", "F2"}));
  auto items = b->items();
  ASSERT_EQ(items.size(), 1u);
  const auto& it = items[0];
  EXPECT_TRUE(it.tag.starts_with("lumora-"));
  EXPECT_EQ(it.file, file);
  // For an own file both versions start out equal. `seen` is what fresh() compares with the disk,
  // while `version` is what a lookup by path must match.
  EXPECT_EQ(it.seen, version_of(file));
  EXPECT_EQ(it.version, version_of(file));
  EXPECT_TRUE(it.owner.empty());
  EXPECT_TRUE(it.complete);
  EXPECT_TRUE(logs.contains("empreinte de « Z1/a.txt » calculée"));
  EXPECT_EQ(parse(read_file(b->list_path())), items);
  // By reference: the store keeps no copy of its own.
  std::uint64_t owned = 0;
  // Looks through the whole blob folder for a file of exactly the imported size, which is what a
  // full copy would be.
  for (const auto& e : std::filesystem::recursive_directory_iterator(b->folder())) {
    if (e.is_regular_file() && e.file_size() == info.size) ++owned;
  }
  EXPECT_EQ(owned, 0u);

  // Path and version must both match: the same path with version {1, 1} finds nothing.
  EXPECT_EQ(b->mine("Z1/a.txt", version_of(file)), info);
  EXPECT_EQ(b->mine("Z1/a.txt", {1, 1}), std::nullopt);
  EXPECT_EQ(b->find("", "Z1/a.txt", version_of(file), "m"), std::nullopt)
      << "an own entry is never a copy of someone's file";
}

TEST_F(BlobList, PrepareRefusesAFileChangedSinceItWasOpenedAndDeletesItsTag) {
  auto file = files / "a.txt";
  write_file(file, "before");
  auto b = open();
  auto root = fs::Root::open(files.path());
  auto opened = root.open_for_import("a.txt");
  // Taken before the append below. The version promised to prepare is that of 6 bytes, while the
  // file has 16 by the time it is imported.
  auto v = opened.identity.version();
  {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    std::fputs(" and after", f);
    std::fclose(f);
  }
  auto err = run_error(ex, b->prepare("Z1/a.txt", v, std::move(opened), file, {}, false));
  EXPECT_EQ(err, "file changed on the owner's computer");
  // A failed preparation leaves neither an entry nor a tag. A tag left behind would go on
  // protecting data that no entry names.
  EXPECT_TRUE(b->items().empty());
  EXPECT_TRUE(store_tags(*b).empty());
}

TEST_F(BlobList, PrepareWithTheWrongPathDeletesItsTag) {
  auto file = files / "a.txt";
  write_file(file, "alpha");
  // The same length as the other file, so the sizes cannot tell the two apart.
  write_file(files / "b.txt", "bravo");
  auto b = open();
  auto root = fs::Root::open(files.path());
  auto opened = root.open_for_import("a.txt");
  auto v = opened.identity.version();
  // The store finds a file again by its path: a path naming another file is refused.
  auto err =
      run_error(ex, b->prepare("Z1/a.txt", v, std::move(opened), files / "b.txt", {}, false));
  ASSERT_TRUE(err);
  EXPECT_TRUE(b->items().empty());
  EXPECT_TRUE(store_tags(*b).empty());
}

TEST_F(BlobList, OrphanTagsAreDeletedAtOpen) {
  auto file = files / "a.txt";
  write_file(file, "alpha");
  std::string kept;
  proto::Bytes32 h{};
  {
    auto b = open();
    h = prepare(*b, file).hash;
    kept = b->items().at(0).tag;
    // Has the list's own prefix but no entry, which makes it an orphan. It points at the same blob
    // as the kept tag, so deletion must go by name and not by hash.
    run(ex, b->store()->set_tag("lumora-00000000000000ff", blobstore::Hash{h}));
    run(ex, b->store()->set_tag("someone-else", blobstore::Hash{h}));
  }
  auto b = open();
  EXPECT_EQ(store_tags(*b), std::vector<std::string>{kept});
  std::vector<std::string> all;
  // Asks for the tags without a prefix this time, to see the foreign one too.
  for (const auto& t : run(ex, b->store()->tags())) all.push_back(t.name);
  EXPECT_EQ(all, (std::vector<std::string>{kept, "someone-else"}))
      << "tags of another prefix are not ours to delete";
}

TEST_F(BlobList, LabelTouchFindAndMine) {
  auto b = open();
  auto own = copy_item("own", 1, 1, true);
  // An empty owner marks the entry as this computer's own file.
  own.owner.clear();
  own.path = "Z1/docs/a.txt";
  auto bare = copy_item("bare", 2, 1, true);
  bare.path = "nosplit";
  b->add(own);
  b->add(bare);
  // The label drops the share id up to the first '/', so "Z1/docs/a.txt" becomes "docs/a.txt". A
  // path without '/' is given whole, and an unknown hash gives an empty label.
  EXPECT_EQ(b->label(hash_of(1)), "docs/a.txt");
  EXPECT_EQ(b->label(hash_of(2)), "nosplit");
  EXPECT_EQ(b->label(hash_of(3)), "");

  // A touch of an unknown hash changes nothing but still writes the list.
  std::filesystem::remove(b->list_path());
  // The list file was removed just before, so only a new save can bring it back.
  b->touch(hash_of(3));
  EXPECT_EQ(parse(read_file(b->list_path())), b->items());
  EXPECT_EQ(b->items()[0].used, 1u);
  b->touch(hash_of(1));
  // The margin of 5 seconds allows for the time that passes between the touch and this check.
  EXPECT_GE(b->items()[0].used, registry::now() - 5);

  // Adding a tag again replaces its entry and moves it to the end.
  auto again = own;
  again.size = 99;
  b->add(again);
  ASSERT_EQ(b->items().size(), 2u);
  // `again` still has the old `used` of 1, so equality shows that the whole entry was replaced,
  // including the time set by the touch.
  EXPECT_EQ(b->items()[1], again);

  // An owned copy is never answered as this computer's own file.
  EXPECT_EQ(b->mine(bare.path, bare.version), std::nullopt);
  EXPECT_TRUE(b->mine(own.path, own.version));
}

TEST_F(BlobList, FindReadsTheRegistryAfresh) {
  // The registry lives in the same data folder as the blob list, which is where find and allowed
  // look it up.
  auto home = registry::Home::open(data.path());
  auto b = open();
  auto copy = copy_item("c", 1, 1, true);
  b->add(copy);
  // There is no registry.json yet, so the default record applies: it has no family, and the copy
  // is visible to nobody.
  EXPECT_EQ(b->find(copy.owner, copy.path, copy.version, "m1"), std::nullopt);
  // Saved through Home without telling `b`. The next lookup finds the member only if it reads the
  // file again.
  home.update([](registry::Registry& r) {
    registry::Member m;
    m.name = "Marie";
    m.node = "m1";
    r.families.push_back(registry::Family{"Famille", "F1", false, {m}});
  });
  EXPECT_EQ(b->find(copy.owner, copy.path, copy.version, "m1"), copy.info());
  EXPECT_EQ(b->find("other owner", copy.path, copy.version, "m1"), std::nullopt);
  EXPECT_EQ(b->find(copy.owner, copy.path, {1, 2}, "m1"), std::nullopt);
  EXPECT_TRUE(b->allowed(copy.hash, "m1"));
  EXPECT_FALSE(b->allowed(copy.hash, "m2"));
  // A registry that cannot be parsed makes find and allowed answer as if nobody were admitted;
  // neither throws.
  write_file(data / "registry.json", "{not json");
  EXPECT_EQ(b->find(copy.owner, copy.path, copy.version, "m1"), std::nullopt);
  EXPECT_FALSE(b->allowed(copy.hash, "m1")) << "an unreadable registry admits nobody";
}

TEST_F(BlobList, TransferReportsTable) {
  using blobstore::TransferAborted;
  using blobstore::TransferCompleted;
  using blobstore::TransferProgress;
  using blobstore::TransferStarted;
  struct Case {
    const char* label;
    std::vector<blobstore::TransferUpdate> updates;
    std::uint64_t sent;
    // No value means that the transfer did not finish. A value of 0 is a finished transfer whose
    // start, and so whose size, was never reported.
    std::optional<std::uint64_t> finished;  // size of the finished transfer, if any
  };
  // Bytes sent are the sum of the steps between progress reports: 10, 60, 100 gives 50 + 40 = 90.
  // After a step back the count resumes from the lower value, so 5, 3, 8 gives 5. The recorded
  // size comes from the last start, hence 9 in the case that completes at 8.
  Case cases[] = {
      {"a whole transfer counts what followed the first report",
       {TransferStarted{100}, TransferProgress{10}, TransferProgress{60}, TransferProgress{100},
        TransferCompleted{100}},
       90,
       100},
      {"the first report is a starting point, not bytes sent from 0",
       {TransferProgress{40}, TransferProgress{50}, TransferCompleted{50}},
       10,
       0},
      {"a report going back counts nothing and becomes the new start",
       {TransferStarted{9}, TransferProgress{5}, TransferProgress{3}, TransferProgress{8},
        TransferCompleted{8}},
       5,
       9},
      {"an aborted transfer keeps its bytes but is not finished",
       {TransferStarted{100}, TransferProgress{10}, TransferProgress{30}, TransferAborted{"gone"}},
       20,
       std::nullopt},
      {"a second start replaces the read",
       {TransferStarted{5}, TransferStarted{7}, TransferCompleted{7}},
       0,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto activity = activity::Activity::create();
    auto updates = std::make_shared<blobstore::TransferUpdates>(ex);
    // The updates are all queued before the reporter runs, so the order is fixed. Each case ends
    // with a completion or an abort, which is what lets report_transfer return.
    for (const auto& u : c.updates) run(ex, updates->send(u));
    run(ex, report_transfer(activity, "Marie", "docs/a.txt", updates));
    EXPECT_EQ(activity->bytes.load(), c.sent);
    EXPECT_TRUE(activity->peers().empty()) << "the peer leaves with its transfer";
    auto recent = activity->recent();
    if (c.finished) {
      ASSERT_EQ(recent.size(), 1u);
      EXPECT_EQ(recent[0].invite, "Marie");
      // A transfer between family members is recorded without a share id. The `family` flag sets
      // it apart, and the member's name stands where an invitation's would.
      EXPECT_EQ(recent[0].zadud, "");
      EXPECT_EQ(recent[0].path, "docs/a.txt");
      EXPECT_EQ(recent[0].size, *c.finished);
      EXPECT_TRUE(recent[0].family);
    } else {
      EXPECT_TRUE(recent.empty());
    }
  }
}

TEST_F(BlobList, TransferShowsItsMemberWhileItRuns) {
  auto activity = activity::Activity::create();
  auto updates = std::make_shared<blobstore::TransferUpdates>(ex);
  run(ex, updates->send(blobstore::TransferStarted{64}));
  // Started in the background with a future, because run would wait for an end that is sent only
  // further down.
  auto done =
      asio::co_spawn(ex, report_transfer(activity, "Marie", "a.txt", updates), asio::use_future);
  // The member shows as soon as the task starts, what it reads once the start is taken.
  ASSERT_TRUE(lumora::testing::eventually([&] {
    // Both conditions are checked on one snapshot, so the peer cannot disappear between the two.
    auto peers = activity->peers();
    return peers.size() == 1 && !peers[0].reading.empty();
  }));
  auto p = activity->peers()[0];
  EXPECT_EQ(p.invite, "Marie");
  EXPECT_TRUE(p.family);
  EXPECT_EQ(p.reading, std::vector<std::string>{"a.txt"});
  run(ex, updates->send(blobstore::TransferCompleted{64}));
  // Waits for the task to end and rethrows what it failed with. Only after that is the peer
  // certain to have left.
  done.get();
  EXPECT_TRUE(activity->peers().empty());
}

TEST(BlobTags, NewTagsAreRandomSixteenHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = new_tag();
    // 23 is the 7 characters of "lumora-" plus 16 digits; the digit check below therefore starts
    // at position 7.
    ASSERT_EQ(t.size(), 23u);
    EXPECT_TRUE(t.starts_with("lumora-"));
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 7), std::string::npos) << t;
    seen.insert(t);
  }
  // Sixteen hex digits give 2^64 possible tags, so a repeat among 200 random ones is practically
  // impossible.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MemberAddr, ParsesTheNodeAndEveryRelayOnce) {
  auto node = p2p::SecretKey::generate().public_key().to_string();
  // The first two URLs name the same relay: a host name ignores case, and 443 is the default port
  // of https. That leaves two relays out of three texts.
  auto a = member_addr(node, {"https://relay.test", "https://RELAY.test:443/", "http://b.test"});
  EXPECT_EQ(a.node.to_string(), node);
  ASSERT_EQ(a.relays.size(), 2u) << "one relay written twice counts once";
  EXPECT_TRUE(a.direct.empty());
  EXPECT_TRUE(member_addr(node, {}).relays.empty());

  auto bad_node = error_chain([&] { member_addr("xyz", {}); });
  EXPECT_TRUE(bad_node.starts_with("invalid member identity: ")) << bad_node;
  // One valid relay does not make up for a bad one: the whole address is refused.
  auto bad_relay = error_chain([&] { member_addr(node, {"https://ok.test", "ftp://x"}); });
  EXPECT_TRUE(bad_relay.starts_with("invalid relay URL: ")) << bad_relay;
}

TEST(Shuffled, GivesEveryOrderOfThreeAndKeepsShortLists) {
  std::vector<p2p::Addr> three(3);
  for (std::uint8_t i = 0; i < 3; ++i) {
    std::array<std::uint8_t, 32> b{};
    // The first byte serves as the label by which an address is recognised after shuffling.
    b[0] = i;
    three[i].node = p2p::NodeId(b);
  }
  std::set<std::vector<int>> orders;
  // Three addresses have 3! = 6 orders. If they are equally likely, the chance that 600 draws miss
  // a given one is (5/6)^600, too small to make the test fail by chance.
  for (int n = 0; n < 600; ++n) {
    auto s = shuffled(three);
    std::vector<int> order;
    for (const auto& a : s) order.push_back(a.node.bytes()[0]);
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{0, 1, 2})) << "a permutation, nothing lost";
    orders.insert(order);
  }
  EXPECT_EQ(orders.size(), 6u);
  // Lists of no address and of one have nothing to swap and must come back as they were.
  EXPECT_TRUE(shuffled({}).empty());
  EXPECT_EQ(shuffled({three[1]}).at(0).node, three[1].node);
}

}  // namespace
}  // namespace lumora::blobs

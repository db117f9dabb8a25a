// The store on real file trees: imports by reference and copy, tags, collection of what no
// tag protects, exports that never move a user's file, and refusal of a bad folder or
// database.
#include <sqlite3.h>
#include <sys/stat.h>

#include "blobstore/store.hpp"
#include "core/error.hpp"
#include "store_support.hpp"

namespace lumora::blobstore {
namespace {

using namespace testing;

// Drives a real store in a temporary folder and checks both what it reports and which files exist
// on disk afterwards. Each asynchronous operation goes through run, which blocks until it ends and
// passes its exception on, so the steps of a test happen strictly in order. The periodic
// collection is switched off except in the test about it, so that blobs vanish only when a test
// asks for it. The temporary folder is declared before the store and is therefore removed after
// the store has been destroyed.
StoreOptions no_timer() {
  StoreOptions o;
  o.gc_interval = std::chrono::seconds(0);
  return o;
}

TEST(Store, ReferencedFileCountsOnlyWhileUnchanged) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  auto data = pattern(5 * group_size + 10, 1);
  write_file(dir / "photo.jpg", data);
  Hash h = import(*store, dir / "photo.jpg", ImportMode::reference, "t1");
  EXPECT_EQ(h, hash_bytes(data));
  auto s = run(*store, store->info(h));
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.size, data.size());
  EXPECT_EQ(s.bytes_held, data.size());
  // The store keeps no copy of a referenced file.
  EXPECT_FALSE(fs::exists(dir / "blobs" / "data" / (h.hex() + ".data")));

  // The file is rewritten in place with one bit changed, so its device, inode and size stay the
  // same and the modification time is what gives the edit away.
  data[100] ^= 1;
  write_file(dir / "photo.jpg", data);
  s = run(*store, store->info(h));
  EXPECT_FALSE(s.complete) << "an edited referenced file must not count as the blob";
  EXPECT_EQ(s.bytes_held, 0u);
}

TEST(Store, CopiedFileOwnsItsBytes) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  auto data = pattern(3 * group_size, 2);
  write_file(dir / "a.bin", data);
  Hash h = import(*store, dir / "a.bin", ImportMode::copy, "t");
  // With the source gone, the blob can be complete only from the store's own bytes.
  fs::remove(dir / "a.bin");
  auto s = run(*store, store->info(h));
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(read_all(dir / "blobs" / "data" / (h.hex() + ".data")), data);
}

TEST(Store, ImportRefusesADescriptorThatIsNotTheExpectedFile) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  write_file(dir / "a", pattern(100, 3));
  int fd = ::open((dir / "a").c_str(), O_RDONLY);
  auto id = FileIdentity::of_fd(fd);
  auto stale = id;
  // One nanosecond is enough: the identity has to match exactly, whatever the contents are. Both
  // modes have to check it.
  stale.mtime_ns += 1;
  for (auto mode : {ImportMode::reference, ImportMode::copy}) {
    EXPECT_THROW(run(*store, store->import_file(fd, stale, mode, "t", dir / "a")), core::Error);
  }
  // A reference needs a path that names the same file.
  write_file(dir / "b", pattern(100, 3));
  EXPECT_THROW(run(*store, store->import_file(fd, id, ImportMode::reference, "t", dir / "b")),
               core::Error);
  ::close(fd);
  // The import duplicates the descriptor, so the test closes its own before looking at the tags.
  EXPECT_TRUE(run(*store, store->tags()).empty()) << "a failed import must set no tag";
}

TEST(Store, TagsListByPrefixWithoutWildcards) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  Hash a = hash_bytes(pattern(10, 1));
  Hash b = hash_bytes(pattern(10, 2));
  run(*store, store->set_tag("lumora-1", a));
  run(*store, store->set_tag("lumora-2", b));
  run(*store, store->set_tag("lumora_x", a));
  run(*store, store->set_tag("other", b));
  // The result is ordered by name, and "lumora_x" stays out because its seventh character differs.
  // The hashes belong to no stored blob, which tags allow.
  EXPECT_EQ(run(*store, store->tags("lumora-")),
            (std::vector<Tag>{{"lumora-1", a}, {"lumora-2", b}}));
  // "_" and "%" are wildcards for LIKE; the prefix must match literally.
  EXPECT_EQ(run(*store, store->tags("lumora_")), (std::vector<Tag>{{"lumora_x", a}}));
  EXPECT_EQ(run(*store, store->tags("%")).size(), 0u);
  // Setting an existing name moves the tag to the new hash instead of failing or adding a second
  // entry; the listing below shows it once, with b.
  run(*store, store->set_tag("lumora-1", b));
  run(*store, store->delete_tag("lumora-2"));
  run(*store, store->delete_tag("never-set"));
  EXPECT_EQ(run(*store, store->tags("lumora-")), (std::vector<Tag>{{"lumora-1", b}}));
  EXPECT_THROW(run(*store, store->set_tag("", a)), core::Error);
}

TEST(Store, CollectionRemovesWhatNoTagProtects) {
  TempDir dir;
  auto data_dir = dir / "blobs" / "data";
  auto store = Store::open(dir / "blobs", no_timer());
  // These two files are not the store's, though they lie in its folder; they have to be there
  // after the collection.
  write_file(dir / "blobs" / "blobs.json", {'[', ']'});
  write_file(dir / "blobs" / "blobs.tmp", {'x'});
  auto kept = pattern(4 * group_size, 1);
  auto gone = pattern(4 * group_size, 2);
  auto user = pattern(4 * group_size, 3);
  write_file(dir / "kept", kept);
  write_file(dir / "gone", gone);
  write_file(dir / "user", user);
  Hash hk = import(*store, dir / "kept", ImportMode::copy, "keep");
  Hash hg = import(*store, dir / "gone", ImportMode::copy, "drop");
  Hash hu = import(*store, dir / "user", ImportMode::reference, "user");
  // Partial blobs, one tagged before any data arrived and one without a tag.
  auto partial_kept = pattern(6 * group_size, 4);
  auto partial_gone = pattern(6 * group_size, 5);
  Hash hpk = hash_bytes(partial_kept);
  Hash hpg = hash_bytes(partial_gone);
  run(*store, store->set_tag("partial", hpk));
  // Groups 1 and 2 of 6 are kept, without the last one, so this blob's size stays unproven. The
  // helper drops its entry on return; a live entry would keep the collection away from the blob.
  keep_groups(*store, partial_kept, RangeSet::single(1, 3));
  keep_groups(*store, partial_gone, RangeSet::single(0, 2));
  // A tag may name a hash the store has never seen.
  Hash absent = hash_bytes(pattern(1, 9));
  run(*store, store->set_tag("absent", absent));

  run(*store, store->delete_tag("drop"));
  run(*store, store->delete_tag("user"));
  auto stats = run(*store, store->gc_now());
  // The three are the untagged copy, the untagged reference and the untagged partial blob. The
  // reference counts because the store forgets it, even though the user's file stays.
  EXPECT_EQ(stats.blobs_removed, 3u);

  EXPECT_TRUE(run(*store, store->info(hk)).complete);
  EXPECT_FALSE(run(*store, store->info(hg)).complete);
  // Data and outboard have to go together, or one of them would be left in the folder with no blob
  // to belong to.
  EXPECT_FALSE(fs::exists(data_dir / (hg.hex() + ".data")));
  EXPECT_FALSE(fs::exists(data_dir / (hg.hex() + ".obao")));
  EXPECT_FALSE(run(*store, store->info(hu)).complete);
  EXPECT_EQ(read_all(dir / "user"), user) << "collection must never delete a referenced file";
  // A tag protects a partial blob just as it does a complete one: both kept groups are still
  // there.
  EXPECT_EQ(run(*store, store->info(hpk)).bytes_held, 2 * group_size);
  EXPECT_EQ(run(*store, store->info(hpg)).bytes_held, 0u);
  EXPECT_FALSE(fs::exists(data_dir / (hpg.hex() + ".data")));
  EXPECT_EQ(run(*store, store->tags("absent")).size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "blobs" / "blobs.json"));
  EXPECT_TRUE(fs::exists(dir / "blobs" / "blobs.tmp"));

  // The tagged partial blob survives a reopen with what it held.
  store.reset();
  // The old handle was dropped first, so its threads and database are closed before the folder is
  // opened again.
  store = Store::open(dir / "blobs", no_timer());
  // Collecting again right after the reopen shows that the tags came back from the database;
  // without them both blobs would be removed here.
  run(*store, store->gc_now());
  auto s = run(*store, store->info(hpk));
  EXPECT_FALSE(s.complete);
  // Groups 1 and 2 cover the bytes from one group size up to three, so the exact position is kept
  // and not just the amount.
  EXPECT_EQ(s.ranges, RangeSet::single(group_size, 3 * group_size));
  EXPECT_TRUE(run(*store, store->info(hk)).complete);
}

TEST(Store, PeriodicCollectionRuns) {
  TempDir dir;
  StoreOptions o;
  o.gc_interval = std::chrono::seconds(1);
  auto store = Store::open(dir / "blobs", o);
  auto data = pattern(100, 1);
  write_file(dir / "a", data);
  Hash h = import(*store, dir / "a", ImportMode::copy, "t");
  run(*store, store->delete_tag("t"));
  // The size is unset once the store no longer knows the blob, which ends the loop. With an
  // interval of one second, 50 waits of 100 ms leave the timer several chances, and a quick
  // collection ends the test early.
  for (int i = 0; i < 50 && run(*store, store->info(h)).size; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(run(*store, store->info(h)).size) << "the timer never collected";
}

TEST(Store, ExportNeverMovesAUsersFile) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  auto data = pattern(7 * group_size + 3, 1);
  write_file(dir / "src", data);
  Hash h = import(*store, dir / "src", ImportMode::reference, "t");
  struct Case {
    const char* what;
    ExportMode mode;
  };
  // By reference the store may move data it owns, but here it owns none, so both modes have to
  // copy.
  for (const auto& c : {Case{"copy", ExportMode::copy}, Case{"reference", ExportMode::reference}}) {
    SCOPED_TRACE(c.what);
    auto target = dir / (std::string("out-") + c.what);
    write_file(target, {'o', 'l', 'd'});  // replaced, not appended to
    run(*store, store->export_to(h, target, c.mode));
    EXPECT_EQ(read_all(target), data);
    EXPECT_EQ(read_all(dir / "src"), data) << "the referenced source must stay in place";
  }
  // The reference export is a new place the blob is found: it survives the source's edit.
  write_file(dir / "src", pattern(10, 2));
  EXPECT_TRUE(run(*store, store->info(h)).complete);
  // The targets lie directly in this folder, so looking at its top level is enough to find what an
  // export left beside them.
  for (const auto& f : fs::directory_iterator(dir.path())) {
    EXPECT_NE(f.path().extension(), ".tmp") << "a temporary file was left: " << f.path();
  }
}

TEST(Store, ExportByReferenceMovesOwnedData) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  auto data = pattern(2 * group_size + 1, 4);
  write_file(dir / "src", data);
  Hash h = import(*store, dir / "src", ImportMode::copy, "t");
  auto own = dir / "blobs" / "data" / (h.hex() + ".data");
  // This stops the test when the file is missing, since its absence after the export would then
  // prove nothing.
  ASSERT_TRUE(fs::exists(own));
  fs::create_directories(dir / "dl");
  run(*store, store->export_to(h, dir / "dl" / "file", ExportMode::reference));
  EXPECT_EQ(read_all(dir / "dl" / "file"), data);
  EXPECT_FALSE(fs::exists(own)) << "the store's data should have moved, not been copied";
  EXPECT_TRUE(run(*store, store->info(h)).complete);
  // Exported again, by copy this time, from the file it now refers to.
  run(*store, store->export_to(h, dir / "again", ExportMode::copy));
  EXPECT_EQ(read_all(dir / "again"), data);
  // Editing the download makes the blob incomplete, and export then fails clearly.
  write_file(dir / "dl" / "file", pattern(5, 5));
  EXPECT_FALSE(run(*store, store->info(h)).complete);
  EXPECT_THROW(run(*store, store->export_to(h, dir / "third", ExportMode::copy)), core::Error);
  // A failed export must not leave an empty or partial target behind.
  EXPECT_FALSE(fs::exists(dir / "third"));
}

TEST(Store, EmptyBlob) {
  TempDir dir;
  auto store = Store::open(dir / "blobs", no_timer());
  write_file(dir / "empty", {});
  // Both imports give the same hash and use the same tag, so the second meets a blob the store
  // already refers to and has to succeed all the same.
  for (auto mode : {ImportMode::reference, ImportMode::copy}) {
    Hash h = import(*store, dir / "empty", mode, "e");
    EXPECT_EQ(h.hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    auto s = run(*store, store->info(h));
    // Complete cannot be judged by whether bytes are held: here it is true with a size of 0.
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.size, 0u);
    run(*store, store->export_to(h, dir / "out", ExportMode::copy));
    EXPECT_TRUE(fs::exists(dir / "out"));
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
  }
}

TEST(Store, BadFolderOrDatabaseIsAClearErrorAndNothingIsLost) {
  TempDir dir;
  struct Case {
    const char* fault;
    std::function<void(const fs::path& folder)> make;
    const char* message;
  };
  std::vector<Case> cases = {
      {"a store folder that is a file", [](const fs::path& f) { write_file(f, {'x'}); },
       "not a folder"},
      {"a database file that is not SQLite",
       [](const fs::path& f) {
         fs::create_directories(f);
         // These 4096 bytes are no SQLite header, so the fault shows only when the database is
         // read as one.
         write_file(f / "blobs.db", std::vector<std::uint8_t>(4096, 'z'));
       },
       "not a database"},
      {"another program's SQLite database",
       [](const fs::path& f) {
         fs::create_directories(f);
         sqlite3* db = nullptr;
         sqlite3_open((f / "blobs.db").c_str(), &db);
         // This is a valid database, so SQLite itself has no complaint; the store has to see that
         // the tables are not its own before it adds any.
         sqlite3_exec(db, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('mine')", nullptr,
                      nullptr, nullptr);
         // Closing it here finishes the write and frees the file before its bytes are read for the
         // comparison.
         sqlite3_close(db);
       },
       "not a blob database"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto folder = dir / ("case" + std::to_string(n++));
    c.make(folder);
    // In the first case the folder is itself the file, so that file is read; otherwise it is the
    // database inside.
    auto before = fs::is_directory(folder) ? read_all(folder / "blobs.db") : read_all(folder);
    try {
      Store::open(folder, no_timer());
      ADD_FAILURE() << "opened";
    } catch (const core::Error& e) {
      // The chain holds the outer message and its cause, and both are wanted: what failed and why.
      EXPECT_NE(e.chain().find(c.message), std::string::npos) << e.chain();
      EXPECT_NE(e.chain().find("cannot open blob store"), std::string::npos) << e.chain();
    }
    auto after = fs::is_directory(folder) ? read_all(folder / "blobs.db") : read_all(folder);
    // Equal bytes show that a refused open wrote nothing, neither its own tables nor a fresh
    // database over the old file.
    EXPECT_EQ(before, after) << "the file must be left as it was";
  }
}

}  // namespace
}  // namespace lumora::blobstore

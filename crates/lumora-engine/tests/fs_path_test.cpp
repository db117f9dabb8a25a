// Request path validation, versions, and photo roots over a provider made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "fs.hpp"
#include "testing.hpp"

namespace lumora::fs {
namespace {

using lumora::testing::error_chain;
using lumora::testing::TempDir;

struct PathCase {
  const char* label;
  std::string path;
  std::string error;  // empty: accepted
  // Compared only when error is empty, so the rows for refused paths leave it out.
  std::string cleaned = "";
};

TEST(RequestPaths, RelativeAcceptsOrRefuses) {
  const PathCase cases[] = {
      {"empty is the root", "", "", ""},
      {"dot is the root", ".", "", ""},
      {"dot slash is the root", "./", "", ""},
      {"plain", "a/b", "", "a/b"},
      {"repeated and trailing slashes", "a//b/", "", "a/b"},
      {"leading dot component", "./a/b", "", "a/b"},
      {"inner dot components", "a/./b/.", "", "a/b"},
      {"dots inside a name", "a/b..c/d.", "", "a/b..c/d."},
      {"spaces and unicode", " été /x y", "", " été /x y"},
      {"absolute", "/etc", "path outside the share"},
      {"absolute passwd", "/etc/passwd", "path outside the share"},
      {"parent first", "../x", "path outside the share"},
      {"parent inside", "a/../b", "path outside the share"},
      {"parent last", "a/..", "path outside the share"},
      // Outside is tested over all components before hidden names are.
      {"parent after a hidden name", "a/.x/..", "path outside the share"},
      {"hidden first", ".git/config", "not found"},
      {"hidden last", "a/.cache", "not found"},
      {"hidden file", ".env", "not found"},
      {"tab", "a\tb", "invalid path"},
      {"newline", "a\nb", "invalid path"},
      {"nul", std::string("a\0b", 3), "invalid path"},
      {"delete", "a\x7f", "invalid path"},
      {"next line U+0085", "a\xc2\x85", "invalid path"},
      {"U+009F", "\xc2\x9f", "invalid path"},
      {"U+00A0 is fine", "\xc2\xa0", "", "\xc2\xa0"},
      // The control test comes first, even for a path that also leaves the share.
      {"control and outside", "../\t", "invalid path"},
      {"control and hidden", ".a\x01", "invalid path"},
      {"not UTF-8", "a\xff", "invalid path"},
  };
  // An accepted path goes through both functions: relative gives it back exactly as written, while
  // clean drops empty and "." components, so "a//b/" becomes "a/b". A refused path must fail in
  // both with the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error.empty()) {
      EXPECT_EQ(relative(c.path), c.path);
      EXPECT_EQ(clean(c.path), c.cleaned);
      continue;
    }
    try {
      relative(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // Two messages share one kind: "invalid path" and "path outside the share" are both
      // permission_denied. A hidden name is reported as not_found, so the answer does not tell the
      // caller that such a name exists.
      EXPECT_EQ(e.kind(), c.error == "not found" ? core::ErrorKind::not_found
                                                 : core::ErrorKind::permission_denied);
    }
    EXPECT_EQ(error_chain([&] { clean(c.path); }), c.error);
  }
}

TEST(Versions, NanosecondsSinceTheEpoch) {
  // Seconds times 1,000,000,000 plus nanoseconds: {2, 3} gives 2,000,000,003. A missing time gives
  // 0, and so does a time before the epoch; {-1, 999'999'999} is just one nanosecond short of it.
  EXPECT_EQ(version(5, timespec{2, 3}), (proto::Version{5, 2'000'000'003}));
  EXPECT_EQ(version(5, std::nullopt), (proto::Version{5, 0}));
  EXPECT_EQ(version(0, timespec{-1, 999'999'999}), (proto::Version{0, 0}));
  EXPECT_EQ(version(0, timespec{0, 0}), (proto::Version{0, 0}));
  // Wrapping 64-bit arithmetic far in the future, never an overflow trap.
  auto far = timespec{static_cast<time_t>(1) << 40, 7};
  // 2^40 seconds is about 1.1e21 nanoseconds, beyond the 1.8e19 that 64 bits hold, so the expected
  // value is itself computed with unsigned wrapping.
  EXPECT_EQ(version(1, far).mtime_ns, (std::uint64_t{1} << 40) * 1'000'000'000u + 7u);
  EXPECT_EQ(std::string(denied().what()), "not a regular file");
  EXPECT_EQ(denied().kind(), core::ErrorKind::permission_denied);
  EXPECT_EQ(folder("x"), (proto::Entry{"x", true, {0, 0}}));
}

// ---- photo roots ----

std::vector<proto::Entry> photo_list() {
  // A flat list of photo paths with no entries for folders, so photo_tree has to derive "2020" and
  // "2020/Noël" from the paths. The order is deliberately unsorted, and a hidden name appears both
  // as a folder and as a file.
  return {
      {"2020/été.jpg", false, {10, 1}},      {"2020/Noël/a.jpg", false, {20, 2}},
      {"2020/.thumbs/t.jpg", false, {1, 1}}, {"top.jpg", false, {30, 3}},
      {".hidden.jpg", false, {1, 1}},        {"2021/b.JPG", false, {40, 4}},
  };
}

TEST(PhotoTree, ListsOneLevelOrAllBelow) {
  auto photos = photo_list();
  auto names = [](const std::vector<proto::Entry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  };
  // Files come first, in the order of the list, then each folder once, however many photos lie
  // below it. Sorting is not done here; Root::list puts folders first afterwards.
  EXPECT_EQ(names(photo_tree(photos, "", false)),
            (std::vector<std::string>{"top.jpg", "2020/", "2021/"}));
  EXPECT_EQ(names(photo_tree(photos, "2020", false)),
            (std::vector<std::string>{"été.jpg", "Noël/"}));
  // With the last argument true, names keep their path below the asked folder, and the folders at
  // every depth follow the files in the order they were first met.
  EXPECT_EQ(names(photo_tree(photos, "", true)),
            (std::vector<std::string>{"2020/été.jpg", "2020/Noël/a.jpg", "top.jpg", "2021/b.JPG",
                                      "2020/", "2020/Noël/", "2021/"}));
  EXPECT_TRUE(photo_tree(photos, "20", false).empty()) << "a name prefix is not a folder";
}

// A provider whose answers do not depend on the prefix; it only records the last one, so a test
// can check what the root passed on.
class FakePhotos : public Photos {
 public:
  explicit FakePhotos(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<const std::vector<proto::Entry>> entries(std::string_view prefix) override {
    last_prefix = std::string(prefix);
    return std::make_shared<const std::vector<proto::Entry>>(photo_list());
  }
  std::filesystem::path export_file(std::string_view prefix, std::string_view path) override {
    last_prefix = std::string(prefix);
    // The counter names the file, so a second export of the same photo never overwrites the first.
    auto out = dir_ / std::to_string(exports++);
    std::uint64_t size = path == "top.jpg" ? 30 : 3;  // only top.jpg exports at its listed size
    lumora::testing::write_file(out, std::string(size, 'p'));
    return out;
  }
  std::string last_prefix;
  int exports = 0;

 private:
  std::filesystem::path dir_;
};

// LIBRARY outlives a single test, so the fixture fills the slot before each test and empties it
// afterwards. PhotoLibrary relies on finding it empty.
class PhotoRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakePhotos>(dir.path());
    LIBRARY.set(fake);
  }
  void TearDown() override { LIBRARY.set(nullptr); }
  TempDir dir;
  std::shared_ptr<FakePhotos> fake;
};

TEST(PhotoLibrary, EmptySlotMakesPhotoSharesUnavailable) {
  ASSERT_EQ(LIBRARY.get(), nullptr);
  try {
    // Without a provider the failure comes from opening the root, not from its first listing.
    Root::open("photos:Vacances");
    ADD_FAILURE() << "opened";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "photo library unavailable");
    EXPECT_EQ(e.kind(), core::ErrorKind::not_found);
  }
  EXPECT_EQ(error_chain([] { Root::open("photos:"); }), "photo library unavailable");
}

TEST_F(PhotoRoots, ListStatSearchAndOpen) {
  auto root = Root::open("photos:Vacances");
  EXPECT_TRUE(root.is_photos());

  // The path is cleaned before the lookup: "./2020/" reaches the folder "2020". The text after
  // "photos:" goes to the provider as the prefix.
  auto listed = root.list("./2020/");
  EXPECT_EQ(fake->last_prefix, "Vacances");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (proto::Entry{"Noël", true, {}}));
  EXPECT_EQ(listed[1], (proto::Entry{"été.jpg", false, {10, 1}}));
  // A photo folder exists only through the photos below it, so one without any is an error rather
  // than an empty listing.
  EXPECT_EQ(error_chain([&] { root.list("2022"); }), "not found");
  EXPECT_EQ(error_chain([&] { root.list(".hidden.jpg"); }), "not found");
  EXPECT_EQ(root.list("").size(), 3u);

  EXPECT_EQ(root.stat("2020/Noël/a.jpg"), (proto::Entry{"a.jpg", false, {20, 2}}));
  EXPECT_EQ(root.stat("2020/Noël"), (proto::Entry{"Noël", true, {}}));
  EXPECT_EQ(root.stat(""), (proto::Entry{"", true, {}}));
  // "2020/No" is the start of "2020/Noël" but not a whole component, so it names nothing.
  EXPECT_EQ(error_chain([&] { root.stat("2020/No"); }), "not found");

  auto found = root.search("", "ÉTÉ", 10, std::chrono::steady_clock::now());
  EXPECT_TRUE(found.complete) << "no deadline applies to photo roots";
  ASSERT_EQ(found.entries.size(), 1u);
  EXPECT_EQ(found.entries[0].name, "2020/été.jpg");
  // Four photos match and the limit is 3. The first three in the provider's order are kept and
  // then sorted, which is why "top.jpg" is here and "2021/b.JPG" is not; sorting before the cut
  // would give the opposite. Folders are not among the results.
  auto all = root.search("", "", 3, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(all.complete);
  ASSERT_EQ(all.entries.size(), 3u);
  EXPECT_EQ(all.entries[0].name, "2020/Noël/a.jpg");
  EXPECT_EQ(all.entries[1].name, "2020/été.jpg");
  EXPECT_EQ(all.entries[2].name, "top.jpg");
  EXPECT_EQ(root.search("", "jpg", 100, {}).entries.size(), 4u);

  auto opened = root.open_file("top.jpg");
  EXPECT_EQ(opened.version, (proto::Version{30, 3}));
  // The fake never sets a time on its export, so the 3 nanoseconds read here were put on the file
  // by open_file, from the listed version.
  struct stat st {};
  ASSERT_EQ(::fstat(opened.file.get(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, 3);
  // This photo is listed with 40 bytes but its export has 3. The size must match the listing, or
  // the file would be served under a version that does not describe it.
  EXPECT_EQ(error_chain([&] { root.open_file("2021/b.JPG"); }),
            "file changed on the owner's device");
  EXPECT_EQ(error_chain([&] { root.open_file("nope.jpg"); }), "not found");
  // The library exports its photos when asked: that is never done from a cache.
  EXPECT_FALSE(root.open_file_cached("top.jpg"));
  EXPECT_FALSE(root.stat_cached("top.jpg"));
  // The base folder plays no part for a photo root: the result is the exported file, in the
  // provider's own folder.
  EXPECT_EQ(root.local_path("/ignored", "./top.jpg").parent_path(), dir.path());
}

}  // namespace
}  // namespace lumora::fs

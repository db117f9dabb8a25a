// Share roots on real folder trees, through the kernel's openat2 resolver and through the
// one-component-at-a-time fallback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include "fs.hpp"
#include "testing.hpp"

namespace lumora::fs {
namespace {

using lumora::testing::error_chain;
using lumora::testing::TempDir;
using lumora::testing::write_file;
using Clock = std::chrono::steady_clock;

// A deadline far enough away that tests about other things never run into it.
Clock::time_point later() {
  return Clock::now() + std::chrono::hours(1);
}

// A trailing slash marks folders, so one comparison of string lists checks names, types and order
// together.
std::vector<std::string> names(const std::vector<proto::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Reads from the descriptor's current position, so a second call on the same one finds nothing
// more. A read error ends the loop as the end of the file does and would show up as shorter text.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The error that `fn` throws, as (outer message, kind).
std::pair<std::string, core::ErrorKind> failure(const std::function<void()>& fn) {
  // Exceptions of other types pass through and fail the test. When nothing is thrown, the text "no
  // error" makes the comparison fail with a readable message.
  try {
    fn();
  } catch (const core::Error& e) {
    return {e.what(), e.kind()};
  }
  return {"no error", core::ErrorKind::other};
}

// root/ holds what a share may show and what it must hide; outside/ is what no path may reach.
class Tree {
 public:
  Tree() {
    auto r = root();
    write_file(r / "a/b/deep.txt", "deep");
    write_file(r / "docs/note.txt", "note");
    // create_directory makes one level only, so it has to come after the first write_file calls,
    // which bring the root folder into being. "A" beside "a" shows that names differing only in
    // case stay apart.
    std::filesystem::create_directory(r / "A");
    write_file(r / "b.txt", "bee!");
    write_file(r / "Zeta", "z");
    write_file(r / "alpha", "a");
    write_file(r / "été.jpg", "summer");
    write_file(r / "2020/x.jpg", "x");
    write_file(r / ".env", "SECRET=1");
    write_file(r / ".git/config", "[core]");
    write_file(r / "sub/.cache/x", "cached");
    write_file(r / "line\nbreak", "nl");
    write_file(r / std::string("bad\xff name"), "latin1");
    write_file(r / "old", "old");
    // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 seconds before
    // 1970, which a version reports as 0.
    struct timespec times[2] = {{0, UTIME_OMIT}, {-1000, 0}};
    ::utimensat(AT_FDCWD, (r / "old").c_str(), times, 0);
    ::mkfifo((r / "fifo").c_str(), 0600);
    make_socket(r / "sock");
    write_file(dir / "outside/secret.txt", "top secret");
    // The targets cover the ways out of the share: an absolute path, a relative one, a whole
    // folder, and further down a climb from a sub-folder. A relative target counts from the folder
    // holding the link, so docs/link_climb needs two ".." to leave the root, while
    // docs/link_sibling with one stays inside.
    std::filesystem::create_symlink(dir / "outside/secret.txt", r / "link_out");
    std::filesystem::create_symlink("../outside/secret.txt", r / "link_rel_out");
    std::filesystem::create_directory_symlink(dir / "outside", r / "link_dir_out");
    std::filesystem::create_symlink("b.txt", r / "link_in");
    std::filesystem::create_directory_symlink("a", r / "link_dir_in");
    std::filesystem::create_symlink("../b.txt", r / "docs/link_sibling");
    std::filesystem::create_symlink("../../outside/secret.txt", r / "docs/link_climb");
    // A link to itself never resolves, and the kernel gives up with ELOOP.
    std::filesystem::create_symlink("loop", r / "loop");
  }
  std::filesystem::path root() const { return dir / "root"; }

  TempDir dir;

 private:
  // bind creates the socket's entry in the folder, and closing the descriptor does not remove it,
  // so the tree keeps a socket file with no one listening. The path must fit in sun_path.
  static void make_socket(const std::filesystem::path& p) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
  }
};

// Each test runs once with the kernel resolver and once with the fallback.
class Roots : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is not tied to one root, so TearDown puts it back for the tests that follow.
  // GoogleTest builds the fixture before it calls SetUp, so the root below is already open when
  // the fallback is forced; the switch therefore acts on the lookups made through it.
  void SetUp() override { force_fallback_resolver(GetParam()); }
  void TearDown() override { force_fallback_resolver(false); }
  // The tree must be declared before the root, whose initializer needs the folder. Destruction
  // runs the other way round, so the root goes before its folder is removed.
  Tree tree;
  Root root = Root::open(tree.root());
};

INSTANTIATE_TEST_SUITE_P(Resolvers, Roots, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fallback" : "openat2"; });

TEST_P(Roots, ListingShowsFoldersThenFilesAndHidesTheRest) {
  // Within folders and within files the order is by byte: "Zeta" comes before "alpha" because 'Z'
  // is 0x5a and 'a' is 0x61, and "été.jpg" comes last because its first byte is 0xc3. A link is
  // sorted by the type of its target, so link_dir_in stands among the folders.
  auto listed = root.list("");
  // Left out: hidden names, the pipe, the socket, links leading outside or nowhere, and a
  // name that is not UTF-8.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"2020/", "A/", "a/", "docs/", "link_dir_in/",
                                                     "sub/", "Zeta", "alpha", "b.txt",
                                                     "line\nbreak", "link_in", "old", "été.jpg"}));
  for (const auto& e : listed) {
    if (e.name == "link_in") {
      // "bee!" has 4 bytes. The link's own size would be 5, the length of its target text "b.txt",
      // so the two cannot be confused.
      EXPECT_EQ(e.version.size, 4u) << "a link reports its target";
    }
    if (e.name == "old") {
      EXPECT_EQ(e.version.mtime_ns, 0u) << "before 1970";
    }
    if (e.name == "b.txt") {
      struct stat st {};
      ASSERT_EQ(::stat((tree.root() / "b.txt").c_str(), &st), 0);
      EXPECT_EQ(e.version, version(4, st.st_mtim));
    }
  }
  // A link in a sub-folder may lead to a sibling inside the share, never above it.
  EXPECT_EQ(names(root.list("docs")), (std::vector<std::string>{"link_sibling", "note.txt"}));
  EXPECT_EQ(names(root.list("./a//")), (std::vector<std::string>{"b/"}));
  // A link to a folder inside the share may also stand in the middle of a path.
  EXPECT_EQ(names(root.list("link_dir_in/b")), (std::vector<std::string>{"deep.txt"}));
}

TEST_P(Roots, RootHasThreeNamesAndAnEmptyName) {
  for (const char* p : {"", ".", "./"}) {
    SCOPED_TRACE(p);
    // The root has no last component, so its entry has no name; the real folder name "root" is not
    // given away.
    auto e = root.stat(p);
    EXPECT_EQ(e.name, "");
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(root.list(p).size(), root.list("").size());
  }
}

TEST_P(Roots, CleanedPathsReachTheSameFile) {
  for (const char* p : {"docs/note.txt", "docs//note.txt/", "./docs/note.txt", "docs/./note.txt"}) {
    SCOPED_TRACE(p);
    // The entry's name is the last component of the cleaned path, so a trailing slash does not
    // leave it empty.
    EXPECT_EQ(root.stat(p), (proto::Entry{"note.txt", false, root.stat("docs/note.txt").version}));
    auto opened = root.open_file(p);
    EXPECT_EQ(read_all(opened.file.get()), "note");
    // No "/base" is set up here: local_path puts the cleaned path behind whatever base it is
    // given. For the root itself the base comes back without a trailing slash.
    EXPECT_EQ(root.local_path("/base", p), "/base/docs/note.txt");
  }
  EXPECT_EQ(root.local_path("/base", ""), "/base");
}

TEST_P(Roots, RefusedPathsGiveTheSameErrorEverywhere) {
  using K = core::ErrorKind;
  const std::tuple<const char*, std::string, K> cases[] = {
      {"absolute", "/etc", K::permission_denied},
      {"parent", "../outside", K::permission_denied},
      {"parent inside", "a/../b.txt", K::permission_denied},
      {"hidden", ".git/config", K::not_found},
      {"hidden folder", "sub/.cache", K::not_found},
      {"hidden then parent", "a/.x/..", K::permission_denied},
      {"tab", "b.txt\t", K::permission_denied},
      {"U+0085", "\xc2\x85", K::permission_denied},
      {"not UTF-8", "bad\xff name", K::permission_denied},
  };
  // Every operation that takes a path is listed here, so that none can judge a path differently
  // from the others. Search belongs with them: for a refused path it throws, whereas a folder that
  // is merely missing gives it an empty result.
  std::vector<std::pair<const char*, std::function<void(const std::string&)>>> ops = {
      {"list", [&](const std::string& p) { root.list(p); }},
      {"stat", [&](const std::string& p) { root.stat(p); }},
      {"open_file", [&](const std::string& p) { root.open_file(p); }},
      {"search", [&](const std::string& p) { root.search(p, "", 10, later()); }},
      {"local_path", [&](const std::string& p) { root.local_path("/base", p); }},
  };
  for (const auto& [label, path, kind] : cases) {
    // The expected error comes from relative itself, so each operation must match it in both text
    // and kind. The kind is checked against the table first, otherwise a change in relative would
    // carry every comparison along with it unnoticed.
    auto expected = failure([&] { relative(path); });
    ASSERT_EQ(expected.second, kind) << label;
    for (const auto& [op, fn] : ops) {
      SCOPED_TRACE(fmt::format("{} {}", label, op));
      EXPECT_EQ(failure([&] { fn(path); }), expected);
    }
  }
}

TEST_P(Roots, LinksLeavingTheShareAreRefused) {
  for (const char* p : {"link_out", "link_rel_out", "link_dir_out/secret.txt", "docs/link_climb"}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(root.stat(p), core::Error);
    EXPECT_THROW(root.open_file(p), core::Error);
    // The base is a made-up folder, so the refusal must come from resolving the link below the
    // opened root, not from looking under the base.
    EXPECT_THROW(root.local_path("/base", p), core::Error);
  }
  EXPECT_THROW(root.list("link_dir_out"), core::Error);
  auto [text, kind] = failure([&] { root.stat("loop"); });
  EXPECT_EQ(text, "Too many levels of symbolic links");
  // The name is the link's own, while the version is that of the file it leads to.
  EXPECT_EQ(root.stat("link_in"), (proto::Entry{"link_in", false, root.stat("b.txt").version}));
  EXPECT_EQ(root.stat("docs/link_sibling").version.size, 4u);
  EXPECT_EQ(read_all(root.open_file("link_dir_in/b/deep.txt").file.get()), "deep");
}

TEST_P(Roots, SpecialFilesAreNeverOpened) {
  // The two calls word it differently: stat says "special file refused" for a pipe or socket,
  // while open_file says "not a regular file", which also covers folders.
  EXPECT_EQ(
      failure([&] { root.stat("fifo"); }),
      std::make_pair(std::string("special file refused"), core::ErrorKind::permission_denied));
  EXPECT_EQ(failure([&] { root.stat("sock"); }).first, "special file refused");
  // Opening a pipe for reading would wait for a writer: it must be refused at once.
  auto result =
      std::async(std::launch::async, [&] { return failure([&] { root.open_file("fifo"); }); });
  // A future from std::async waits for its task when destroyed, so a blocked open would hang the
  // whole test program, even after FAIL. Opening the pipe for writing lets the blocked reader go
  // on before the function returns.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int w = ::open((tree.root() / "fifo").c_str(), O_WRONLY);  // release the blocked open
    ::close(w);
    FAIL() << "open_file blocked on a pipe";
  }
  EXPECT_EQ(result.get(),
            std::make_pair(std::string("not a regular file"), core::ErrorKind::permission_denied));
  EXPECT_EQ(failure([&] { root.open_file("docs"); }).first, "not a regular file");
  EXPECT_EQ(failure([&] { root.open_file(""); }).first, "not a regular file");
  // The text of a system error is passed on as it is, so ENOTDIR reads "Not a directory".
  EXPECT_EQ(failure([&] { root.list("b.txt"); }).first, "Not a directory");
  EXPECT_EQ(failure([&] { root.stat("missing"); }),
            std::make_pair(std::string("No such file or directory"), core::ErrorKind::not_found));
}

// The cached calls answer from the kernel's caches or not at all: where they answer, it is
// what the waiting calls answer, errors included; a pipe is refused without waiting.
TEST_P(Roots, CachedCallsAnswerAsTheWaitingOnesOrNotAtAll) {
  const char* paths[] = {"b.txt",
                         "docs/note.txt",
                         "",
                         "docs",
                         "link_in",
                         "docs/link_sibling",
                         "link_dir_in/b/deep.txt",
                         "./docs//note.txt",
                         "fifo",
                         "sock",
                         "missing",
                         "loop",
                         "link_out",
                         "link_rel_out",
                         "link_dir_out/secret.txt",
                         "docs/link_climb",
                         ".git/config",
                         "../outside",
                         "/etc/passwd"};
  // Turns either outcome into one value, an entry or the full error chain, so that success and
  // failure can be compared alike.
  auto stat_of = [&](const std::string& p) -> std::variant<proto::Entry, std::string> {
    try {
      return root.stat(p);
    } catch (const core::Error& e) {
      return core::chain(e);
    }
  };
  auto open_of = [&](const std::string& p) -> std::variant<std::string, proto::Version> {
    try {
      auto opened = root.open_file(p);
      return opened.version;
    } catch (const core::Error& e) {
      return core::chain(e);
    }
  };
  int answered = 0;
  for (std::string p : paths) {
    SCOPED_TRACE(p);
    // The waiting calls must run first: they give the answers to compare with, and they bring the
    // entries into the kernel's caches, on which the stricter checks after the loop depend.
    auto waited_stat = stat_of(p);
    auto waited_open = open_of(p);
    try {
      // An empty result means "ask the waiting call" and is neither compared nor counted.
      if (auto e = root.stat_cached(p)) {
        ++answered;
        EXPECT_EQ(waited_stat, (std::variant<proto::Entry, std::string>(*e)));
      }
    } catch (const core::Error& e) {
      EXPECT_EQ(waited_stat, (std::variant<proto::Entry, std::string>(core::chain(e))));
    }
    // Runs on its own thread because the list holds a pipe, which could block a careless open. The
    // outer optional is empty when there was no answer; otherwise it holds a version or an error
    // chain. Errors count as answers here, so under the fallback open_file_cached must return
    // nothing even for ".git/config", or the count would not stay at 0.
    auto result = std::async(std::launch::async, [&] {
      try {
        auto opened = root.open_file_cached(p);
        if (!opened) return std::optional<std::variant<std::string, proto::Version>>();
        EXPECT_EQ(read_all(opened->file.get()), read_all(root.open_file(p).file.get()));
        // If the file was opened with O_NONBLOCK, the flag must be gone from the descriptor that
        // is handed out, just as for open_file.
        EXPECT_EQ(::fcntl(opened->file.get(), F_GETFL) & O_NONBLOCK, 0);
        return std::optional<std::variant<std::string, proto::Version>>(opened->version);
      } catch (const core::Error& e) {
        return std::optional<std::variant<std::string, proto::Version>>(core::chain(e));
      }
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int w = ::open((tree.root() / "fifo").c_str(), O_WRONLY);  // release the blocked open
      ::close(w);
      FAIL() << "open_file_cached blocked";
    }
    if (auto got = result.get()) {
      ++answered;
      EXPECT_EQ(*got, waited_open);
    }
  }
  struct statfs fs {};
  ASSERT_EQ(::statfs(tree.root().c_str(), &fs), 0);
  // The stricter checks below run only on ext4 and tmpfs. On other file systems the cached calls
  // may decline at will, and only the comparisons in the loop apply.
  const bool from_memory = fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;
  if (GetParam()) {
    EXPECT_EQ(answered, 0) << "the fallback resolver always waits";
  } else if (from_memory) {
    // Everything was just looked up by the waiting calls, so it is in the caches.
    EXPECT_EQ(root.stat_cached("docs/note.txt"), root.stat("docs/note.txt"));
    auto cached = root.open_file_cached("b.txt");
    ASSERT_TRUE(cached);
    EXPECT_EQ(read_all(cached->file.get()), "bee!");
    EXPECT_EQ(failure([&] { root.open_file_cached("fifo"); }).first, "not a regular file");
    EXPECT_EQ(failure([&] { root.stat_cached("missing"); }).first, "No such file or directory");
    // Leaving the share is for the waiting call to refuse.
    EXPECT_FALSE(root.open_file_cached("link_out"));
    // An empty result and not an exception, even though the waiting call has just refused the same
    // link.
    EXPECT_FALSE(root.stat_cached("docs/link_climb"));
  }
}

TEST_P(Roots, OpenedFileCarriesItsVersionAndBlocks) {
  auto opened = root.open_file("b.txt");
  struct stat st {};
  // Asks the descriptor and not the path, so the version is checked against the very file that was
  // opened.
  ASSERT_EQ(::fstat(opened.file.get(), &st), 0);
  EXPECT_EQ(opened.version, version(4, st.st_mtim));
  EXPECT_EQ(::fcntl(opened.file.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read_all(opened.file.get()), "bee!");
  EXPECT_EQ(root.open_file("old").version.mtime_ns, 0u);
}

// The blob store imports from the descriptor; the identity it records must be the opened
// file's, so that a file swapped in at the same path afterwards is never taken for it.
TEST_P(Roots, OpenedForImportCarriesTheOpenedFilesIdentity) {
  // Goes in through a link on purpose: the identity has to be that of b.txt, which ::stat below
  // also reaches, and not that of the link.
  auto imp = root.open_for_import("docs/link_sibling");
  struct stat st {};
  ASSERT_EQ(::stat((tree.root() / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(imp.identity.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(imp.identity.ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(imp.identity.version(), root.open_file("b.txt").version);
  EXPECT_EQ(imp.identity, identity(imp.file.get()));

  // The new file is written beside the old one and renamed over it, so b.txt becomes another inode
  // instead of the same one with new text. The old inode lives on while imp holds it open: its
  // "bee!" stays readable and its number cannot be given to the new file. Writing into b.txt
  // directly would change what imp reads.
  write_file(tree.root() / "new.txt", "swapped");
  std::filesystem::rename(tree.root() / "new.txt", tree.root() / "b.txt");
  EXPECT_EQ(read_all(imp.file.get()), "bee!");
  auto again = root.open_for_import("b.txt");
  EXPECT_NE(again.identity, imp.identity);
  EXPECT_EQ(read_all(again.file.get()), "swapped");

  struct Case {
    const char* label;
    std::string path;
    std::string error;
  };
  // The last row holds for both resolvers: the fallback must report a link leaving the share with
  // the same text, that of EXDEV, as the kernel's resolver.
  const Case refused[] = {
      {"folder", "docs", "not a regular file"},
      {"pipe", "fifo", "not a regular file"},
      {"hidden", ".env", "not found"},
      {"outside", "../outside/secret.txt", "path outside the share"},
      {"link leaving the share", "link_out", "Invalid cross-device link"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure([&] { root.open_for_import(c.path); }).first, c.error);
  }
}

TEST_P(Roots, SearchWithEmptyQueryListsEverythingBelow) {
  // Names are relative to the folder searched, so "b/" and not "a/b/", and that folder is not a
  // result itself.
  auto found = root.search("a", "", 100, later());
  EXPECT_TRUE(found.complete);
  EXPECT_EQ(names(found.entries), (std::vector<std::string>{"b/", "b/deep.txt"}));

  // The order is by whole path with folders and files mixed, unlike a listing: "a/b/deep.txt"
  // comes before "alpha" because '/' sorts before 'l'.
  auto all = root.search("", "", 1000, later());
  EXPECT_TRUE(all.complete);
  // The linked folder is a result but is not entered; hidden folders are neither.
  EXPECT_EQ(names(all.entries),
            (std::vector<std::string>{"2020/", "2020/x.jpg", "A/", "Zeta", "a/", "a/b/",
                                      "a/b/deep.txt", "alpha", "b.txt", "docs/",
                                      "docs/link_sibling", "docs/note.txt", "line\nbreak",
                                      "link_dir_in/", "link_in", "old", "sub/", "été.jpg"}));
}

TEST_P(Roots, SearchMatchesNamesIgnoringCase) {
  auto summer = root.search("", "ÉTÉ", 100, later());
  EXPECT_EQ(names(summer.entries), (std::vector<std::string>{"été.jpg"}));
  // A query is held against the last component of each path only, and no name contains a slash.
  EXPECT_TRUE(root.search("", "2020/", 100, later()).entries.empty()) << "paths are not searched";
  EXPECT_EQ(names(root.search("", "JPG", 100, later()).entries),
            (std::vector<std::string>{"2020/x.jpg", "été.jpg"}));
  EXPECT_EQ(names(root.search("", "DEEP", 100, later()).entries),
            (std::vector<std::string>{"a/b/deep.txt"}));
  // Both names exist on disk, but "config" lies in a hidden folder and "secret.txt" lies outside,
  // behind links that are not results either.
  EXPECT_TRUE(root.search("", "config", 100, later()).entries.empty());
  EXPECT_TRUE(root.search("", "secret", 100, later()).entries.empty());
  EXPECT_TRUE(root.search("", "fifo", 100, later()).entries.empty());
}

TEST_P(Roots, SearchStopsAtItsLimitAndDeadline) {
  auto all = root.search("", "", 1000, later());
  const auto n = all.entries.size();
  // The search reports itself incomplete as soon as it reaches its limit, without looking whether
  // anything is left. The tree gives 18 results, so a limit of 18 returns them all with complete
  // false, and only 19 makes it true. A caller must not read false as proof that more exists.
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}, n}) {
    SCOPED_TRACE(limit);
    auto some = root.search("", "", limit, later());
    EXPECT_FALSE(some.complete) << "even when nothing else was left";
    EXPECT_EQ(some.entries.size(), limit);
  }
  EXPECT_TRUE(root.search("", "", n + 1, later()).complete);
  auto none = root.search("", "", 0, later());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.complete);

  // A deadline already past gives no entries at all, not even a first one.
  auto late = root.search("", "", 1000, Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(late.entries.empty());
  EXPECT_FALSE(late.complete);

  // A start that is missing or is a plain file counts as a finished search with nothing found.
  // Only paths that the check of the text or the resolver's rules turn down are treated otherwise.
  auto missing = root.search("missing", "", 1000, later());
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_TRUE(missing.complete);
  auto file = root.search("b.txt", "", 1000, later());
  EXPECT_TRUE(file.entries.empty());
  EXPECT_TRUE(file.complete);
}

// A folder swapped for a link to the outside while it is being read must never show what
// lies outside.
TEST_P(Roots, FolderReplacedByALinkNeverLeaksTheOutside) {
  auto r = tree.root();
  // Fifty files give each listing something to read while the names change under it, and they show
  // that the real folder was reached at least once.
  for (int i = 0; i < 50; ++i) write_file(r / fmt::format("flip/inner-{}.txt", i), "inner");
  std::filesystem::create_directory_symlink(tree.dir / "outside", r / "spare");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so both exist at all times and each is in
  // turn the real folder and the link to the outside. That is why the loop below tries both.
  std::thread flipper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (r / "flip").c_str(), AT_FDCWD, (r / "spare").c_str(), RENAME_EXCHANGE);
    }
  });
  int seen_inner = 0;
  for (int i = 0; i < 300; ++i) {
    for (const char* p : {"flip", "spare"}) {
      // An error is a proper answer here, since the name may be the link at that moment. What must
      // not happen is a listing that holds a name from outside.
      try {
        for (const auto& e : root.list(p)) {
          EXPECT_EQ(e.name.find("secret"), std::string::npos) << e.name;
          ++seen_inner;
        }
      } catch (const core::Error&) {
      }
      for (const auto& e : root.search(p, "", 1000, later()).entries) {
        EXPECT_EQ(e.name.find("secret"), std::string::npos) << e.name;
      }
      // Must fail in either state: the real folder has no secret.txt, and the link leads out of
      // the share. The checks in this loop are EXPECT and not ASSERT, because an early return
      // would destroy the running thread object and end the program.
      EXPECT_THROW(root.open_file(std::string(p) + "/secret.txt"), core::Error);
    }
  }
  // The thread ends only when it sees this flag, so it has to be set before join.
  stop = true;
  flipper.join();
  EXPECT_GT(seen_inner, 0) << "the listing ran while the folder was in place";
}

TEST_P(Roots, EightThreadsShareOneRoot) {
  // Taken before the threads start, as the answers a single caller gets. Nothing changes the tree
  // afterwards, so each difference counted below comes from the threads disturbing one another
  // through the shared root.
  auto expected_search = root.search("", "", 1000, later());
  auto expected_list = root.list("");
  std::vector<std::thread> threads;
  // Threads only count, and the one check follows after all have been joined. The join also keeps
  // the locals captured by reference alive long enough.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (root.search("", "", 1000, later()).entries != expected_search.entries) ++mismatches;
        if (root.list("") != expected_list) ++mismatches;
        if (read_all(root.open_file("docs/note.txt").file.get()) != "note") ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(RootOpen, FailsWithTheSystemError) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A root that cannot be used is refused when it is opened, so a plain file does not wait for its
  // first listing to fail.
  EXPECT_EQ(failure([&] { Root::open(dir / "missing"); }).first, "No such file or directory");
  EXPECT_EQ(failure([&] { Root::open(dir / "file"); }).first, "Not a directory");
}

// A share path is text from registry.json: one holding a NUL byte would be opened only up to
// that byte, naming another folder than the one written.
TEST(RootOpen, PathWithANulByteIsAnInvalidPath) {
  TempDir dir;
  write_file(dir / "share/f.txt", "f");
  // The NUL is added as a string of length 1, because a literal would end there when turned into a
  // std::string. What stands before it is a folder that exists, so a call that stopped at the NUL
  // would succeed and the mistake would go unseen.
  const std::string cut = (dir / "share").native() + std::string(1, '\0') + "/elsewhere";
  const std::pair<std::string, core::ErrorKind> invalid{"invalid path",
                                                        core::ErrorKind::permission_denied};
  EXPECT_EQ(failure([&] { Root::open(cut); }), invalid);
  // No provider is set in this test, so the text "invalid path" shows that the NUL is looked for
  // before the photo library is.
  EXPECT_EQ(failure([&] { Root::open(std::string("photos:") + cut); }), invalid);
  auto root = Root::open(dir / "share");
  // The base is checked as well as the path: here "f.txt" is fine and only the base holds the NUL.
  EXPECT_EQ(failure([&] { root.local_path(cut, "f.txt"); }), invalid);
  EXPECT_EQ(root.local_path(dir / "share", "f.txt"), dir / "share/f.txt");
}

// The root handle keeps reaching the folder it opened when the folder is renamed.
TEST(RootOpen, HandleFollowsTheFolderNotItsName) {
  TempDir dir;
  write_file(dir / "share/f.txt", "f");
  auto root = Root::open(dir / "share");
  // After the rename nothing is left at the path given to open, so a root that looked its folder
  // up by name again would fail to list it.
  std::filesystem::rename(dir / "share", dir / "moved");
  EXPECT_EQ(names(root.list("")), (std::vector<std::string>{"f.txt"}));
}

}  // namespace
}  // namespace lumora::fs

// The chat store on a real messages.json: writing, receiving, delivering, reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <sstream>

#include "chat.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "testing.hpp"

namespace lumora::chat {
namespace {

using namespace std::chrono_literals;
using lumora::testing::read_file;
using lumora::testing::TempDir;
using lumora::testing::write_file;

// The store records its own messages with an empty `from`, so this id appears in the tests only as
// an argument to `write`, never as a stored author.
const std::string self = "self-node";
const std::string ann = "ann-node";
const std::string bob = "bob-node";
// The list includes this computer on purpose: a group write must leave it out, so the expected
// pending list is `{ann, bob}`, in this order.
const std::vector<std::string> members = {self, ann, bob};

// Goes to the disk rather than to the store's memory, so comparing the result with `list(0)` shows
// whether the two agree.
std::vector<Msg> stored(const std::filesystem::path& p) {
  return parse(read_file(p));
}

// The saved files beside messages.json, kept aside by the store.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  // Directory iteration has no fixed order, so callers check that there is exactly one entry
  // before they use `aside[0]`.
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("messages.json.unreadable-")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Whole seconds, as in a message's `at`. Message ids run in microseconds, which is why a test that
// builds an id from this value multiplies it by 1'000'000.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class ChatStore : public ::testing::Test {
 protected:
  // Each call makes a new store that reads the file again, even on the same path. The fixture
  // keeps a reference to it, so a store lives until `TearDown` has flushed it.
  std::shared_ptr<Chats> open() {
    opened.push_back(Chats::create(dir / "messages.json"));
    return opened.back();
  }
  // Writes run on after the test's last call: they end before its folder goes.
  void TearDown() override {
    // The result is ignored because a test may end on a path that cannot be written; only the end
    // of the write matters here.
    for (const auto& c : opened) flushed(c);
    opened.clear();
  }
  // Waits until every change made so far is written; whether that write succeeded.
  bool flushed(const std::shared_ptr<Chats>& chats) {
    return core::block_on(ex, chats->flush(), 60s);
  }
  // The file once every change made so far is written.
  std::vector<Msg> saved(const std::shared_ptr<Chats>& chats) {
    // An expectation rather than an assertion: this function returns a value, and a fatal
    // assertion can only be used in a function returning void.
    EXPECT_TRUE(flushed(chats));
    return stored(chats->path());
  }
  // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
  // stores, the executor and the runtime whose threads may still touch its files.
  TempDir dir;
  core::Runtime rt{2};
  asio::any_io_executor ex = rt.executor();
  std::vector<std::shared_ptr<Chats>> opened;
};

TEST(ChatText, TrimmingRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* label;
    std::string text;
    std::string trimmed;
  };
  // The cases need whole code points, not bytes. In UTF-8 the em space U+2003 is E2 80 83 and the
  // zero-width space U+200B is E2 80 8B: they share two bytes, yet only the first is trimmed.
  const Case cases[] = {
      {"ASCII blanks and line breaks", " \t\r\n hi \n", "hi"},
      {"no-break space and ideographic space count as white space", "\u00a0\u3000hi\u2029\u202f",
       "hi"},
      {"white space inside stays", "  a \u00a0 b  ", "a \u00a0 b"},
      {"a zero-width space is no white space", "\u200bhi", "\u200bhi"},
      {"multi-byte letters at the ends stay", "é\u00a0", "é"},
      {"only blanks", " \u2003\t\u0085 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

TEST_F(ChatStore, WriteChecksTextAndRecipients) {
  using W = Chats::Written;
  struct Case {
    const char* label;
    // No value means a message to the whole group; a value makes it one-to-one with that member.
    std::optional<std::string> to;
    std::string text;
    W outcome;
    std::vector<std::string> pending;
  };
  // The accepted case adds two blanks and a line break to this, 16,387 bytes in all, and passes
  // because the limit is applied after trimming. One more letter, 16,385 bytes, is refused.
  const std::string limit(max_text, 'x');
  const Case cases[] = {
      {"blank text is refused", {}, " \n\t\u00a0", W::invalid_text, {}},
      {"16,384 bytes after trimming are accepted; blanks at the ends do not count",
       {},
       "  " + limit + "\n",
       W::written,
       {ann, bob}},
      {"16,385 bytes are refused", {}, limit + "y", W::invalid_text, {}},
      {"a group message waits for every member but this computer",
       {},
       "hi",
       W::written,
       {ann, bob}},
      {"a one-to-one message waits for its recipient only", bob, "hi", W::written, {bob}},
      {"writing to oneself leaves nobody", self, "hi", W::nobody, {}},
      {"a recipient outside the group leaves nobody", std::string("carol"), "hi", W::nobody, {}},
  };
  // All cases share one store, so messages pile up; each case therefore compares with the revision
  // and count taken just before its own write.
  auto chats = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = chats->revision();
    auto n = chats->list(0)->msgs.size();
    EXPECT_EQ(chats->write("fam", members, self, c.to, c.text), c.outcome);
    auto after = chats->list(0)->msgs;
    if (c.outcome != W::written) {
      // A refused write must leave the revision alone, or readers polling `list` would fetch an
      // unchanged history.
      EXPECT_EQ(chats->revision(), before);
      EXPECT_EQ(after.size(), n);
      continue;
    }
    EXPECT_EQ(chats->revision(), before + 1);
    // Fatal, because `after.back()` below needs a message to exist.
    ASSERT_EQ(after.size(), n + 1);
    const Msg& m = after.back();
    EXPECT_EQ(m.text, std::string(trim(c.text)));
    EXPECT_EQ(m.from, "");
    EXPECT_EQ(m.group, "fam");
    // `with` is empty for a group message and holds the recipient for a one-to-one message.
    EXPECT_EQ(m.with, c.to.value_or(""));
    EXPECT_EQ(m.pending, c.pending);
    EXPECT_TRUE(m.read);
    EXPECT_LE(m.at, now_seconds());
    // Allows five seconds between the write and this check. The margin is added to `m.at` because
    // subtracting from an unsigned time could wrap.
    EXPECT_GE(m.at + 5, now_seconds());
    EXPECT_EQ(saved(chats), after);
  }
  EXPECT_EQ(chats->unread(), 0u);
  // `waiting` is the union of the pending lists: two group messages wait for ann and bob, one
  // direct message for bob, and each name counts once.
  EXPECT_EQ(chats->waiting(), (std::unordered_set<std::string>{ann, bob}));
}

TEST_F(ChatStore, OwnIdsAlwaysRiseAlsoAfterTheClockWentBack) {
  // A message written "later" by a clock that ran ahead, then was set back.
  const std::uint64_t ahead = (now_seconds() + 86'400) * 1'000'000;
  Msg old{ahead, "", "fam", "", "from the future", now_seconds() + 86'400, {ann}, true};
  // A foreign id above our own highest one. Were it used as the seed, the first new id would be
  // `ahead + 501` instead of `ahead + 1`.
  Msg theirs{ahead + 500, ann, "fam", "", "not ours", now_seconds(), {}, false};
  // The file must be in place before `open`, since the store reads its history when it is created.
  write_file(dir / "messages.json", to_text({old, theirs}));
  auto chats = open();
  // The clock is a day behind the stored id throughout this loop, so ids taken from the clock
  // alone would fall below it; they have to count on from the last own id.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(chats->write("fam", members, self, std::nullopt, "m" + std::to_string(i)),
              Chats::Written::written);
  }
  auto msgs = chats->list(0)->msgs;
  ASSERT_EQ(msgs.size(), 202u);
  // Seeded from our own message only; two writes in one microsecond still differ.
  EXPECT_EQ(msgs[2].id, ahead + 1);
  // Starts at 3 because the first new message, with `ahead + 1`, follows the foreign one with
  // `ahead + 500`; ids rise among our own messages, not across the whole list.
  for (std::size_t i = 3; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(msgs[i].id, msgs[i - 1].id);
  }
  // The time of writing stays the clock's.
  EXPECT_LE(msgs.back().at, now_seconds());
}

TEST_F(ChatStore, ReceiveStoresOnceAndClampsTheTime) {
  auto chats = open();
  const std::uint64_t later = now_seconds() + 3600;
  // The blanks around the text are deliberate: `receive` stores the text as it came, while `write`
  // trims it.
  proto::Chat c{42, "fam", false, "  hello ", 1000};
  EXPECT_TRUE(chats->receive(ann, c));
  auto rev = chats->revision();
  ASSERT_TRUE(flushed(chats));
  auto text = read_file(chats->path());

  // The same message again: not stored, not saved.
  std::filesystem::remove(chats->path());
  // A duplicate is recognised by author and id together. With the file removed first, a needless
  // save would show itself by creating the file again.
  EXPECT_FALSE(chats->receive(ann, c));
  EXPECT_EQ(chats->revision(), rev);
  // A flush with nothing to write still reports success.
  EXPECT_TRUE(flushed(chats));
  EXPECT_FALSE(std::filesystem::exists(chats->path()));
  write_file(chats->path(), text);

  // The same id from another author is another message; a date in the future becomes now.
  EXPECT_TRUE(chats->receive(bob, proto::Chat{42, "fam", true, "direct", later}));
  auto msgs = chats->list(0)->msgs;
  ASSERT_EQ(msgs.size(), 2u);
  // The time 1000 lies in the past, so it is kept as sent; only a time ahead of this computer's
  // clock is replaced.
  EXPECT_EQ(msgs[0], (Msg{42, ann, "fam", "", "  hello ", 1000, {}, false}));
  EXPECT_EQ(msgs[1].from, bob);
  // For a received direct message `with` is the sender, so both directions of a one-to-one
  // conversation carry the other member's id.
  EXPECT_EQ(msgs[1].with, bob);
  EXPECT_LT(msgs[1].at, later);
  EXPECT_GE(msgs[1].at + 5, now_seconds());
  EXPECT_EQ(chats->unread(), 2u);
  EXPECT_TRUE(chats->waiting().empty());
  EXPECT_EQ(saved(chats), msgs);
}

TEST_F(ChatStore, ReadMarksOneConversation) {
  auto chats = open();
  // The four messages form three conversations: the group fam (first), bob (second and third) and
  // the group other (fourth). The key given to `read` is either a group or a member.
  chats->receive(ann, proto::Chat{1, "fam", false, "group one", 10});
  chats->receive(bob, proto::Chat{2, "fam", true, "bob in fam", 11});
  chats->receive(bob, proto::Chat{3, "other", true, "bob in other", 12});
  chats->receive(ann, proto::Chat{4, "other", false, "group two", 13});
  ASSERT_EQ(chats->unread(), 4u);

  // One-to-one messages with a member in two groups are one conversation.
  chats->read(bob);
  EXPECT_EQ(chats->unread(), 2u);
  auto msgs = chats->list(0)->msgs;
  EXPECT_FALSE(msgs[0].read);
  EXPECT_TRUE(msgs[1].read);
  EXPECT_TRUE(msgs[2].read);
  EXPECT_FALSE(msgs[3].read);
  EXPECT_EQ(saved(chats), msgs);

  // Nothing unread there: no change, no save.
  auto rev = chats->revision();
  // Removing the file turns a save that should not happen into something visible: the file would
  // be back after the flush.
  std::filesystem::remove(chats->path());
  chats->read(bob);
  chats->read("nobody");
  EXPECT_EQ(chats->revision(), rev);
  EXPECT_TRUE(flushed(chats));
  EXPECT_FALSE(std::filesystem::exists(chats->path()));

  // Marks only the first message. The fourth is a group message too, but of another group, and
  // stays unread.
  chats->read("fam");
  EXPECT_EQ(chats->unread(), 1u);
  EXPECT_TRUE(chats->list(0)->msgs[0].read);
  EXPECT_FALSE(chats->list(0)->msgs[3].read);
}

TEST_F(ChatStore, ListOnlyWhenTheRevisionMoved) {
  auto chats = open();
  ASSERT_EQ(chats->revision(), 1u);
  // A store starts at revision 1, so 0 matches no revision and always returns the full list; the
  // other tests rely on this when they use `list(0)` without checking for null.
  auto all = chats->list(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rev, 1u);
  EXPECT_TRUE(all->msgs.empty());
  // Asking with the current revision returns nothing, which tells the caller that its copy is
  // still current.
  EXPECT_FALSE(chats->list(1));
  chats->write("fam", members, self, std::nullopt, "hi");
  auto next = chats->list(1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rev, 2u);
  EXPECT_EQ(next->msgs.size(), 1u);
  EXPECT_FALSE(chats->list(2));
}

TEST_F(ChatStore, KeepsTheNewestFiveThousand) {
  std::vector<Msg> many;
  for (std::uint64_t i = 0; i < max_messages; ++i) {
    // Ids run from 1 to `max_messages`, all by ann. The id 7 received from bob below is thus taken
    // already, but by another author, so it is no duplicate.
    many.push_back(Msg{i + 1, ann, "fam", "", "m" + std::to_string(i), 5, {}, true});
  }
  write_file(dir / "messages.json", to_text(many));
  auto chats = open();
  ASSERT_EQ(chats->list(0)->msgs.size(), max_messages);
  EXPECT_TRUE(chats->receive(bob, proto::Chat{7, "fam", false, "newest", 5}));
  auto msgs = chats->list(0)->msgs;
  ASSERT_EQ(msgs.size(), max_messages);
  // The oldest message, "m0", was dropped to make room. All times are equal here, so the position
  // in the list decides which one goes.
  EXPECT_EQ(msgs.front().text, "m1");
  EXPECT_EQ(msgs.back().text, "newest");
  EXPECT_EQ(saved(chats), msgs);
}

TEST_F(ChatStore, FailedSaveKeepsTheChangeInMemory) {
  auto chats = open();
  // A folder where the temporary file goes makes every save fail.
  std::filesystem::create_directory(dir / "messages.json.tmp");
  ::testing::internal::CaptureStderr();
  // Standard error is already being captured at this point because the write runs on another
  // thread and may fail before the flush is even called.
  EXPECT_TRUE(chats->receive(ann, proto::Chat{1, "fam", false, "kept", 5}));
  EXPECT_FALSE(flushed(chats)) << "a failed write is no saved message";
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("messages : ", 0), 0u) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  // One line per failed write: the flush may find the first write already failed and try the
  // disk once more, so there are one or two.
  const auto lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_TRUE(lines == 1 || lines == 2) << err;
  std::istringstream each(err);
  for (std::string line; std::getline(each, line);)
    EXPECT_EQ(line.rfind("messages : ", 0), 0u) << err;
  // The revision moves from 1 to 2 although the save failed: memory is what readers see, and the
  // disk catches up later.
  EXPECT_EQ(chats->revision(), 2u);
  EXPECT_EQ(chats->unread(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "messages.json"));

  // The next change saves everything.
  std::filesystem::remove(dir / "messages.json.tmp");
  EXPECT_TRUE(chats->receive(ann, proto::Chat{2, "fam", false, "also", 5}));
  // A save writes the whole history, not just the latest change, so one successful write also
  // brings the message whose own save failed.
  EXPECT_EQ(saved(chats).size(), 2u);

  // A flush after a failed write with nothing new tries the disk again.
  std::filesystem::create_directory(dir / "messages.json.tmp");
  // Makes a change whose save must fail. Once the folder is gone no further change follows, so the
  // later successful flush can only come from the store remembering that the disk is behind.
  chats->read("fam");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(flushed(chats));
  ::testing::internal::GetCapturedStderr();
  std::filesystem::remove(dir / "messages.json.tmp");
  EXPECT_TRUE(flushed(chats));
  EXPECT_EQ(chats->unread(), 0u);
  EXPECT_EQ(stored(dir / "messages.json"), chats->list(0)->msgs);
}

TEST_F(ChatStore, FileFormAndReading) {
  Msg own{7, "", "fam", bob, "hé \"you\"", 3, {bob}, true};
  Msg got{8, ann, "fam", "", "yo", 4, {}, false};
  // The exact text fixes the key order and the optional key: `pending` is written for the first
  // message and left out of the second, whose list is empty. Non-ASCII letters are written as they
  // are.
  EXPECT_EQ(
      to_text({own, got}),
      R"([{"id":7,"from":"","group":"fam","with":"bob-node","text":"hé \"you\"","at":3,)"
      R"("pending":["bob-node"],"read":true},)"
      R"({"id":8,"from":"ann-node","group":"fam","with":"","text":"yo","at":4,"read":false}])");

  struct Case {
    const char* label;
    std::string file;
    std::size_t count;
    std::string error;  // what standard error says of the file; empty: nothing
  };
  const Case cases[] = {
      {"missing read and pending: unread, nobody waiting",
       R"( [{"text":"t","at":1,"with":"","group":"g","from":"a","id":1,"extra":[1]}] )", 1, ""},
      {"a message without text must not erase the others",
       R"([{"id":1,"from":"a","group":"g","with":"","text":"t","at":1},)"
       R"({"id":2,"from":"a","group":"g","with":"","at":1}])",
       1, "messages : messages.json illisible, ignoré : message 2: missing field `text`\n"},
      {"a key given twice is refused",
       R"([{"id":1,"id":2,"from":"a","group":"g","with":"","text":"t","at":1}])", 0,
       "messages : messages.json illisible, historique vide : duplicate field `id`\n"},
      {"not an array", R"({"id":1})", 0,
       "messages : messages.json illisible, historique vide : expected an array of messages\n"},
      {"garbage after the array", R"([] x)", 0, "historique vide"},
      {"not JSON", "\x01\x02", 0, "historique vide"},
      {"a negative id must not erase the message after it",
       R"([{"id":-1,"from":"a","group":"g","with":"","text":"t","at":1},)"
       R"({"text":"t","at":1,"with":"","group":"g","from":"a","id":1}])",
       1, "message 1: invalid value for `id`"},
  };
  // Each case opens another store on the same path. The earlier ones stay open but have no
  // changes, so they write nothing over the next case's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "messages.json", c.file);
    ::testing::internal::CaptureStderr();
    auto chats = open();
    auto err = ::testing::internal::GetCapturedStderr();
    // Needs its own branch, because searching for an empty string succeeds in any text and would
    // hide unexpected output.
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    auto msgs = chats->list(0)->msgs;
    ASSERT_EQ(msgs.size(), c.count);
    // In each case that leaves one message, the survivor has id 1 and no `read` or `pending` key,
    // so the same defaults are checked for all of them. Error texts number the array's elements
    // from 1, skipped ones included.
    if (c.count == 1) {
      EXPECT_FALSE(msgs[0].read);
      EXPECT_TRUE(msgs[0].pending.empty());
      EXPECT_TRUE(chats->waiting().empty());
      EXPECT_EQ(msgs[0].id, 1u);
    }
    EXPECT_EQ(chats->revision(), 1u);
    // Opening never repairs the file; the bytes stay as they were until a change has to be saved.
    EXPECT_EQ(read_file(dir / "messages.json"), c.file) << "reading alone changes nothing";
  }
  std::filesystem::remove(dir / "messages.json");
  EXPECT_TRUE(open()->list(0)->msgs.empty());
}

// A file that does not read cleanly is never replaced before a copy of it is kept.
TEST_F(ChatStore, AnUnreadableFileIsKeptAsideBeforeTheFirstWrite) {
  struct Case {
    const char* label;
    // A function rather than file content, since a FIFO and a sparse file cannot be described by a
    // string.
    std::function<void(const std::filesystem::path&)> make;
    std::size_t kept;  // messages the store still holds
    std::string error;
  };
  const std::string good = R"({"id":1,"from":"a","group":"g","with":"","text":"t","at":1})";
  const Case cases[] = {
      {"one bad message: the others stay and the whole file is kept too",
       [&](const auto& p) { write_file(p, "[" + good + R"(,{"id":"x"}])"); }, 1,
       "message 2: invalid type for `id`"},
      {"not JSON at all", [](const auto& p) { write_file(p, "{{{"); }, 0, "historique vide"},
      {"a FIFO must neither block the start nor be replaced unkept",
       [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0,
       "messages.json is not a regular file"},
      {"a 4 GiB sparse file must be refused unread",
       [](const auto& p) {
         write_file(p, "");
         // 4 << 30 is 4,294,967,296 bytes, eight times the limit in the message. The shift is done
         // in 64 bits because it does not fit a 32-bit int. Growing the file this way writes no
         // data.
         std::filesystem::resize_file(p, std::uint64_t{4} << 30);
       },
       0, "messages.json is larger than the limit of 536870912 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case, so that the count of files kept aside starts at zero.
    TempDir folder;
    auto path = folder / "messages.json";
    c.make(path);
    // Type and size are taken before the store touches the path, as its first write puts a new
    // file there. The size is asked of regular files only, since it has no portable meaning for a
    // FIFO.
    auto before = std::filesystem::status(path);
    auto size = std::filesystem::is_regular_file(before) ? std::filesystem::file_size(path) : 0;
    ::testing::internal::CaptureStderr();
    auto chats = Chats::create(path);
    EXPECT_EQ(chats->list(0)->msgs.size(), c.kept);
    // The first change is what sets the old file aside; until then the store has only read.
    ASSERT_TRUE(chats->receive(ann, proto::Chat{50, "fam", false, "new", 5}));
    EXPECT_TRUE(core::block_on(ex, chats->flush(), 60s));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("messages : messages.json conservé sous messages.json.unreadable-"),
              std::string::npos)
        << err;
    auto aside = kept_aside(folder.path());
    ASSERT_EQ(aside.size(), 1u);
    // For the FIFO case this means that what is kept is itself a FIFO, not a regular file standing
    // in for it.
    EXPECT_EQ(std::filesystem::status(aside[0]).type(), before.type());
    if (std::filesystem::is_regular_file(before)) {
      EXPECT_EQ(std::filesystem::file_size(aside[0]), size);
    }
    // The messages that could be read plus the new one: 2 for the first case, 1 for the others.
    EXPECT_EQ(stored(path).size(), c.kept + 1);
    // Once written cleanly, later writes keep nothing more aside.
    chats->read("fam");
    EXPECT_TRUE(core::block_on(ex, chats->flush(), 60s));
    EXPECT_EQ(kept_aside(folder.path()).size(), 1u);
  }
}

// A chatty member must not stall the runtime: the caller never writes the file, and the
// changes made meanwhile are written together.
TEST_F(ChatStore, WritesRunElsewhereAndABurstJoinsOneWrite) {
  // Nothing posted to this context runs before `run()` is called, so the test decides when the
  // write happens and can look at the disk before it.
  asio::io_context saves;
  auto chats = Chats::create(dir / "messages.json", saves.get_executor());
  // The ids must differ, or `receive` would drop the repeats as duplicates and return false.
  for (std::uint64_t i = 1; i <= 100; ++i) {
    ASSERT_TRUE(chats->receive(ann, proto::Chat{i, "fam", false, "burst", 5}));
  }
  chats->write("fam", members, self, std::nullopt, "mine");
  EXPECT_FALSE(std::filesystem::exists(dir / "messages.json")) << "written by the caller";
  EXPECT_EQ(chats->writes(), 0u);
  saves.run();
  EXPECT_EQ(chats->writes(), 1u) << "101 changes, one write";
  EXPECT_EQ(stored(dir / "messages.json"), chats->list(0)->msgs);
}

// The real pool: a write stuck on the disk holds no caller. A FIFO in place of the
// temporary file stands for the disk that does not answer.
TEST_F(ChatStore, AWriteStuckOnTheDiskBlocksNoCaller) {
  auto chats = open();
  auto temp = dir / "messages.json.tmp";
  // Opening a FIFO for writing blocks until someone opens it for reading, so the store's write
  // hangs as soon as it opens its temporary file.
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // Runs on its own thread so that the test can give up after ten seconds. The future's destructor
  // waits for the call, so the writer has to be released before any assertion may leave the test.
  auto call = std::async(std::launch::async, [&] {
    return chats->receive(ann, proto::Chat{1, "fam", false, "x", 5});
  });
  auto status = call.wait_for(10s);
  // Whatever happened, the stuck write is let go, so that the test ends.
  core::Fd reader(::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(status, std::future_status::ready) << "receive waited for the disk";
  EXPECT_TRUE(call.get());
  // A FIFO cannot be synced, so that write fails, and the next flush tries again.
  flushed(chats);
  EXPECT_EQ(saved(chats).size(), 1u);
  ::testing::internal::GetCapturedStderr();
}

// Changes still unwritten when the store goes (the program ends while a write waits for
// its turn) are written by the store's end.
TEST_F(ChatStore, TheEndOfTheStoreWritesWhatNoWriteHeld) {
  {
    asio::io_context saves;
    auto chats = Chats::create(dir / "messages.json", saves.get_executor());
    chats->write("fam", members, self, std::nullopt, "last words");
    // Dropping this reference does not end the store: the write still queued in `saves` keeps it
    // alive, so no file exists yet. At the end of the scope the context destroys that handler
    // without running it, and only then does the store write.
    chats.reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "messages.json"));
  }
  auto msgs = stored(dir / "messages.json");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "last words");
}

// ---- delivery ----

class Delivery : public ChatStore {
 protected:
  // Leaves three group messages pending for ann and bob and one direct message pending for ann, so
  // a full delivery sends three to bob and four to ann.
  void SetUp() override {
    chats = open();
    for (const char* t : {"one", "two", "three"}) {
      ASSERT_EQ(chats->write("fam", members, self, std::nullopt, t), Chats::Written::written);
    }
    ASSERT_EQ(chats->write("fam", members, self, ann, "only ann"), Chats::Written::written);
  }
  // Delivers to `member` on the runtime; the error chain, or nullopt.
  std::optional<std::string> deliver(std::string member, Send send) {
    try {
      // Waits for the delivery to end, so tests may read what their send function recorded without
      // a lock, and an exception thrown by a send surfaces here.
      core::block_on(ex, chats->deliver(std::move(member), std::move(send)), 60s);
      return std::nullopt;
    } catch (const std::exception& e) {
      return core::chain(e);
    }
  }
  // Indexes the whole history from the oldest message; 0 to 2 are the group messages and 3 is the
  // direct one.
  std::vector<std::string> pending_of(std::size_t i) { return chats->list(0)->msgs[i].pending; }

  std::shared_ptr<Chats> chats;
};

TEST_F(Delivery, SendsOldestFirstAndRecordsEachAcknowledgement) {
  std::vector<proto::Chat> sent;
  // A send that returns normally counts as the member's acknowledgement; one that throws does not.
  // The message is taken by value so that it lives in the coroutine's own frame.
  auto ok = [&](proto::Chat c) -> core::Task<void> {
    sent.push_back(std::move(c));
    co_return;
  };
  EXPECT_EQ(deliver(bob, ok), std::nullopt);
  ASSERT_EQ(sent.size(), 3u);
  auto msgs = chats->list(0)->msgs;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i], (proto::Chat{msgs[i].id, "fam", false, msgs[i].text, msgs[i].at}));
    // Only bob's name is removed; the message still waits for ann.
    EXPECT_EQ(msgs[i].pending, std::vector<std::string>{ann});
  }
  EXPECT_EQ(chats->waiting(), std::unordered_set<std::string>{ann});
  EXPECT_EQ(saved(chats), msgs);

  sent.clear();
  EXPECT_EQ(deliver(ann, ok), std::nullopt);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[3].direct);
  EXPECT_EQ(sent[3].text, "only ann");
  EXPECT_TRUE(chats->waiting().empty());
  // Nothing left: nothing sent.
  sent.clear();
  EXPECT_EQ(deliver(ann, ok), std::nullopt);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Delivery, FailedSendStopsAndKeepsTheRestPending) {
  int calls = 0;
  auto second_fails = [&](proto::Chat) -> core::Task<void> {
    // The first call succeeds, the second throws and there must be no third: the count stays at 2
    // and later messages cannot overtake the failed one.
    if (++calls == 2) throw core::Error("unexpected response: Error { message: \"no\" }");
    co_return;
  };
  EXPECT_EQ(deliver(bob, second_fails), "unexpected response: Error { message: \"no\" }");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pending_of(0), std::vector<std::string>{ann});
  EXPECT_EQ(pending_of(1), (std::vector<std::string>{ann, bob}));
  EXPECT_EQ(pending_of(2), (std::vector<std::string>{ann, bob}));
  // The acknowledgement received before the failure reaches the disk too, so a restart would not
  // send the first message to bob again.
  EXPECT_EQ(saved(chats)[0].pending, std::vector<std::string>{ann});

  // The member left the delivery set: the next delivery resumes with the second message.
  std::vector<std::string> texts;
  auto ok = [&](proto::Chat c) -> core::Task<void> {
    texts.push_back(c.text);
    co_return;
  };
  EXPECT_EQ(deliver(bob, ok), std::nullopt);
  EXPECT_EQ(texts, (std::vector<std::string>{"two", "three"}));
}

TEST_F(Delivery, BlockedSendHoldsNoLockAndASecondDeliveryReturnsAtOnce) {
  auto gate = std::make_shared<core::Notify>(ex);
  std::promise<void> started;
  // Atomic because the sends run on the runtime's threads while the test reads the count from its
  // own.
  std::atomic<int> sends{0};
  auto blocked = [&, gate](proto::Chat) -> core::Task<void> {
    // Only the first send stops at the gate. The promise may be set only once, so later sends must
    // skip this branch.
    if (sends++ == 0) {
      started.set_value();
      co_await gate->notified();
    }
  };
  auto first = std::async(std::launch::async, [&] { return deliver(bob, blocked); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  // The store stays usable while a send waits for the network.
  auto others = std::async(std::launch::async, [&] {
    chats->receive(ann, proto::Chat{99, "fam", false, "meanwhile", 1});
    chats->write("fam", members, self, bob, "queued while sending");
    chats->read("fam");
    return chats->unread() + chats->waiting().size() + chats->list(0)->msgs.size();
  });
  ASSERT_EQ(others.wait_for(10s), std::future_status::ready) << "a mutex is held across a send";
  // Nothing is unread, since `read` covered the received message; ann and bob are waiting; and the
  // four messages from the set-up plus these two make six.
  EXPECT_EQ(others.get(), 0u + 2u + 6u);

  // Another delivery to the same member sends nothing and succeeds at once.
  int second_sends = 0;
  auto counting = [&](proto::Chat) -> core::Task<void> {
    ++second_sends;
    co_return;
  };
  EXPECT_EQ(deliver(bob, counting), std::nullopt);
  EXPECT_EQ(second_sends, 0);
  // Another member is not held back by bob's delivery.
  EXPECT_EQ(deliver(ann, counting), std::nullopt);
  // Ann gets her three group messages and the direct one. The message just queued is for bob
  // alone, so it does not add to the count.
  EXPECT_EQ(second_sends, 4);

  gate->notify_one();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::nullopt);
  // The message written during the delivery was copied after it started: it stays pending.
  EXPECT_EQ(sends.load(), 3);
  // Three sends emptied bob's share of the original messages, so his name remains only because of
  // the queued one.
  EXPECT_EQ(chats->waiting(), std::unordered_set<std::string>{bob});
  EXPECT_EQ(chats->list(0)->msgs.back().text, "queued while sending");
}

}  // namespace
}  // namespace lumora::chat

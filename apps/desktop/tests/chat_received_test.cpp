// A chat message received from a member: stored once, announced once with the sender's
// name unless the window has the focus.
#include <gtest/gtest.h>

#include "app.hpp"
#include "chat_received.hpp"
#include "desktop_testing.hpp"
#include "i18n.hpp"
#include "registry.hpp"

namespace lumora::chat {
namespace {

using testing::TempDir;

// The node id under which the fixture registers Paul; a message from another id finds no name.
const std::string paul(64, 'a');

struct Fixture {
  Fixture() {
    registry::Home::open(dir.path()).update([](registry::Registry& r) {
      registry::Family f;
      f.name = "Famille";
      f.code = "FAM1";
      registry::Member m;
      m.name = "Paul";
      m.node = paul;
      f.members.push_back(m);
      r.families.push_back(f);
    });
  }
  // The answer the sender gets: true once the message is in the file.
  bool receive(const std::string& from, const proto::Chat& c, bool focused = false) {
    return core::block_on(rt.executor(),
                          received(
                              chats, dir.path(), [focused] { return focused; },
                              [this](std::string t) { notes.push_back(t); }, from, c),
                          std::chrono::seconds(60));
  }
  ~Fixture() { core::block_on(rt.executor(), chats->flush(), std::chrono::seconds(60)); }
  core::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<Chats> chats = Chats::create(dir.path() / "messages.json");
  std::vector<std::string> notes;
};

// A group message to the fixture's family, whose code is also FAM1. The time is fixed; tests vary
// the id and the text.
proto::Chat message(std::uint64_t id, std::string text) {
  return proto::Chat{
      .id = id, .group = "FAM1", .direct = false, .text = std::move(text), .at = 1'700'000'000};
}

TEST(ChatReceived, DuplicateIsStoredAndNotifiedOnce) {
  i18n::set("en");
  Fixture f;
  f.receive(paul, message(1, "hello"));
  // Same sender, same id, same text: the second delivery has to change neither the notes nor the
  // list.
  f.receive(paul, message(1, "hello"));
  EXPECT_EQ(f.notes, (std::vector<std::string>{"Paul: hello"}));
  auto list = f.chats->list(0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->msgs.size(), 1u);
  // And it reached the file.
  EXPECT_EQ(Chats::create(f.dir.path() / "messages.json")->unread(), 1u);
}

// The cases share one fixture, so the stored messages add up across them while the notes are
// looked at case by case.
TEST(ChatReceived, FocusAndSenderName) {
  Fixture f;
  struct Case {
    const char* label;
    const char* lang;
    std::string from;
    bool focused;
    std::vector<std::string> notes;
  };
  // A well-formed id of the same length as Paul's, but absent from the registry.
  const std::string stranger(64, 'b');
  const Case cases[] = {
      {"the window has the focus: stored, not announced", "en", paul, true, {}},
      {"without the focus: name and text", "en", paul, false, {"Paul: text 2"}},
      {"a sender the registry does not list: the separator first",
       "en",
       stranger,
       false,
       {": text 3"}},
      {"French separator", "fr", stranger, false, {" : text 4"}},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    i18n::set(c.lang);
    f.notes.clear();
    // A new id for each case, or the message would pass for a duplicate. The ids also number the
    // texts: the third case expects "text 3".
    ++id;
    f.receive(c.from, message(id, "text " + std::to_string(id)), c.focused);
    EXPECT_EQ(f.notes, c.notes);
  }
  // All four count as unread, including the one that arrived with the focus: focus silences the
  // announcement, not the storing.
  EXPECT_EQ(f.chats->unread(), 4u);
  // The language is a global setting, so it is put back for the tests that follow.
  i18n::set("en");
}

// The sender forgets a message once it is answered: the answer waits for the file, and a
// write that failed is no answer, so the sender sends it again.
TEST(ChatReceived, TheSenderIsAnsweredOnlyOnceTheMessageIsOnDisk) {
  i18n::set("en");
  Fixture f;
  auto file = f.dir.path() / "messages.json";
  ASSERT_TRUE(f.receive(paul, message(1, "first")));
  EXPECT_EQ(chat::parse(testing::read_text(file)).size(), 1u) << "answered before written";

  // A folder where the temporary file goes makes the write fail.
  std::filesystem::create_directory(f.dir.path() / "messages.json.tmp");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(f.receive(paul, message(2, "second"))) << "acknowledged but not written";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.notes.size(), 2u) << "the user still sees it";

  // The sender's retry is a duplicate here, but the store tries the disk again.
  std::filesystem::remove(f.dir.path() / "messages.json.tmp");
  EXPECT_TRUE(f.receive(paul, message(2, "second")));
  EXPECT_EQ(chat::parse(testing::read_text(file)).size(), 2u);
  EXPECT_EQ(f.notes.size(), 2u) << "a retry is not announced again";
}

TEST(ChatReceived, UnreadableRegistryGivesAnEmptyName) {
  i18n::set("en");
  Fixture f;
  // Overwrites the registry the fixture wrote, so even Paul's name cannot be found; the message
  // must still be announced, with the separator first.
  testing::write_text(f.dir.path() / "registry.json", "{ not json");
  f.receive(paul, message(9, "hi"));
  EXPECT_EQ(f.notes, (std::vector<std::string>{": hi"}));
}

}  // namespace
}  // namespace lumora::chat

namespace lumora::desktop {
namespace {

// Whether a message is announced follows the main window's focus as its events tell; a
// window closed to the tray is hidden and so no longer has the focus.
TEST(ChatReceived, FocusFollowsTheWindowEvents) {
  using Kind = shell::WindowEvent::Kind;
  struct Case {
    const char* label;
    std::vector<Kind> events;
    bool focused;
  };
  const Case cases[] = {
      {"no event yet", {}, false},
      {"focused", {Kind::focused}, true},
      {"focused, then left", {Kind::focused, Kind::unfocused}, false},
      {"focused, then closed to the tray", {Kind::focused, Kind::close_requested}, false},
      {"closed to the tray, then shown and focused again",
       {Kind::focused, Kind::close_requested, Kind::focused},
       true},
      {"focused, then destroyed", {Kind::focused, Kind::destroyed}, false},
  };
  // App needs an executor, but this context is never run, so work posted to it would not start.
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    // A new App for each case, so no focus is carried over; the first case checks the starting
    // value.
    App app(dir.path(), activity::Activity::create(), io.get_executor());
    for (auto kind : c.events) {
      shell::WindowEvent e{kind};
      track_focus(app, e);
    }
    // Checked once, after the whole sequence: the last event decides.
    EXPECT_EQ(app.main_focused.load(), c.focused);
  }
}

}  // namespace
}  // namespace lumora::desktop

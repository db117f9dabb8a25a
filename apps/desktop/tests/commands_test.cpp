// The page's commands on real data folders: the command table and its argument reading,
// the snapshot's golden JSON, the registry commands, the family views and browse commands,
// the group helpers and the chat commands' store side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app.hpp"
#include "browse.hpp"
#include "chat_commands.hpp"
#include "commands.hpp"
#include "core/text.hpp"
#include "desktop_testing.hpp"
#include "family_directory.hpp"
#include "fixtures.hpp"
#include "group_commands.hpp"
#include "i18n.hpp"
#include "invite.hpp"
#include "snapshot.hpp"

namespace lumora::desktop {
namespace {

namespace json = core::json;
using testing::TempDir;

// GoldenJson searches the snapshot for 64 times 'f', the invitations' hash, so no node id here may
// be made of that letter.
const std::string ana(64, 'a');
const std::string bo(64, 'b');

// Only the first of the six bytes varies, so equal seeds give equal ids across the helpers and
// different seeds give different ones. Seed 7 is Ana's cached share in several tests; seed 9 names
// a share that no registry here holds.
std::string share_id(std::uint8_t seed) {
  return core::base58(std::vector<std::uint8_t>{seed, 2, 3, 4, 5, 6});
}

// A data folder with a fixed node key, so that this computer's node id is the same in
// every run, and the program's state on it.
struct Folder : ::testing::Test {
  TempDir dir;
  // No test here runs this context. It only supplies an executor, so what the tests see comes from
  // their direct calls and not from work posted to it.
  asio::io_context io;
  std::shared_ptr<App> app;

  // The key is written before any test body runs, so me() gives the same id whether it is called
  // before or after open().
  void SetUp() override {
    std::string seed;
    for (int i = 1; i <= 32; ++i) seed.push_back(static_cast<char>(i));
    testing::write_text(dir.path() / "host.key", seed);
    ::chmod((dir.path() / "host.key").c_str(), 0600);
    i18n::set("en");
  }
  // Kept out of SetUp so that a test can first write the registry, the stored credentials or the
  // messages. Calling it again replaces `app` and its family, with whatever was put in their
  // caches, online states and queue.
  void open() {
    app = std::make_shared<App>(dir.path(), activity::Activity::create(), io.get_executor());
    app->family = family::Family::create(io.get_executor(), dir.path());
  }
  registry::Home home() const { return registry::Home::open(dir.path()); }
  std::string me() const { return family::machine_id(dir.path()); }
  // The raw bytes of the file, for tests that a refused command did not even rewrite it in another
  // form.
  std::string text() const { return testing::read_text(dir.path() / "registry.json"); }
  std::string error_of(const std::function<void()>& fn) { return lumora::testing::error_chain(fn); }
};

// ---- the command table ---------------------------------------------------------------

TEST(Dispatch, EveryNameMatchesWholeAndByteForByte) {
  auto d = program_commands();
  // Each name of the table that is not in this set is expected to be synchronous, so a new
  // asynchronous command must be added here as well.
  const std::set<std::string_view> async = {
      "set_instance",     "update_now",         "family_join",   "family_create",
      "family_invite",    "family_leave",       "family_remove", "family_cancel_invite",
      "family_add_zadud", "family_set_visible", "chat_send"};
  // The equal count complements the loop below: the loop finds each listed name, and the count
  // shows that nothing else was registered.
  EXPECT_EQ(d.size(), command_names.size());
  for (auto name : command_names) {
    SCOPED_TRACE(std::string(name));
    const auto* entry = d.find(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::holds_alternative<shell::AsyncCommand>(*entry), async.contains(name))
        << "network work must never run on the shell's thread";
    std::string capital(name);
    // Holds only while command names start with a lower-case ASCII letter: 's' - 'a' + 'A' is 'S',
    // so "snapshot" becomes "Snapshot".
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    // For "snapshot" these are "snapshots", "napshot", "Snapshot", "snapsho" and " snapshot",
    // which a lookup by prefix or without regard to case would find. Two real commands that differ
    // only by a final "s" would fail here too.
    for (const auto& near :
         {std::string(name) + "s", std::string(name.substr(1)), capital,
          std::string(name.substr(0, name.size() - 1)), " " + std::string(name)}) {
      SCOPED_TRACE("a name one byte off is another command: " + near);
      EXPECT_EQ(d.find(near), nullptr);
    }
  }
  EXPECT_THROW(d.sync("snapshot", {}), std::logic_error) << "a name is registered once";
  EXPECT_THROW(d.sync("no_such", {}), std::logic_error) << "only the table's names exist";
  EXPECT_NE(d.find("family_download"), nullptr) << "the download queue registers its names";
}

TEST(Dispatch, ArgumentsByType) {
  struct Case {
    const char* label;
    const char* args;
    std::function<void(const Args&)> read;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"a missing string", R"({})", [](const Args& a) { a.text("lang"); }, "missing field `lang`"},
      {"a required string that is null", R"({"lang":null})", [](const Args& a) { a.text("lang"); },
       "invalid type for `lang`: expected a string, found null"},
      {"a number for a string", R"({"lang":5})", [](const Args& a) { a.text("lang"); },
       "invalid type for `lang`: expected a string, found a number"},
      {"a string for a bool", R"({"enabled":"true"})", [](const Args& a) { a.boolean("enabled"); },
       "invalid type for `enabled`: expected a boolean, found a string"},
      {"a negative number", R"({"rev":-1})", [](const Args& a) { a.u64("rev"); },
       "invalid value for `rev`: expected an unsigned 64-bit integer, found -1"},
      {"a fractional number", R"({"rev":1.5})", [](const Args& a) { a.u64("rev"); },
       "invalid value for `rev`: expected an unsigned 64-bit integer, found 1.5"},
      {"an integral float is still fractional JSON", R"({"id":2.0})",
       [](const Args& a) { a.u64("id"); },
       "invalid value for `id`: expected an unsigned 64-bit integer, found 2.0"},
      {"2^64 - 1 is the largest unsigned", R"({"rev":18446744073709551615})",
       [](const Args& a) { EXPECT_EQ(a.u64("rev"), UINT64_MAX); }, ""},
      {"an absent optional is none", R"({})",
       [](const Args& a) { EXPECT_EQ(a.opt_text("to"), std::nullopt); }, ""},
      {"a null optional is none", R"({"hours":null})",
       [](const Args& a) { EXPECT_EQ(a.opt_u64("hours"), std::nullopt); }, ""},
      {"an optional of the wrong type is refused", R"({"to":false})",
       [](const Args& a) { a.opt_text("to"); },
       "invalid type for `to`: expected a string, found a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = json::parse(c.args);
    // `read` is called inside error_chain, which turns a thrown error into text. A value that is
    // accepted but wrong is reported by the EXPECT inside `read`, since that does not throw.
    auto got = lumora::testing::error_chain([&] { c.read(Args(v)); });
    EXPECT_EQ(got, c.error.empty() ? "no error" : c.error);
  }
}

// ---- snapshot ------------------------------------------------------------------------

registry::Invite invitation(std::string id, std::string share, std::string name,
                            std::optional<std::uint64_t> expires, bool download) {
  registry::Invite i;
  i.id = std::move(id);
  i.zadud = std::move(share);
  i.name = std::move(name);
  // A recognisable run that every invitation carries, so that GoldenJson can show by one text
  // search that the hash stays out of the snapshot.
  i.secret_hash = std::string(64, 'f');
  i.download = download;
  i.expires_at = expires;
  i.created_at = 1'700'000'000;
  return i;
}

struct Snapshot : Folder {
  std::uint64_t later = 0;

  // Three shares (every group, none, one group), four invitations (expired, no expiry,
  // in an hour, of another share), two groups, one member share cached, one download.
  void fill() {
    // Taken from the real clock, because the snapshot counts the seconds left from the present
    // time; the test therefore accepts a small range before it pins the value.
    later = registry::now() + 3600;
    registry::Registry r;
    r.relays = {"https://relay.example.org"};
    r.webapp = "https://relay.example.org";
    // The family flag with an empty group list means every group: share 1 comes out with both
    // codes in the expected JSON, while share 2, without the flag, comes out with none.
    auto add = [&](std::uint8_t seed, std::string name, std::string path, bool fam,
                   std::vector<std::string> groups) {
      registry::Zadud z;
      z.id = share_id(seed);
      z.name = std::move(name);
      z.path = std::move(path);
      z.created_at = 1'700'000'000;
      z.family = fam;
      z.groups = std::move(groups);
      r.shares.push_back(std::move(z));
    };
    add(1, "Photos", "/home/ana/Photos", true, {});
    add(2, "Café", "/home/ana/Café", false, {});
    add(3, "Films", "/home/ana/Films", true, {"FAMB-12345"});
    // The expiry 1 is one second after the epoch, long past, and must show as 0 seconds left. The
    // last invitation points at share 9, which is not in the registry, and so must appear under no
    // share.
    r.invites = {invitation("inv-expired", share_id(1), "Old link", 1, false),
                 invitation("inv-forever", share_id(1), "Forever", std::nullopt, true),
                 invitation("inv-hour", share_id(3), "Hour", later, false),
                 invitation("inv-other", share_id(9), "Orphan", std::nullopt, false)};
    // The members are filled by position, so the order of the fields matters. Paul's record names
    // share 1, yet the expected view gives him no shares: what is shown under a member comes from
    // the cached file lists, and only Ana has one.
    r.families = {
        registry::Family{"Martin",
                         "FAMA-12345",
                         true,
                         {registry::Member{"Paul", me(), {}, {share_id(1)}, 1'700'000'100, true},
                          registry::Member{"Ana", ana, {}, {share_id(7)}, 0, false}}},
        registry::Family{"Amis", "FAMB-12345", false, {}}};
    home().save(r);
    // Only the first group has a stored credential and a pending invitation, so the second must
    // show an empty invitation list. GoldenJson also checks that this credential's text does not
    // reach the page.
    family::Family::save_stored(
        dir.path(),
        {{"secret-key-A", "FAMA-12345", {{"Bo", 1'800'000'000, "bo@example.org", {}}}}});
    testing::write_text(
        dir.path() / "messages.json",
        R"([{"id":5,"from":")" + ana +
            R"(","group":"FAMA-12345","with":"","text":"Salut","at":1700000200,"read":false}])");
    open();
    {
      std::lock_guard lock(app->family->online.mu);
      app->family->online.value[ana] = true;
    }
    family::Cached c;
    c.name = "Vacances";
    c.at = 1'700'000'300;
    c.index.complete = false;
    app->family->caches.value[{ana, share_id(7)}] = c;
    // The fields left alone here keep their defaults, which the expected JSON spells out: state
    // "waiting", 0 bytes done, an empty error and not changed.
    family::Item item;
    item.id = 1;
    item.node = ana;
    item.member = "Ana";
    item.zadud = share_id(7);
    item.path = "plage.jpg";
    item.size = 2048;
    item.mtime_ns = 1'700'000'000'000'000'000;
    item.dest = "/home/paul/Downloads/Lumora Zadud/Ana/Vacances/plage.jpg";
    app->family->queue.value.push_back(item);
    app->status = status::Online{"0a1b2c3d4e"};
    app->update = "1.2.0";
    activity::Peer p;
    p.invite = "Forever";
    p.zadud = "Photos";
    guard = app->activity->add(p);
    // Set directly and independently of the list below: the totals 3 and 4096 must be passed on as
    // they are, not worked out from the single recent file of 1024 bytes.
    app->activity->files = 3;
    app->activity->bytes = 4096;
    app->activity->set_recent(
        {activity::Sent{"Forever", "Photos", "a.jpg", 1024, 1'700'000'400, false}});
  }
  // A member of the fixture, so that it lives on after fill() returns. Members of the derived
  // class are destroyed before those of the base, so it goes before `app`.
  activity::PeerGuard guard;
};

TEST_F(Snapshot, GoldenJson) {
  fill();
  auto s = snapshot(*app, [] { return true; });
  // What varies between runs is pinned here: the peer's arrival and the hour left.
  ASSERT_EQ(s["peers"].size(), 1u);
  // The range is checked first and the value replaced afterwards, so the real time is still tested
  // although the comparison below needs a constant.
  EXPECT_LE(s["peers"][0]["since"].get<std::uint64_t>(), registry::now());
  s["peers"][0]["since"] = 1'700'000'500;
  // A reference into `s`, so the assignment further down changes the snapshot itself. Share 3 is
  // at index 2 and its only invitation is the one that ends at `later`; two seconds are allowed
  // between fill() and the snapshot.
  auto& hour = s["shares"][2]["invites"][0]["expires_in"];
  EXPECT_GE(hour.get<std::uint64_t>(), 3598u);
  EXPECT_LE(hour.get<std::uint64_t>(), 3600u);
  hour = 3600;

  // "ME", "ANA" and "S1" to "S7" stand for ids that are computed at run time and put in below. The
  // version is written out, so raising the program's version means changing it here too.
  auto expected = R"({
  "host": {"state": "online", "detail": "0a1b2c3d4e"},
  "instance": "https://relay.example.org",
  "autostart": true,
  "files": 3,
  "bytes": 4096,
  "peers": [{"id": 0, "invite": "Forever", "zadud": "Photos", "since": 1700000500, "sent": 0,
             "reading": [], "left": 0, "family": false}],
  "recent": [{"invite": "Forever", "zadud": "Photos", "path": "a.jpg", "size": 1024,
              "at": 1700000400, "family": false}],
  "shares": [
    {"id": "S1", "name": "Photos", "path": "/home/ana/Photos", "family": true,
     "groups": ["FAMA-12345", "FAMB-12345"],
     "invites": [{"id": "inv-expired", "name": "Old link", "download": false, "expires_in": 0},
                 {"id": "inv-forever", "name": "Forever", "download": true, "expires_in": null}]},
    {"id": "S2", "name": "Café", "path": "/home/ana/Café", "family": false, "groups": [],
     "invites": []},
    {"id": "S3", "name": "Films", "path": "/home/ana/Films", "family": true,
     "groups": ["FAMB-12345"],
     "invites": [{"id": "inv-hour", "name": "Hour", "download": false, "expires_in": 3600}]}],
  "family": {
    "groups": [
      {"name": "Martin", "code": "FAMA-12345", "organizer": true,
       "members": [
         {"name": "Paul", "node": "ME", "me": true, "organizer": true, "online": null,
          "seen": 1700000100, "shares": []},
         {"name": "Ana", "node": "ANA", "me": false, "organizer": false, "online": true,
          "seen": 0,
          "shares": [{"id": "S7", "name": "Vacances", "at": 1700000300, "complete": false}]}],
       "invites": [{"name": "Bo", "expires": 1800000000, "email": "bo@example.org",
                    "mailed": null}]},
      {"name": "Amis", "code": "FAMB-12345", "organizer": false, "members": [], "invites": []}],
    "downloads": [
      {"id": 1, "node": "ANA", "member": "Ana", "zadud": "S7", "path": "plage.jpg", "size": 2048,
       "mtime_ns": 1700000000000000000,
       "dest": "/home/paul/Downloads/Lumora Zadud/Ana/Vacances/plage.jpg", "state": "waiting",
       "done": 0, "error": "", "changed": false}]},
  "unread": 1,
  "version": "1.1.13",
  "update": "1.2.0"
})";
  std::string want = expected;
  // Replaces whole quoted strings only: the quotes in the search keep "S1" from matching inside a
  // longer word, and `at + 1` leaves the opening quote in place. The search resumes at the end of
  // the inserted id, so it advances even if that id contained the placeholder.
  auto put = [&](const std::string& from, const std::string& to) {
    for (auto at = want.find("\"" + from + "\""); at != std::string::npos;
         at = want.find("\"" + from + "\"", at + to.size())) {
      want.replace(at + 1, from.size(), to);
    }
  };
  put("ME", me());
  put("ANA", ana);
  for (std::uint8_t i : {1, 2, 3, 7}) put("S" + std::to_string(i), share_id(i));
  // Comparing the printed text makes the order of the keys count as well as their values, and the
  // indentation makes a difference readable line by line.
  EXPECT_EQ(json::dump(s, 2), json::dump(json::parse_ordered(want), 2));

  const auto text = json::dump(s);
  EXPECT_EQ(text.find(std::string(64, 'f')), std::string::npos) << "no invitation secret";
  EXPECT_EQ(text.find("secret-key-A"), std::string::npos) << "no directory credential";
  testing::write_fixture("snapshot.family", s);
}

// registry.json cannot hold such a path, but a share made in memory can: it is shown.
TEST(ZadudViews, PathThatIsNotUtf8IsShownWithReplacement) {
  registry::Registry r;
  registry::Zadud z;
  z.id = share_id(1);
  // The byte E9 opens a three-byte UTF-8 sequence, but the "/" after it cannot continue one. That
  // single byte becomes one U+FFFD and the rest of the path is kept.
  z.path = std::string("/home/ana/Caf\xe9/x");
  r.shares = {z};
  EXPECT_EQ(zadud_views(r, 0)[0]["path"], "/home/ana/Caf\ufffd/x");
}

TEST_F(Snapshot, FreshFolderAndFailures) {
  // Nothing has written registry.json at this point, so the empty lists below also show that a
  // missing registry is a normal start and not an error.
  open();
  auto s = snapshot(*app, []() -> bool { throw core::Error("no autostart folder"); });
  EXPECT_EQ(s["host"], json::Ordered::parse(R"({"state":"starting"})"));
  EXPECT_EQ(s["instance"], nullptr);
  EXPECT_EQ(s["autostart"], false) << "a failed query counts as off";
  EXPECT_EQ(s["update"], nullptr);
  EXPECT_TRUE(s["shares"].empty());
  EXPECT_EQ(s["family"], json::Ordered::parse(R"({"groups":[],"downloads":[]})"));
  testing::write_fixture("snapshot.empty", s);

  // One plain share with an invitation: the personal tab's main case.
  testing::TempDir folder;
  // Added after open(), without opening again: the next snapshot must read the registry from disk
  // and not from anything remembered.
  add_zadud(dir.path(), folder.path(), "Vacances");
  home().update([&](registry::Registry& r) {
    r.invites.push_back(
        invitation("5HueCGU8rMjx", r.shares[0].id, "Ana", registry::now() + 86'400, true));
  });
  auto shown = snapshot(*app, [] { return false; });
  EXPECT_GE(shown["shares"][0]["invites"][0]["expires_in"].get<std::uint64_t>(), 86'398u);
  // The seconds left, the temporary folder and the generated id differ from run to run; they are
  // pinned so that the written fixture stays the same.
  shown["shares"][0]["invites"][0]["expires_in"] = 86'400;
  shown["shares"][0]["path"] = "/home/paul/Vacances";
  shown["shares"][0]["id"] = share_id(4);
  testing::write_fixture("snapshot", shown);

  testing::write_text(dir.path() / "registry.json", "{\"shares\": [");
  // The expected text comes from loading the same broken file directly, so the test demands that
  // the snapshot neither hides nor rewords the error without fixing its wording here.
  auto expected = lumora::testing::error_chain([&] { home().load(); });
  EXPECT_NE(expected, "no error");
  EXPECT_EQ(error_of([&] { snapshot(*app, [] { return false; }); }), expected)
      << "an unreadable registry fails with the load error's chain";
}

// ---- registry commands ---------------------------------------------------------------

// The page's fixture of create_invite, through the command's own reading of its arguments.
TEST_F(Folder, CreateInviteAnswer) {
  TempDir folder;
  home().update([&](registry::Registry& r) {
    r.relays = {"https://zadud.example.org"};
    r.webapp = "https://zadud.example.org";
    r.add_zadud(folder.path(), "Vacances");
  });
  auto args = json::parse(R"({"zadud":"Vacances","name":"Ana","download":true,"hours":null})");
  auto out = create_invite(dir.path(), InviteArgs::from_json(args));
  EXPECT_EQ(out.name, "Ana");
  EXPECT_FALSE(home().load().invites.at(0).expires_at) << "hours null: no expiry";
  // The link carries a random secret: the fixture shows a fixed one.
  out.link = "https://zadud.example.org/#3mJr7AoUXx2Wqd4MBpTa6Vnf8KzCbhYR";
  // Both values are made from the link, so they are computed again after it is replaced; otherwise
  // the fixture would still carry the random secret and change on each run.
  std::tie(out.whatsapp, out.qr_svg) = zadud_link(out.link);
  testing::write_fixture("create_invite", out.to_json());
}

TEST_F(Folder, AddZadudNames) {
  TempDir folder;
  std::filesystem::create_directories(folder.path() / "Vacances");
  const auto path = folder.path() / "Vacances";
  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::string stored;
  };
  // Blanks decide only whether a name was given at all: "   \t " counts as none, but once there is
  // a letter the name is stored with its outer spaces.
  const Case cases[] = {
      {"no name: the folder's", std::nullopt, "Vacances"},
      {"only spaces: the folder's", std::string("   \t "), "Vacances"},
      {"a name is kept untrimmed", std::string("  Été 2024 "), "  Été 2024 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    add_zadud(dir.path(), path, c.name);
    EXPECT_EQ(home().load().shares.back().name, c.stored);
  }
  // Read after the additions that succeeded, so the comparison covers only the refused one.
  const auto before = text();
  EXPECT_NE(error_of([&] { add_zadud(dir.path(), folder.path() / "missing", std::nullopt); }),
            "no error");
  EXPECT_EQ(text(), before) << "a missing folder changes nothing";
}

TEST_F(Folder, RemoveAndRevoke) {
  TempDir folder;
  home().update([&](registry::Registry& r) {
    // The id is copied out of the new share, because the invitations must refer to it and it is
    // generated afresh in each run.
    auto id = r.add_zadud(folder.path(), "Photos").id;
    r.invites = {invitation("aaaa1111", id, "Ana", std::nullopt, false),
                 invitation("bbbb2222", id, "Ana", std::nullopt, false),
                 invitation("cccc3333", id, "Bo", std::nullopt, false)};
  });
  // One text serves all the refused cases, so a case that changed the file would make the later
  // ones fail too.
  const auto before = text();
  struct Case {
    const char* label;
    std::function<void()> run;
  };
  const Case refused[] = {
      {"a name two invitations share is ambiguous", [&] { revoke(dir.path(), "Ana"); }},
      {"an unknown invitation", [&] { revoke(dir.path(), "zzzz"); }},
      {"an unknown share", [&] { remove_zadud(dir.path(), "nope"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(error_of(c.run), "no error");
    EXPECT_EQ(text(), before) << "the file stays byte-identical";
  }
  // The order matters. Revoking by id leaves two invitations and a single "Ana", so the name that
  // was refused above now works and leaves one; removing the share then takes the last, Bo's.
  revoke(dir.path(), "aaaa1111");
  EXPECT_EQ(home().load().invites.size(), 2u);
  revoke(dir.path(), "Ana");
  EXPECT_EQ(home().load().invites.size(), 1u) << "the name is unique now";
  remove_zadud(dir.path(), "Photos");
  EXPECT_TRUE(home().load().shares.empty());
  EXPECT_TRUE(home().load().invites.empty()) << "a share's invitations leave with it";
}

// Two commands and the family loop change registry.json at once: none drops another's.
TEST_F(Folder, ConcurrentChangesAreAllKept) {
  TempDir folder;
  // The folders are made up front, so that the threads compete only for the registry file.
  for (int i = 0; i < 8; ++i)
    std::filesystem::create_directories(folder.path() / std::to_string(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; by reference,
    // several threads could add the same folder.
    threads.emplace_back([&, i] {
      add_zadud(dir.path(), folder.path() / std::to_string(i), "s" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  // Each thread adds one share. If two of them read the same state and saved in turn, the later
  // save would drop the earlier share and the count would fall below 8.
  EXPECT_EQ(home().load().shares.size(), 8u);
}

TEST(SetLang, TrayRebuiltOnlyOnAChange) {
  i18n::set("en");
  int rebuilt = 0;
  auto count = [&] { ++rebuilt; };
  set_lang("en", count);
  EXPECT_EQ(rebuilt, 0) << "the language in use leaves the tray alone";
  set_lang("fr", count);
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(i18n::t().lang_code, "fr");
  // An unlisted code falls back to English. The tray is still rebuilt, since the language in use
  // was French and does change; the count goes from 1 to 2.
  set_lang("de", count);
  EXPECT_EQ(i18n::t().lang_code, "en") << "another code selects English";
  EXPECT_EQ(rebuilt, 2);
  // The language is state of the whole process, so it is set back for the tests that run after
  // this one.
  i18n::set("en");
}

// ---- family views and browse ---------------------------------------------------------

proto::Entry entry(std::string name, bool dir, std::uint64_t size = 0, std::uint64_t mtime = 0) {
  // The inner braces hold the size in bytes and the modification time in nanoseconds; both are 0
  // where a test does not look at them.
  return proto::Entry{std::move(name), dir, {size, mtime}};
}

struct Browse : Folder {
  void cache(std::vector<proto::Entry> entries) {
    // Each call starts from a new `app`, so a reference to the earlier `*app->family` must not be
    // used after it.
    open();
    family::Cached c;
    c.name = "Photos";
    c.at = 1'700'000'000;
    c.index.entries = std::move(entries);
    c.index.complete = true;
    app->family->caches.value[{ana, share_id(7)}] = c;
  }
  std::vector<std::string> paths(const json::Ordered& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"].get<std::string>());
    return out;
  }
};

TEST_F(Browse, ListFolderByFolder) {
  // The index is flat and unsorted, with full paths separated by slashes, so both the grouping by
  // folder and the order must come from list().
  cache({entry("b.txt", false, 3, 1'999'999'999), entry("A", true), entry("a.txt", false),
         entry("Zoo.txt", false), entry("apple.txt", false), entry("photos", true),
         entry("photos/a.jpg", false), entry("photos/2024", true),
         entry("photos/2024/b.jpg", false), entry("Éclair.txt", false), entry("éa.txt", false)});
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> want;
  };
  // The lower-cased names compare by character code: "a.txt" precedes "apple.txt" because "."
  // sorts before "p", and both accented names follow "Zoo.txt" because "é" comes after "z".
  const Case cases[] = {
      {"the top folder: folders first, then by lower-cased name",
       "",
       {"A", "photos", "a.txt", "apple.txt", "b.txt", "Zoo.txt", "éa.txt", "Éclair.txt"}},
      {"a folder lists its own entries only", "photos", {"photos/2024", "photos/a.jpg"}},
      {"a trailing slash names no folder", "photos/", {}},
      {"a folder that does not exist is empty", "nowhere", {}},
  };
  auto& f = *app->family;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(paths(family::list(f, ana, share_id(7), c.path)), c.want);
  }
  auto top = family::list(f, ana, share_id(7), "");
  // Index 4 follows from the order checked above: A, photos, a.txt, apple.txt, b.txt. Its
  // 1,999,999,999 ns must become 1 second, where rounding to the nearest would give 2.
  auto b = top[4];
  EXPECT_EQ(json::dump(b), R"({"name":"b.txt","path":"b.txt","is_dir":false,"size":3,"mtime":1})")
      << "mtime in whole seconds, rounded down";
  testing::write_fixture("family_list", family::list(f, ana, share_id(7), "photos"));
  // The path stays whole as "photos/2024", while the name is only its last part.
  EXPECT_EQ(family::list(f, ana, share_id(7), "photos")[0]["name"], "2024");

  // The cache is keyed by node and share together: one pair has a known share under the wrong
  // node, the other a known node with the wrong share. Neither may be mistaken for an empty
  // folder.
  for (auto [node, share] : {std::pair{bo, share_id(7)}, std::pair{ana, share_id(8)}}) {
    EXPECT_EQ(error_of([&] { family::list(f, node, share, ""); }),
              "no file list received yet from this computer");
    EXPECT_EQ(error_of([&] { family::search(f, node, share, "x"); }),
              "no file list received yet from this computer");
  }
}

TEST_F(Browse, SearchOwnNamesInIndexOrder) {
  cache({entry("IMG_1.jpg", false), entry("jpg-folder", true), entry("jpg-folder/x.png", false),
         entry("trip/IMG_2.JPG", false), entry("ÉTÉ.txt", false)});
  auto& f = *app->family;
  struct Case {
    const char* label;
    std::string query;
    std::vector<std::string> want;
  };
  // The query is trimmed and lower-cased to "jpg". "jpg-folder/x.png" holds it only in the folder
  // part of its path and so is left out, while the folder itself matches.
  const Case cases[] = {
      {"blanks around, any case; a folder's file matches only by its own name",
       "  JPG ",
       {"IMG_1.jpg", "jpg-folder", "trip/IMG_2.JPG"}},
      {"a blank query lists every entry in index order",
       " ",
       {"IMG_1.jpg", "jpg-folder", "jpg-folder/x.png", "trip/IMG_2.JPG", "ÉTÉ.txt"}},
      {"lower-casing is Unicode's, not ASCII's", "été", {"ÉTÉ.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(paths(family::search(f, ana, share_id(7), c.query)), c.want);
  }
  testing::write_fixture("family_search", family::search(f, ana, share_id(7), "jpg"));

  std::vector<proto::Entry> many;
  // All 10,000 names match, so only the limit can shorten the answer.
  for (int i = 0; i < 10'000; ++i) many.push_back(entry("f" + std::to_string(i) + ".jpg", false));
  cache(many);
  // Goes through `app` again and not through `f`, because the second cache() replaced the family
  // that `f` referred to.
  auto found = family::search(*app->family, ana, share_id(7), "JPG");
  ASSERT_EQ(found.size(), 500u) << "at most 500 entries";
  // Sorting by name would put f10.jpg before f2.jpg and leave another entry at index 499, so this
  // also shows that the results are not sorted.
  EXPECT_EQ(found[499]["path"], "f499.jpg") << "the first 500 in index order";
}

TEST_F(Browse, ViewMarksOnlineSeenAndMe) {
  home().update([&](registry::Registry& r) {
    // Ana's record lists no shares, yet three are expected below, which shows that they come from
    // the cached lists alone. Her last-seen time of 0 must stay a number and not turn into null.
    r.families = {registry::Family{"G",
                                   "FAMA-12345",
                                   false,
                                   {registry::Member{"Paul", me(), {}, {}, 5, false},
                                    registry::Member{"Ana", ana, {}, {}, 0, false},
                                    registry::Member{"Bo", bo, {}, {}, 9, true}}}};
  });
  open();
  auto& f = *app->family;
  {
    // Paul gets no entry at all, so that all three answers occur: no entry gives null, a stored
    // false gives false and a stored true gives true.
    std::lock_guard lock(f.online.mu);
    f.online.value[ana] = false;
    f.online.value[bo] = true;
  }
  for (auto [name, at] : {std::pair{"zèbre", 1u}, std::pair{"Abc", 2u}, std::pair{"ab", 3u}}) {
    family::Cached c;
    c.name = name;
    c.at = at;
    // The time doubles as the seed of the share id, which gives the three cached lists different
    // keys; with equal keys each would overwrite the one before.
    f.caches.value[{ana, share_id(static_cast<std::uint8_t>(at))}] = c;
  }
  auto v = family::view(f, home().load());
  const auto& members = v["groups"][0]["members"];
  EXPECT_EQ(members[0]["me"], true);
  EXPECT_EQ(members[0]["online"], nullptr) << "no visit attempted yet";
  EXPECT_EQ(members[1]["online"], false) << "the last attempt failed";
  EXPECT_EQ(members[2]["online"], true);
  EXPECT_EQ(members[1]["seen"], 0) << "seen is always a number";
  std::vector<std::string> names;
  for (const auto& s : members[1]["shares"]) names.push_back(s["name"]);
  // Without lower-casing, "Abc" would come first, since capitals sort before small letters in
  // ASCII. Lower-cased, "ab" is a prefix of "abc" and precedes it.
  EXPECT_EQ(names, (std::vector<std::string>{"ab", "Abc", "zèbre"}))
      << "by lower-cased name, a prefix first";
  EXPECT_TRUE(v["groups"][0]["invites"].empty()) << "no credential, no pending invitations";

  // A folder under the key's name can neither be read as a key nor be overwritten by a new key
  // file. The view must still be built, only without marking anyone as this computer.
  std::filesystem::remove(dir.path() / "host.key");
  std::filesystem::create_directory(dir.path() / "host.key");
  auto blind = family::view(f, home().load());
  EXPECT_EQ(blind["groups"][0]["members"][0]["me"], false) << "without a node key nobody is me";
}

// ---- group helpers -------------------------------------------------------------------

TEST(ParseCodes, Table) {
  struct Case {
    const char* label;
    std::string input;
    std::optional<family::JoinCodes> want;
  };
  const family::JoinCodes codes{"ABCDE-fghij", "klmn-OPQR"};
  // Hyphens do not count towards the length: "ABC-DE" has only five letters and is refused, while
  // "klmn-OPQR" has eight and passes. In the pasted link the text is cut at the last "#"; cutting
  // at the first would leave "a#" in front of the code.
  const Case cases[] = {
      {"two codes and a blank, case kept", "ABCDE-fghij klmn-OPQR", codes},
      {"a comma", "ABCDE-fghij,klmn-OPQR", codes},
      {"a slash", "ABCDE-fghij/klmn-OPQR", codes},
      {"behind the last # of a pasted link", " https://x.test/j#a#ABCDE-fghij/klmn-OPQR \n", codes},
      {"a run of separators", "ABCDE-fghij , / klmn-OPQR", codes},
      {"a no-break space separates", "ABCDE-fghij\u00a0klmn-OPQR", codes},
      {"five letters or digits are too few", "ABC-DE klmn-OPQR", std::nullopt},
      {"an underscore", "ABCDE_fghij klmn-OPQR", std::nullopt},
      {"an accented letter", "ABCDÉ-fghij klmn-OPQR", std::nullopt},
      {"one piece", "ABCDE-fghij", std::nullopt},
      {"three pieces", "ABCDE-fghij klmn-OPQR qrstuv", std::nullopt},
      {"empty", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(family::parse_codes(c.input), c.want);
  }
}

TEST(SetVisible, Table) {
  // Builds a new registry for each case, because set_visible changes the one it is given and the
  // cases must not depend on their order.
  auto reg = [] {
    registry::Registry r;
    r.families = {registry::Family{"a", "A", false, {}}, registry::Family{"b", "B", false, {}}};
    for (std::uint8_t i = 1; i <= 3; ++i) {
      registry::Zadud z;
      z.id = share_id(i);
      r.shares.push_back(z);
    }
    r.shares[0].family = true;  // every group
    r.shares[1].family = true;
    r.shares[1].groups = {"B", "A"};
    return r;
  };
  struct Case {
    const char* label;
    std::string share;
    std::string code;
    bool visible;
    std::vector<std::vector<std::string>> groups;  // per share
    std::vector<bool> family;
  };
  // Share 1 starts with an empty list that stands for every group. A call with a known code writes
  // that list out as A and B, even when it names another share; the unknown code "Z" leaves it
  // empty. Showing B on share 2 turns {B, A} into {A, B}: the code is taken out and added at the
  // end.
  const Case cases[] = {
      {"an unknown code changes nothing",
       share_id(3),
       "Z",
       true,
       {{}, {"B", "A"}, {}},
       {true, true, false}},
      {"shown again: listed once, at the end",
       share_id(2),
       "B",
       true,
       {{"A", "B"}, {"A", "B"}, {}},
       {true, true, false}},
      {"hiding the last code ends the family flag",
       share_id(2),
       "A",
       false,
       {{"A", "B"}, {"B"}, {}},
       {true, true, false}},
      {"* hides from every share", "*", "A", false, {{"B"}, {"B"}, {}}, {true, true, false}},
      {"* shows on every share",
       "*",
       "B",
       true,
       {{"A", "B"}, {"A", "B"}, {"B"}},
       {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = reg();
    family::set_visible(r, c.share, c.code, c.visible);
    // All three shares are compared in each case, so a change to a share that was not named is
    // noticed as well.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.shares[i].groups, c.groups[i]) << i;
      EXPECT_EQ(r.shares[i].family, c.family[i]) << i;
    }
  }
  // Two calls empty the list of share 2, from {B, A} to {B} to nothing. The flag must then go off,
  // because an empty list with the flag on would mean every group and show the share to all of
  // them.
  auto r = reg();
  family::set_visible(r, share_id(2), "A", false);
  family::set_visible(r, share_id(2), "B", false);
  EXPECT_FALSE(r.shares[1].family);
  EXPECT_TRUE(r.shares[1].groups.empty());
}

// A share hidden while the family loop merges a directory answer stays hidden.
TEST_F(Folder, HidingRacesADirectoryMerge) {
  TempDir folder;
  std::string id;
  home().update([&](registry::Registry& r) {
    r.families = {registry::Family{"a", "A", false, {}}};
    id = r.add_zadud(folder.path(), "Photos").id;
    r.shares.back().family = true;
    r.shares.back().groups = {"A"};
  });
  open();
  // Stores the credential "k" for group A, the same pair that apply() is given below.
  family::Family::save_stored(dir.path(), {{"k", "A", {}}});
  family::Directory answer;
  answer.name = "a";
  answer.code = "A";
  answer.members = {registry::Member{"Ana", ana, {}, {}, 1, false}};
  // Shared between this thread and the merging one, hence atomic: `done` ends the loop, and
  // `merges` counts the merges that have finished.
  std::atomic<bool> done{false};
  std::atomic<int> merges{0};
  std::thread loop([&] {
    while (!done) {
      app->family->apply(answer, "k");
      ++merges;
    }
  });
  // Checked only after two merges that began after the change: a merge that read the file
  // before it and saved after it would have brought the share back.
  auto settled = [&] {
    // One merge may be under way when the count is read. With 5 finished, that one makes 6, so
    // reaching 7 means that at least one more began after the change and ended.
    const int now = merges;
    while (merges < now + 2) std::this_thread::yield();
  };
  for (int round = 0; round < 30; ++round) {
    family::set_visible(*app->family, id, "A", false);
    settled();
    // EXPECT and not ASSERT: an ASSERT that failed would return from the test while `loop` is
    // still joinable, and destroying such a thread ends the whole process.
    EXPECT_FALSE(home().load().shares.at(0).family) << "hidden, round " << round;
    family::set_visible(*app->family, id, "A", true);
    settled();
    EXPECT_TRUE(home().load().shares.at(0).family) << "shown, round " << round;
  }
  // Must come before the join, which would otherwise wait for a loop that never ends.
  done = true;
  loop.join();
}

// ---- chat ----------------------------------------------------------------------------

TEST_F(Folder, ChatWriteAndList) {
  home().update([&](registry::Registry& r) {
    // Paul, this computer, is in both groups and is alone in the second. That gives the cases
    // below a group with two recipients, one with none, and a member who can be reached through
    // one group only.
    r.families = {
        registry::Family{"G",
                         "FAMA-12345",
                         false,
                         {registry::Member{"Paul", me(), {}, {}, 1, false},
                          registry::Member{"Ana", ana, {}, {}, 1, false},
                          registry::Member{"Bo", bo, {}, {}, 1, false}}},
        registry::Family{
            "H", "FAMB-12345", false, {registry::Member{"Paul", me(), {}, {}, 1, false}}}};
  });
  open();
  auto& f = *app->family;
  struct Case {
    const char* label;
    std::string group;
    std::optional<std::string> to;
    std::string text;
    std::string error;
  };
  // The limit counts bytes and includes its end: 16,384 pass and 16,385 are refused. The accepted
  // case comes last and leaves one stored message, which the listing below counts.
  const Case cases[] = {
      {"only spaces", "FAMA-12345", std::nullopt, "   ", "empty or too long message"},
      {"16,385 bytes", "FAMA-12345", std::nullopt, std::string(16'385, 'x'),
       "empty or too long message"},
      {"to this computer", "FAMA-12345", me(), "hi", "nobody to send this message to"},
      {"to a member of another group", "FAMB-12345", ana, "hi", "nobody to send this message to"},
      {"a group nobody else is in", "FAMB-12345", std::nullopt, "hi",
       "nobody to send this message to"},
      {"a group code no family has", "NOPE-12345", std::nullopt, "hi",
       "nobody to send this message to"},
      {"16,384 bytes are accepted", "FAMA-12345", std::nullopt, std::string(16'384, 'y'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, so a refused message that had been stored all the same would show
    // as a higher revision.
    auto before = f.chats->revision();
    EXPECT_EQ(error_of([&] { chat_write(f, c.group, c.to, c.text); }),
              c.error.empty() ? "no error" : c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(f.chats->revision(), before) << "nothing stored";
    }
  }
  chat_write(f, "FAMA-12345", std::nullopt, "  Bonjour <b>tous</b>  ");
  chat_write(f, "FAMA-12345", ana, "Ana seule");
  auto listing = chat_list(*f.chats, 0);
  // Three messages: the 16,384-byte one from the table at index 0, then the group message and the
  // one to Ana alone.
  ASSERT_EQ(listing["msgs"].size(), 3u);
  const auto& group = listing["msgs"][1];
  EXPECT_EQ(group["text"], "Bonjour <b>tous</b>") << "trimmed, and kept as data";
  // A group message waits for each member except this computer, in registry order; a direct
  // message waits for its one recipient.
  EXPECT_EQ(group["pending"], json::Ordered::parse("[\"" + ana + "\",\"" + bo + "\"]"));
  EXPECT_EQ(listing["msgs"][2]["with"], ana);
  EXPECT_EQ(listing["msgs"][2]["pending"], json::Ordered::parse("[\"" + ana + "\"]"));
  const auto rev = listing["rev"].get<std::uint64_t>();
  // The caller passes the revision it last saw. 0 brings the whole list, the current one brings
  // null, so a page that polls gets the messages only after a change.
  EXPECT_EQ(chat_list(*f.chats, rev), nullptr) << "nothing changed: null";

  // Pin what varies for the page's fixture: ids and times of writing.
  auto shown = chat_list(*f.chats, 0);
  // Drops the 16,384-byte message, which would only swell the fixture.
  shown["msgs"].erase(0);
  std::uint64_t n = 0;
  for (auto& m : shown["msgs"]) {
    // `n` goes up here and is used again on the next line, so the first message gets an id and a
    // time that both end in 1, and the second ones that end in 2.
    m["id"] = 1'700'000'000'000'000 + ++n;
    m["at"] = 1'700'000'000 + n;
  }
  shown["rev"] = 7;
  testing::write_fixture("chat_list", shown);

  // Reading marks a conversation; one without unread messages is not saved again.
  f.chats->receive(ana, proto::Chat{9, "FAMA-12345", true, "pour toi", 1});
  // The message came as a direct one, so its conversation goes by the sender's node id, which is
  // what read() is given next.
  EXPECT_EQ(f.chats->unread(), 1u);
  f.chats->read(ana);
  EXPECT_EQ(f.chats->unread(), 0u);
  // Taken after the first read, which changed the message; the second read finds nothing unread
  // and must leave the revision alone.
  const auto saved = f.chats->revision();
  f.chats->read(ana);
  EXPECT_EQ(f.chats->revision(), saved) << "nothing unread: not saved";
}

}  // namespace
}  // namespace lumora::desktop

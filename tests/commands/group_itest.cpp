// The family group commands against the lumora-directory program on 127.0.0.1, with one
// data folder per computer, as users run them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/error.hpp"
#include "desktop_testing.hpp"
#include "directory_program.hpp"
#include "family_directory.hpp"
#include "fixtures.hpp"
#include "group_commands.hpp"
#include "http/testing.hpp"
#include "i18n.hpp"
#include "invite.hpp"

namespace lumora::family {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using lumora::testing::error_chain;
using lumora::testing::Program;
using lumora::testing::TempDir;

// Each test gets a directory program, certificate and database of its own, and each computer is a
// folder under `root`. Members are destroyed in reverse order, so `program` goes before the `root`
// folder that holds its database and key.
struct Groups : ::testing::Test {
  TempDir root;
  http::testing::Certificate cert = http::testing::self_signed();
  std::unique_ptr<Program> program;
  std::string url;
  asio::io_context io;

  void SetUp() override {
    i18n::set("en");
    // The unnamed streams close at the end of their statements, so both PEM files are complete on
    // disk before the program below starts and reads them.
    std::ofstream(root / "cert.pem") << cert.cert_pem;
    std::ofstream(root / "key.pem") << cert.key_pem;
    // Port 0 lets the system pick a free port, which is why the address is read back from the
    // program afterwards. The link base given here returns at the front of the invitation links
    // the tests compare.
    program = std::make_unique<Program>(std::vector<std::string>{
        LUMORA_DIRECTORY_PROGRAM, "--listen", "127.0.0.1:0", "--cert", (root / "cert.pem").string(),
        "--key", (root / "key.pem").string(), "--db", (root / "directory.db").string(),
        "--link-base", "https://example.test/join"});
    url = program->url();
    // `rfind` with position 0 can match at the start alone, so this is a prefix test. A failed
    // ASSERT in SetUp also keeps the test body from running.
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  }
  // The certificate is self-signed, so the client has to be given it in `extra_pem` to accept the
  // connection. The same name gives the same folder, so a test needs a different name for each
  // computer.
  std::shared_ptr<Family> computer(const std::string& name) {
    Service s;
    s.url = url;
    s.extra_pem = {cert.cert_pem};
    sfs::create_directories(root / name);
    return Family::create(io.get_executor(), root / name, s);
  }
  // Opens the home and loads it anew on each call, so the tests compare what a command has stored.
  // A result kept in a variable is a snapshot that later commands do not change.
  registry::Registry registry_of(const Family& f) { return registry::Home::open(f.dir).load(); }
  // Joins the members of all groups into one list in registry order; someone in two groups appears
  // twice.
  std::vector<std::string> members(const Family& f) {
    std::vector<std::string> out;
    for (const auto& fam : registry_of(f).families) {
      for (const auto& m : fam.members) out.push_back(m.name);
    }
    return out;
  }
  // Takes the wake-up the command asked for.
  bool woke(Family& f) { return f.forced.exchange(false); }
};

TEST_F(Groups, CreateInviteJoinCancelRemove) {
  auto paul = computer("paul");
  auto ana = computer("ana");
  create(*paul, "Martin", "Paul");
  EXPECT_TRUE(woke(*paul)) << "a created group is asked for at once";
  auto reg = registry_of(*paul);
  ASSERT_EQ(reg.families.size(), 1u);
  EXPECT_EQ(reg.families[0].name, "Martin");
  EXPECT_TRUE(reg.families[0].organizer);
  const auto code = reg.families[0].code;

  struct Case {
    const char* label;
    std::optional<std::string> email;
    std::optional<std::string> answered;
  };
  const Case emails[] = {{"no e-mail", std::nullopt, std::nullopt},
                         {"blanks only are no e-mail", std::string("   "), std::nullopt}};
  for (const auto& c : emails) {
    SCOPED_TRACE(c.label);
    // The answer has the name without its outer blanks, although the request carries it as typed,
    // as BodiesAndAnswers shows.
    auto inv = invite(*paul, code, "  Bo  ", c.email);
    EXPECT_EQ(inv.name, "Bo");
    EXPECT_EQ(inv.email, c.answered);
    EXPECT_EQ(inv.family, code);
    EXPECT_EQ(inv.link, "https://example.test/join#" + code + "/" + inv.invite);
    EXPECT_EQ(inv.whatsapp, desktop::whatsapp_link(inv.link));
    EXPECT_NE(inv.qr_svg.find("<svg"), std::string::npos);
    // `woke` clears the flag as it reads it, so the second pass succeeds only if its own
    // invitation set the flag again.
    EXPECT_TRUE(woke(*paul));
  }

  // The page's fixture, with the codes that vary pinned.
  NewFamilyInvite shown = invite(*paul, code, "Ana", std::nullopt);
  shown.family = "MARTN-7K2QX";
  shown.invite = "ANA4-9PQR";
  shown.link = "https://example.test/join#MARTN-7K2QX/ANA4-9PQR";
  // Has to come after the new link is set: both values are made from it, and the old ones would
  // still carry the code that varies.
  std::tie(shown.whatsapp, shown.qr_svg) = desktop::zadud_link(shown.link);
  lumora::testing::write_fixture("family_invite", shown.to_json());

  auto codes = invite(*paul, code, "Ana", std::nullopt);
  EXPECT_EQ(error_chain([&] { join(*ana, "only-one-piece"); }),
            "paste the invitation link, or type the family code and the invitation code");
  EXPECT_TRUE(Family::stored(ana->dir).empty()) << "nothing was sent";
  // The whole link is accepted with blanks and a line break around it, as a paste may bring them.
  // Eve's attempt below uses the other form, the two codes separated by a space.
  EXPECT_EQ(join(*ana, "  " + codes.link + "\n"), "Martin")
      << "the group's name comes from the service";
  EXPECT_TRUE(woke(*ana));
  EXPECT_EQ(error_chain([&] { join(*computer("eve"), codes.family + " " + codes.invite); }),
            "this invitation has already been used")
      << "the service's refusal, unchanged";

  // Ana joined at the service, so Paul's stored copy is older than that until he asks again.
  paul->directory();
  // Four invitations were made: two for Bo in the loop, one for the fixture and one that Ana used.
  // The used one is no longer listed, which leaves 4 - 1 = 3.
  ASSERT_EQ(Family::stored(paul->dir).at(0).invites.size(), 3u) << "two Bo and the unused Ana";
  // The invitation is named by its guest, not by its code, so this one call has to take away both
  // of Bo's.
  cancel_invite(*paul, code, "Bo");
  const auto after = Family::stored(paul->dir);
  for (const auto& p : after.at(0).invites) {
    EXPECT_NE(p.name, "Bo") << "the directory was asked again before the command answered";
  }
  EXPECT_EQ(members(*paul), (std::vector<std::string>{"Paul", "Ana"}));
  // The member is named by the machine id read from Ana's folder, not by the display name.
  remove_member(*paul, code, machine_id(ana->dir));
  EXPECT_EQ(members(*paul), (std::vector<std::string>{"Paul"}))
      << "the registry no longer lists the member when the command answers";
}

TEST_F(Groups, LeaveSendsItsOwnGroupsKey) {
  auto paul = computer("paul");
  auto ana = computer("ana");
  create(*paul, "Martin", "Paul");
  const auto code = registry_of(*paul).families.at(0).code;
  join(*ana, invite(*paul, code, "Ana", std::nullopt).link);
  create(*ana, "Amis", "Ana");
  // One credential comes from joining Martin and one from creating Amis; the steps below rely on
  // there being exactly these two.
  ASSERT_EQ(Family::stored(ana->dir).size(), 2u);

  EXPECT_EQ(error_chain([&] { leave(*ana, "NOPE-12345"); }),
            "The family group is stopped or this computer has left it.")
      << "every credential has a code: nothing is sent";

  // A credential stored without a code stands first: it must not be taken for another
  // group's, or leaving Martin would leave (or fail on) the wrong group.
  auto list = Family::stored(ana->dir);
  // The list is now the stale key, Martin, Amis. Leaving Martin must take out the middle entry, so
  // the stale key stays at index 0 and Amis moves to index 1.
  list.insert(list.begin(), Stored{"stale-key", "", {}});
  Family::save_stored(ana->dir, list);
  leave(*ana, code);
  auto left = Family::stored(ana->dir);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].key, "stale-key");
  EXPECT_NE(left[1].code, code);
  std::vector<std::string> groups;
  for (const auto& f : registry_of(*ana).families) groups.push_back(f.name);
  EXPECT_EQ(groups, (std::vector<std::string>{"Amis"}));
  paul->directory();
  EXPECT_EQ(members(*paul), (std::vector<std::string>{"Paul"})) << "the service let Ana go";

  // No credential for the code: the one without a code is sent; the service refuses it and
  // nothing is forgotten here.
  auto refused = error_chain([&] { leave(*ana, code); });
  // `error_chain` gives "no error" when nothing is thrown, so this asks for a failure without
  // fixing the service's wording.
  EXPECT_NE(refused, "no error");
  EXPECT_EQ(Family::stored(ana->dir).size(), 2u);
}

TEST_F(Groups, FoldersForAGroup) {
  auto paul = computer("paul");
  create(*paul, "Martin", "Paul");
  create(*paul, "Amis", "Paul");
  auto reg = registry_of(*paul);
  const auto a = reg.families.at(0).code;
  const auto b = reg.families.at(1).code;
  // Discards the wake-up left by the two `create` calls, so that the check after `add_zadud`
  // proves that command's own.
  woke(*paul);

  TempDir photos;
  EXPECT_NE(error_chain([&] { add_zadud(*paul, photos / "missing", a); }), "no error");
  EXPECT_TRUE(registry_of(*paul).shares.empty()) << "a missing folder adds nothing";
  add_zadud(*paul, photos.path(), a);
  EXPECT_TRUE(woke(*paul));
  auto z = registry_of(*paul).shares.at(0);
  EXPECT_EQ(z.name, photos.path().filename().string());
  EXPECT_EQ(z.groups, (std::vector<std::string>{a}));

  // The directory now sends the share to the group that sees it, and only to that one.
  paul->directory();
  for (const auto& f : registry_of(*paul).families) {
    // Paul is the sole member of both groups, so index 0 is his entry: one share is expected in
    // Martin and none in Amis.
    auto shares = f.members.at(0).shares;
    EXPECT_EQ(shares.size(), f.code == a ? 1u : 0u) << f.name;
  }
  // The groups go from {a} to {a, b} to {b}. Adding before removing means the share is never
  // without a group here; the state with none is tested next.
  set_visible(*paul, z.id, b, true);
  set_visible(*paul, z.id, a, false);
  EXPECT_EQ(registry_of(*paul).shares.at(0).groups, (std::vector<std::string>{b}));
  // "*" reaches the share without its id. Taking away its last group also clears `family`.
  set_visible(*paul, "*", b, false);
  EXPECT_FALSE(registry_of(*paul).shares.at(0).family);
  // Takes the wake-up of the three calls above, so the last check of this test can be met only by
  // the call with the unknown code.
  EXPECT_TRUE(woke(*paul));
  const auto before = registry_of(*paul);
  set_visible(*paul, z.id, "NOPE-12345", true);
  EXPECT_EQ(registry_of(*paul), before) << "a code no family has changes nothing";
  EXPECT_TRUE(woke(*paul)) << "and still wakes the family loop";
}

// What the commands send, against a scripted service that answers as told.
TEST(GroupRequests, BodiesAndAnswers) {
  i18n::set("en");
  TempDir dir;
  asio::io_context io;
  http::testing::ScriptedServer server(
      [](const http::testing::Received&) { return http::testing::Script::reply(200); });
  Service s;
  s.url = server.url();
  s.extra_pem = {server.certificate().cert_pem};
  auto f = Family::create(io.get_executor(), dir.path(), s);
  const auto me = machine_id(dir.path());
  // Starts with the flag down, so that the check after the failed invitation depends on `invite`
  // alone.
  f->forced = false;

  // An empty 200 answer to an invitation is no invitation: nothing else happens.
  auto err = error_chain([&] { invite(*f, "FAMA-12345", " Bo ", std::string("  bo@x.org ")); });
  EXPECT_EQ(err, "expected an object for struct Codes, found null");
  EXPECT_FALSE(f->forced.load()) << "no refresh after a failed invitation";
  EXPECT_EQ(server.received().back().body,
            R"({"email":"bo@x.org","family":"FAMA-12345","machine":")" + me + R"(","name":" Bo "})")
      << "the address trimmed, the name as typed, keys in byte order";

  server.set_answer([](const http::testing::Received&) {
    return http::testing::Script::reply(
        200,
        R"({"family":"FAMA-12345","invite":"BOBO-1234","link":"https://x.test/j#FAMA-12345/BOBO-1234","mail_error":"no mail server"})");
  });
  auto inv = invite(*f, "FAMA-12345", " Bo ", std::string("  bo@x.org "));
  // A mail error does not make the command fail: the invitation is returned with the address and
  // the service's mail text side by side.
  EXPECT_EQ(inv.email, "bo@x.org");
  EXPECT_EQ(inv.mail_error, "no mail server");
  // Also lowers the flag again, so the final check covers both failed joins.
  EXPECT_TRUE(f->forced.exchange(false));

  // A join sends the two codes exactly as typed; a refusal is the service's text alone.
  server.set_answer([](const http::testing::Received&) {
    return http::testing::Script::reply(409, "this invitation has expired");
  });
  EXPECT_EQ(error_chain([&] { join(*f, "ABCDE-fghij klmn-OPQR"); }), "this invitation has expired");
  EXPECT_EQ(
      server.received().back().body,
      R"({"family":"ABCDE-fghij","invite":"klmn-OPQR","machine":")" + me + R"(","relays":[]})");
  // The refused join did reach the service, so the count is taken after it; the malformed code
  // "ABC-DE" must leave it unchanged.
  const auto sent = server.received().size();
  EXPECT_NE(error_chain([&] { join(*f, "ABC-DE klmn-OPQR"); }), "no error");
  EXPECT_EQ(server.received().size(), sent) << "invalid codes send nothing";
  EXPECT_FALSE(f->forced.load());
}

}  // namespace
}  // namespace lumora::family

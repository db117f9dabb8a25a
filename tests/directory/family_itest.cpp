// The family client and the lumora-directory program as users run them: a certificate
// on disk, a database file, two computers with their own data folders.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "directory_program.hpp"
#include "family_directory.hpp"
#include "http/testing.hpp"
#include "i18n.hpp"
#include "testing.hpp"

using namespace lumora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;
namespace json = core::json;
using family::Family;
using lumora::testing::Program;

namespace {

// Each test runs its own service process on files in one temporary folder: certificate, key,
// database, and a subfolder for each computer. root is declared first and so destroyed last, after
// the Program destructor has killed a service that may still have those files open.
struct FamilyWithDirectory : ::testing::Test {
  lumora::testing::TempDir root;
  http::testing::Certificate cert = http::testing::self_signed();
  std::unique_ptr<Program> program;
  std::string url;
  asio::io_context io;

  void SetUp() override {
    std::ofstream(root / "cert.pem") << cert.cert_pem;
    std::ofstream(root / "key.pem") << cert.key_pem;
    start();
  }
  // Port 0 lets the system pick a free port, so url can change at each start, while the
  // certificate and database paths stay the same. To restart, call stop() first: make_unique
  // launches the new process before the old Program is destroyed, and two services would otherwise
  // share the database.
  void start() {
    program = std::make_unique<Program>(std::vector<std::string>{
        LUMORA_DIRECTORY_PROGRAM, "--listen", "127.0.0.1:0", "--cert", (root / "cert.pem").string(),
        "--key", (root / "key.pem").string(), "--db", (root / "directory.db").string(),
        "--link-base", "https://example.test/join"});
    url = program->url();
    // rfind from position 0 matches only at the start, so this is a prefix test. A service that
    // prints nothing within url()'s ten seconds gives an empty string and fails here.
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  }
  // Takes url as it stands at the call, so after a restart each computer has to be made again. The
  // same name leads back to the same folder, with what is already stored there.
  std::shared_ptr<Family> computer(const std::string& name) {
    family::Service s;
    s.url = url;
    s.extra_pem = {cert.cert_pem};
    sfs::create_directories(root / name);
    return Family::create(io.get_executor(), root / name, s);
  }
  registry::Registry registry_of(const Family& f) { return registry::Home::open(f.dir).load(); }
  // What the group commands do: create, or join with the codes of an invitation.
  family::Directory create(Family& f) {
    auto d = family::post<family::Directory>(f, "family/create",
                                             {{"machine", family::machine_id(f.dir)},
                                              {"me", "Paul"},
                                              {"name", "Martin"},
                                              {"relays", {"https://relay.example"}}});
    f.apply(d, "");
    return d;
  }
  // Applies nothing to the folder, unlike create and join: a test that looks at the inviter's
  // stored invitations calls directory() first.
  family::Codes invite(Family& f, const std::string& code, const std::string& name) {
    return family::post<family::Codes>(f, "family/invite",
                                       {{"email", nullptr},
                                        {"family", code},
                                        {"machine", family::machine_id(f.dir)},
                                        {"name", name}});
  }
  // When the request throws, as for a used invitation, apply is not reached and the computer gets
  // no group.
  family::Directory join(Family& f, const family::Codes& c) {
    auto d = family::post<family::Directory>(f, "family/join",
                                             {{"family", c.family},
                                              {"invite", c.invite},
                                              {"machine", family::machine_id(f.dir)},
                                              {"relays", json::Value::array()}});
    f.apply(d, "");
    return d;
  }
  // Keeps registry order, so comparing the result with a vector checks the order of the members
  // too.
  std::vector<std::string> member_nodes(const Family& f) {
    std::vector<std::string> out;
    for (const auto& fam : registry_of(f).families) {
      for (const auto& m : fam.members) out.push_back(m.node);
    }
    return out;
  }
};

}  // namespace

TEST_F(FamilyWithDirectory, TwoComputersSeeEachOtherAfterTheDirectoryExchange) {
  auto paul = computer("paul");
  auto ana = computer("ana");
  auto group = create(*paul);
  auto codes = invite(*paul, group.code, "Ana");
  EXPECT_EQ(codes.link, "https://example.test/join#" + codes.family + "/" + codes.invite);
  EXPECT_EQ(join(*ana, codes).name, "Martin");
  // Paul applied the group while he was its only member, so this exchange is what adds Ana to his
  // registry. The answer false goes with a group that is kept; the removed computer in the next
  // test gets true.
  EXPECT_FALSE(paul->directory());
  EXPECT_FALSE(ana->directory());
  const std::vector<std::string> both{family::machine_id(paul->dir), family::machine_id(ana->dir)};
  EXPECT_EQ(member_nodes(*paul), both);
  EXPECT_EQ(member_nodes(*ana), both);
  EXPECT_TRUE(registry_of(*paul).families.at(0).organizer);
  EXPECT_FALSE(registry_of(*ana).families.at(0).organizer);
  EXPECT_EQ(Family::stored(ana->dir).at(0).code, group.code);
  EXPECT_NE(Family::stored(ana->dir).at(0).key, Family::stored(paul->dir).at(0).key);

  // The join refusal reaches the user as the service wrote it.
  auto eve = computer("eve");
  try {
    join(*eve, codes);
    ADD_FAILURE() << "a used invitation admitted another computer";
  } catch (const core::Error& e) {
    EXPECT_EQ(core::chain(e), "this invitation has already been used");
  }
}

TEST_F(FamilyWithDirectory, RemovedMembersAndDeletedGroupsAreForgotten) {
  auto paul = computer("paul");
  auto ana = computer("ana");
  auto group = create(*paul);
  join(*ana, invite(*paul, group.code, "Ana"));
  paul->directory();
  auto pending = invite(*paul, group.code, "Bo");
  paul->directory();
  ASSERT_EQ(Family::stored(paul->dir).at(0).invites.size(), 1u);

  // Bo has not joined, so there is no machine id to give and the invitation is found by its name;
  // Ana, a member, is removed below by machine id.
  EXPECT_EQ(family::remove(*paul, group.code, "", "Bo"), std::nullopt);
  EXPECT_TRUE(Family::stored(paul->dir).at(0).invites.empty())
      << "the directory is asked again before the command answers";

  EXPECT_EQ(family::remove(*paul, group.code, family::machine_id(ana->dir), ""), std::nullopt);
  EXPECT_EQ(member_nodes(*paul), (std::vector<std::string>{family::machine_id(paul->dir)}));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ana->directory()) << "the service no longer admits the removed computer";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "groupe familial : this computer is no longer a member of the family group\n");
  EXPECT_TRUE(Family::stored(ana->dir).empty());
  EXPECT_TRUE(registry_of(*ana).families.empty());

  // A member leaves with an answer of null; the organizer leaving deletes the group.
  auto bo = computer("bo");
  join(*bo, invite(*paul, group.code, "Bo"));
  // Read before the wipe, which takes the stored credential away: both the request and the wipe
  // need it.
  auto key = Family::stored(bo->dir).at(0).key;
  EXPECT_TRUE(
      family::post(*bo, "family/leave", {{"key", key}, {"machine", family::machine_id(bo->dir)}})
          .is_null());
  bo->wipe(key);
  EXPECT_TRUE(Family::stored(bo->dir).empty());
  family::post(
      *paul, "family/leave",
      {{"key", Family::stored(paul->dir).at(0).key}, {"machine", family::machine_id(paul->dir)}});
  auto carl = computer("carl");
  EXPECT_THROW(join(*carl, pending), core::Error) << "a deleted group admits nobody";
}

TEST_F(FamilyWithDirectory, TheDatabaseSurvivesARestart) {
  auto paul = computer("paul");
  auto ana = computer("ana");
  auto group = create(*paul);
  auto later = invite(*paul, group.code, "Later");
  join(*ana, invite(*paul, group.code, "Ana"));
  // stop() waits for the process to end, so the database is released before start() opens it
  // again. It gives -1 for a process ended by the signal itself, so 0 shows that the service
  // handled SIGTERM.
  EXPECT_EQ(program->stop(), 0) << "SIGTERM ends the service cleanly";
  start();
  // The addresses changed with the new port: both computers follow it.
  paul = computer("paul");
  ana = computer("ana");
  // Neither computer joins again: the keys in their folders must match what the service kept in
  // its database file.
  EXPECT_FALSE(paul->directory());
  EXPECT_FALSE(ana->directory());
  EXPECT_EQ(member_nodes(*ana).size(), 2u);
  // Two invitations were made and Ana used one, so one is left.
  ASSERT_EQ(Family::stored(paul->dir).at(0).invites.size(), 1u);
  EXPECT_EQ(Family::stored(paul->dir).at(0).invites[0].name, "Later");
  auto carl = computer("carl");
  EXPECT_EQ(join(*carl, later).code, group.code) << "an invitation made before the restart admits";
}

TEST_F(FamilyWithDirectory, UnreachableServiceKeepsEverything) {
  auto paul = computer("paul");
  create(*paul);
  program->stop();
  try {
    paul->directory();
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), i18n::t().directory_unreachable);
  }
  // A failed connection is not a refusal: it must leave both the credential and the registry entry
  // in place.
  EXPECT_EQ(Family::stored(paul->dir).size(), 1u);
  EXPECT_EQ(registry_of(*paul).families.size(), 1u);
}

// A directory address with a wrong path reaches the service, which does not serve it: its
// 404 is no refusal of the group, and the group stays.
TEST_F(FamilyWithDirectory, AWrongAddressForgetsNothing) {
  auto paul = computer("paul");
  create(*paul);
  family::Service s;
  s.url = url + "/v2";
  s.extra_pem = {cert.cert_pem};
  // Works in Paul's own folder, so a wrong reaction to the 404 would show in Paul's files.
  auto misled = Family::create(io.get_executor(), paul->dir, s);
  try {
    misled->directory();
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), i18n::t().directory_unreachable) << core::chain(e);
  }
  EXPECT_EQ(Family::stored(paul->dir).size(), 1u) << "the credential stays";
  EXPECT_EQ(registry_of(*paul).families.size(), 1u);
  EXPECT_FALSE(paul->directory()) << "the right address still admits it";
}

// The directory's protocol, request by request, on a real database file.
#include "service.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>

#include "core/json.hpp"
#include "core/testing/testing.hpp"
#include "core/text.hpp"
#include "p2p/key.hpp"

using namespace lumora;
namespace json = core::json;
using directory::Reply;
using directory::Service;

namespace {

// Calls the directory service in-process with hand-made requests and a clock the test sets, so
// expiry and replay are checked without waiting. A Computer holds a key and signs what it sends;
// the fixture's helpers chain the usual steps, creating a group, inviting, joining and listing
// members, and pass on the codes and credentials each answer gives. Tables of cases then vary one
// thing at a time and compare the status, the text or the refusal code. The last two tests leave
// the service aside and drive the replay table and the request budgets directly.
constexpr std::uint64_t t0 = 1'800'000'000;
constexpr std::string_view host = "annuaire.example";

std::string fresh_nonce() {
  // 16 random bytes give the 32 hex digits that the signature header requires.
  std::vector<std::uint8_t> n(16);
  randombytes_buf(n.data(), n.size());
  return core::hex(n);
}

// One computer talking to the service: its key signs every request.
struct Computer {
  p2p::SecretKey key = p2p::SecretKey::generate();
  std::string id() const { return key.public_key().to_string(); }

  // The default nonce is evaluated at each call, so signing the same body twice gives two
  // different requests. `path` comes without its leading slash, and `for_host` lets a test sign
  // for some other service.
  std::string sign(std::string_view path, std::string_view body, std::uint64_t time,
                   std::string_view for_host = host, std::string nonce = fresh_nonce()) const {
    auto text = directory::signed_text("POST", for_host, path, time, nonce, body);
    auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return fmt::format("{}.{}.{}", time, nonce, core::hex(sig));
  }
  Reply ask(Service& s, std::string_view path, json::Value body, std::uint64_t now = t0) const {
    // The sender's own id is filled in only when the body names no machine, so a test can put
    // another one there.
    if (!body.contains("machine")) body["machine"] = id();
    // The body is serialized once, and the same bytes are signed and sent. The request holds only
    // views, so `text`, `target` and `sig` have to live until handle() returns.
    auto text = body.dump();
    auto target = "/" + std::string(path);
    // `now` serves as both the signed time and the service's clock, so a request made here is
    // never out of its time window, even when a test jumps days ahead.
    auto sig = sign(path, text, now);
    return s.handle({"POST", target, host, sig, text, now});
  }
};

// Sends a signature exactly as given, which ask() cannot do because it signs afresh each time.
Reply send(Service& s, std::string_view method, std::string_view target, std::string_view sig,
           std::string_view body, std::uint64_t now = t0) {
  return s.handle({method, target, host, sig, body, now});
}

json::Value parsed(const Reply& r) {
  // The check does not stop the test, but it prints the refusal's body before a later read of a
  // missing field fails.
  EXPECT_EQ(r.status, 200u) << r.body;
  return json::parse(r.body);
}

std::string upper(std::string s) {
  // The cast is needed because toupper is undefined for negative char values. Digits and dots stay
  // as they are, so in a signature header only the hex letters change.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// How earlier versions signed: "<time>.<signature>" over method, path, time and body.
std::string old_form(const Computer& c, std::string_view body) {
  // Neither host nor nonce is in this text, and the header has two parts where the current form
  // has three.
  auto text = fmt::format("lumora-directory/1\nPOST\nfamily/members\n{}\n{}", t0, body);
  auto sig = c.key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return fmt::format("{}.{}", t0, core::hex(sig));
}

// A refusal's text, as the user will read it; its code in `code` when asked.
std::string text_of(const Reply& r, std::string* code = nullptr) {
  // at() throws when a field is absent, so a refusal without its text fails the test.
  auto v = json::parse(r.body);
  if (code) *code = v.at("refusal").get<std::string>();
  return v.at("text").get<std::string>();
}

struct Group {
  // The family code, which invitations and joins refer to.
  std::string code;
  // The credential issued to the computer that created the group; it is sent as `key` in later
  // requests.
  std::string key;
};

struct DirectoryService : ::testing::Test {
  lumora::core::testing::TempDir dir;
  // Declared after `dir`, so the database is closed before its directory is removed.
  std::unique_ptr<Service> svc = std::make_unique<Service>(dir / "directory.db");
  // Three computers with a key each. No helper lets `eve` into a group, so she serves as the
  // stranger unless a test has her join.
  Computer org, ana, eve;

  Group create(const Computer& c, std::string name = "Martin") {
    auto d = parsed(
        c.ask(*svc, "family/create", {{"me", "Paul"}, {"name", name}, {"relays", {"https://r1"}}}));
    return {d["code"].get<std::string>(), d["key"].get<std::string>()};
  }
  json::Value invite(const Computer& c, const std::string& code, std::string name,
                     json::Value email = nullptr) {
    return parsed(
        c.ask(*svc, "family/invite", {{"email", email}, {"family", code}, {"name", name}}));
  }
  // Returns the raw reply because several tests expect a refusal, and takes `now` so that an
  // invitation can be tried around its expiry.
  Reply join(const Computer& c, const std::string& code, const std::string& inv,
             std::uint64_t now = t0) {
    return c.ask(*svc, "family/join",
                 {{"family", code}, {"invite", inv}, {"relays", json::Value::array()}}, now);
  }
  // Listing also reports: the relays and shares sent here are stored as the caller's own and show
  // up in what other members see.
  Reply members(const Computer& c, const std::string& key, std::vector<std::string> shares = {}) {
    return c.ask(*svc, "family/members",
                 {{"key", key}, {"relays", {"https://r2"}}, {"shares", shares}});
  }
  // The organizer's group with Ana joined; returns Ana's credential.
  std::pair<Group, std::string> with_ana() {
    auto g = create(org);
    auto inv = invite(org, g.code, "Ana");
    auto d = parsed(join(ana, g.code, inv["invite"].get<std::string>()));
    return {g, d["key"].get<std::string>()};
  }
};

}  // namespace

TEST_F(DirectoryService, CreateInviteJoinAndBothAreListed) {
  auto g = create(org);
  // Two groups of five characters and a dash: 5 + 1 + 5.
  EXPECT_EQ(g.code.size(), 11u);
  auto inv = invite(org, g.code, "  Ana ", "ana@example.org");
  EXPECT_EQ(inv["family"], g.code);
  const auto code = inv["invite"].get<std::string>();
  EXPECT_EQ(inv["link"], "https://lumora-zadud.net/join#" + g.code + "/" + code);
  EXPECT_TRUE(inv["mail_error"].is_string()) << "no mail is sent, and the answer says so";
  // Without an address there was no mail to send, so there is no error to report.
  EXPECT_TRUE(invite(org, g.code, "Bo")["mail_error"].is_null());

  auto pending = parsed(members(org, g.key));
  ASSERT_EQ(pending["invites"].size(), 2u);
  EXPECT_EQ(pending["invites"][0]["name"], "Ana") << "names are trimmed";
  EXPECT_EQ(pending["invites"][0]["email"], "ana@example.org");
  // Seven days are 604800 seconds, counted from the time of the invite request.
  EXPECT_EQ(pending["invites"][0]["expires"], t0 + 7 * 24 * 3600);

  auto joined = parsed(join(ana, g.code, code));
  EXPECT_FALSE(joined["organizer"].get<bool>());
  EXPECT_TRUE(joined["invites"].empty()) << "pending invitations are the organizer's to see";
  auto key = joined["key"].get<std::string>();

  // Ana reports the share "abc" here, and the organizer's own listing below must show it.
  auto seen = parsed(members(ana, key, {"abc"}));
  ASSERT_EQ(seen["members"].size(), 2u);
  EXPECT_EQ(seen["members"][0]["node"], org.id());
  EXPECT_TRUE(seen["members"][0]["organizer"].get<bool>());
  EXPECT_EQ(seen["members"][1]["node"], ana.id());
  EXPECT_EQ(seen["members"][1]["name"], "Ana") << "a member is named by the invitation";
  EXPECT_FALSE(seen.contains("key")) << "members answers issue no new credential";

  auto mine = parsed(members(org, g.key));
  EXPECT_EQ(mine["members"][1]["shares"], json::Value({"abc"}));
  EXPECT_EQ(mine["members"][1]["relays"], json::Value({"https://r2"}));
  // Two invitations were made and Ana used hers, so Bo's is the one left.
  EXPECT_EQ(mine["invites"].size(), 1u) << "the used invitation is no longer pending";
  EXPECT_EQ(mine["name"], "Martin");
}

TEST_F(DirectoryService, InvitationsAreSingleUseAndExpire) {
  auto g = create(org);
  auto used = invite(org, g.code, "Ana")["invite"].get<std::string>();
  auto old = invite(org, g.code, "Old")["invite"].get<std::string>();
  // Stops the test on failure, since the first case means nothing unless the invitation was really
  // used.
  ASSERT_EQ(join(ana, g.code, used).status, 200u);
  struct Case {
    const char* label;
    std::string family;
    std::string invite;
    std::uint64_t now;
    unsigned status;
  };
  // The expiry instant is already too late: at t0 + 604800 the answer is 410, while one second
  // earlier the join below succeeds. The join request is signed at that same later time, so its
  // signature is not what gets refused.
  const Case cases[] = {
      {"a used invitation is refused, also to another computer", g.code, used, t0, 409},
      {"an invitation past its seven days is refused", g.code, old, t0 + 7 * 24 * 3600, 410},
      {"an unknown invitation code", g.code, "ZZZZ-ZZZZ", t0, 404},
      {"an unknown family code", "ZZZZZ-ZZZZZ", old, t0, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = join(eve, c.family, c.invite, c.now);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(text_of(r).empty());
  }
  // Runs after the table because it uses up the invitation. It also shows that the refused attempt
  // at the expiry time neither consumed nor deleted it.
  EXPECT_EQ(join(eve, g.code, old, t0 + 7 * 24 * 3600 - 1).status, 200u)
      << "one second before expiry it still admits";
}

TEST_F(DirectoryService, OnlyTheOrganizerInvitesOrRemoves) {
  auto [g, ana_key] = with_ana();
  struct Case {
    const char* label;
    const Computer* who;
    std::string path;
    json::Value body;
    unsigned status;
  };
  // Each request is properly signed by the computer that sends it, so the 403 is about its role
  // and not its signature.
  const Case cases[] = {
      {"a member may not invite",
       &ana,
       "family/invite",
       {{"email", nullptr}, {"family", g.code}, {"name", "X"}},
       403},
      {"a member may not remove another",
       &ana,
       "family/remove",
       {{"family", g.code}, {"invite", ""}, {"member", org.id()}},
       403},
      {"a stranger may not invite",
       &eve,
       "family/invite",
       {{"email", nullptr}, {"family", g.code}, {"name", "X"}},
       403},
      {"a stranger naming the organizer in the body is still a stranger",
       &eve,
       "family/remove",
       {{"family", g.code}, {"invite", ""}, {"member", ana.id()}},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.who->ask(*svc, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(members(ana, ana_key).status, 200u) << "nobody was removed";

  // Success carries no data: the body is the JSON text null.
  EXPECT_EQ(
      org.ask(*svc, "family/remove", {{"family", g.code}, {"invite", ""}, {"member", ana.id()}})
          .body,
      "null");
  auto r = members(ana, ana_key);
  EXPECT_EQ(r.status, 403u) << "a removed member's credential no longer admits it";
  std::string code;
  EXPECT_EQ(text_of(r, &code), "this computer is no longer a member of the family group");
  EXPECT_EQ(code, "credential") << "the refusal that ends a membership says so";

  // An invitation is withdrawn by the name it was made for, not by its code. In a removal the
  // field that does not apply, `member` or `invite`, is an empty string.
  invite(org, g.code, "Zoé");
  EXPECT_EQ(org.ask(*svc, "family/remove", {{"family", g.code}, {"invite", "Zoé"}, {"member", ""}})
                .status,
            200u);
  EXPECT_TRUE(parsed(members(org, g.key))["invites"].empty());
}

TEST_F(DirectoryService, SignaturesAdmitOnlyTheNamedMachine) {
  auto g = create(org);
  // Written out with its `machine`, because the table needs one fixed text to sign in different
  // ways.
  json::Value body = {{"key", g.key},
                      {"machine", org.id()},
                      {"relays", json::Value::array()},
                      {"shares", json::Value::array()}};
  const auto text = body.dump();
  auto tampered = text;
  // One letter changes and the length stays the same, so only the signature can tell the two
  // bodies apart.
  tampered.replace(tampered.find("relays"), 6, "relayz");
  struct Case {
    const char* label;
    std::string signature;
    std::string body;
    unsigned status;
    std::string text;
  };
  // The last row sends the same body with a good signature and gets 200, which shows that the rows
  // before it fail on the signature alone. Ten minutes is 600 seconds, twice the 300 allowed.
  const Case cases[] = {
      {"signed by another key", eve.sign("family/members", text, t0), text, 401,
       "invalid request signature"},
      {"no signature", "", text, 401, "missing request signature"},
      {"a signature over another body", org.sign("family/members", tampered, t0), text, 401,
       "invalid request signature"},
      {"a signature for another path", org.sign("family/leave", text, t0), text, 401,
       "invalid request signature"},
      {"a signature from ten minutes ago", org.sign("family/members", text, t0 - 600), text, 401,
       "request signature expired"},
      {"garbage", "12.zz", text, 401, "invalid request signature"},
      {"a signature made for another service must not be replayed here",
       org.sign("family/members", text, t0, "other.example"), text, 401,
       "invalid request signature"},
      {"upper-case hex digits are not the one form", upper(org.sign("family/members", text, t0)),
       text, 401, "invalid request signature"},
      {"a time with a leading zero is not the one form", "0" + org.sign("family/members", text, t0),
       text, 401, "invalid request signature"},
      {"the older form without host and nonce is refused with a reason", old_form(org, text), text,
       401, "request signed in an older form: update Lumora Zadud"},
      {"the right key", org.sign("family/members", text, t0), text, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = send(*svc, "POST", "/family/members", c.signature, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(text_of(r), c.text);
    }
  }
  // A credential is bound to the computer it was issued to.
  auto r =
      eve.ask(*svc, "family/members",
              {{"key", g.key}, {"relays", json::Value::array()}, {"shares", json::Value::array()}});
  // Eve's signature is valid and names her own id, so she passes the 401 checks; the refusal is
  // 403 because the credential was issued to the organizer.
  EXPECT_EQ(r.status, 403u) << r.body;
}

TEST_F(DirectoryService, ARequestIsAcceptedOnce) {
  auto g = create(org);
  json::Value body = {
      {"email", nullptr}, {"family", g.code}, {"machine", org.id()}, {"name", "Ana"}};
  const auto text = body.dump();
  // Kept so that the identical header and body can be sent again.
  const auto sig = org.sign("family/invite", text, t0);
  auto first = send(*svc, "POST", "/family/invite", sig, text);
  ASSERT_EQ(first.status, 200u) << first.body;
  struct Case {
    const char* label;
    std::uint64_t now;
    std::string text;
  };
  // With a skew of 300 seconds, t0 + 300 is the last moment the signed time is still accepted, so
  // there the copy must be recognized as a repeat. At t0 + 301 the time alone refuses it, and the
  // signature no longer has to be remembered.
  const Case cases[] = {
      {"a copied invite must not give its holder a fresh invitation code", t0 + 1,
       "request already received: it cannot be sent again"},
      {"still refused at the end of its window", t0 + 300,
       "request already received: it cannot be sent again"},
      {"past its window it has expired", t0 + 301, "request signature expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto again = send(*svc, "POST", "/family/invite", sig, text, c.now);
    EXPECT_EQ(again.status, 401u) << again.body;
    EXPECT_EQ(text_of(again), c.text);
  }
  // Counts what is stored, since a repeat could be refused and still have left a second invitation
  // behind.
  EXPECT_EQ(parsed(members(org, g.key))["invites"].size(), 1u) << "one invitation was made";
  // 9 characters: two groups of four and a dash.
  EXPECT_EQ(invite(org, g.code, "Bo")["invite"].get<std::string>().size(), 9u)
      << "the same request signed again, with a nonce of its own, is served";
}

TEST_F(DirectoryService, LeavingEndsMembership) {
  auto [g, ana_key] = with_ana();
  EXPECT_EQ(ana.ask(*svc, "family/leave", {{"key", ana_key}}).body, "null");
  EXPECT_EQ(members(ana, ana_key).status, 403u);
  EXPECT_EQ(parsed(members(org, g.key))["members"].size(), 1u);

  auto inv = invite(org, g.code, "Ana again")["invite"].get<std::string>();
  // Joining again issues a new credential, and it is this one that the listing below uses.
  auto back = parsed(join(ana, g.code, inv));
  EXPECT_EQ(members(ana, back["key"].get<std::string>()).status, 200u) << "a new invitation admits";

  // The organizer leaving deletes the group: every credential names nothing any more.
  EXPECT_EQ(org.ask(*svc, "family/leave", {{"key", g.key}}).status, 200u);
  // After leaving, Ana got 403 because the group still existed without her; now the group itself
  // is gone, so the answer is 404.
  EXPECT_EQ(members(ana, back["key"].get<std::string>()).status, 404u);
  EXPECT_EQ(members(org, g.key).status, 404u);
}

TEST_F(DirectoryService, MalformedRequestsGetAClearRefusal) {
  struct Case {
    const char* label;
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string text;  // a part of the answer
  };
  const std::string m = org.id();
  // Bodies are raw text because a JSON value could not hold a repeated key or broken syntax.
  const Case cases[] = {
      {"malformed JSON", "POST", "/family/create", "{\"machine\":", 400, "malformed JSON"},
      {"a key given twice", "POST", "/family/create",
       R"({"machine":")" + m + R"(","name":"a","name":"b","me":"x","relays":[]})", 400,
       "duplicate field `name`"},
      {"not an object", "POST", "/family/create", "[]", 400, "must be a JSON object"},
      {"a missing field", "POST", "/family/create",
       R"({"machine":")" + m + R"(","me":"x","relays":[]})", 400, "missing field `name`"},
      {"a field of the wrong type", "POST", "/family/create",
       R"({"machine":")" + m + R"(","name":1,"me":"x","relays":[]})", 400, "`name`"},
      {"a machine that is not a node id", "POST", "/family/create",
       R"({"machine":"me","name":"a","me":"x","relays":[]})", 400, "`machine`"},
      {"an empty group name", "POST", "/family/create",
       R"({"machine":")" + m + R"(","name":"  ","me":"x","relays":[]})", 400, "`name`"},
      {"an unknown path", "POST", "/family/other", "{}", 404, "not found"},
      {"another method", "GET", "/family/members", "", 405, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = c.target.substr(1);
    // Each body is signed as sent, so the POST cases are refused for their form. sign() puts POST
    // in its text whatever the method, and the GET case still expects 405, so the method is judged
    // before the signature.
    auto r = send(*svc, c.method, c.target, org.sign(path, c.body, t0), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(text_of(r).find(c.text), std::string::npos) << r.body;
  }
}

TEST_F(DirectoryService, TextsAreStoredAsGivenAndSurviveReopening) {
  // The quote would end an SQL string if the name were pasted into a statement; it has to come
  // back unchanged as both group name and member name.
  const std::string hostile = "x'); DROP TABLE groups; --";
  auto g = create(org, hostile);
  auto inv = invite(org, g.code, hostile)["invite"].get<std::string>();
  auto ana_key = parsed(join(ana, g.code, inv))["key"].get<std::string>();
  // The old service is destroyed first, because make_unique would otherwise open the file a second
  // time while it was still in use.
  svc.reset();
  svc = std::make_unique<Service>(dir / "directory.db");
  auto d = parsed(members(ana, ana_key));
  EXPECT_EQ(d["name"], hostile);
  EXPECT_EQ(d["members"][1]["name"], hostile);
  EXPECT_EQ(members(org, g.key).status, 200u);
}

// A database file the directory cannot use says which file and why, the reason kept as the
// cause rather than folded into one text.
TEST(DirectoryServiceOpen, AFileThatIsNoDatabaseIsRefusedWithItsPathAndReason) {
  lumora::core::testing::TempDir dir;
  auto path = dir / "directory.db";
  {
    std::ofstream out(path, std::ios::binary);
    // 4096 bytes without SQLite's file header, so the file exists and can be read but is not a
    // database.
    out << std::string(4096, 'x');
  }
  try {
    Service svc(path);
    FAIL() << "a file that is no database was accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot use " + path.string());
    // Must stop the test when it fails, because the next line reads the second message. The first
    // names the file, the second gives the cause.
    ASSERT_EQ(e.messages().size(), 2u) << e.chain();
    EXPECT_NE(e.messages()[1].find("not a database"), std::string::npos) << e.chain();
  }
}

TEST_F(DirectoryService, OnlyTheRefusalsThatEndAMembershipSayCredential) {
  auto [g, ana_key] = with_ana();
  struct Case {
    const char* label;
    // A function rather than a reply, so each request is made inside the loop, under its own trace
    // label.
    std::function<Reply()> ask;
    unsigned status;
    std::string code;
  };
  // The status cannot tell these apart: 404 comes with both not-found and credential, and 403 with
  // both forbidden and credential. A client that drops its membership has to go by the code.
  const Case cases[] = {
      {"an unknown path must not read as a refused credential",
       [&] { return send(*svc, "POST", "/v2/family/members", "", "{}"); }, 404, "not-found"},
      {"an unknown family code on join is no credential's end",
       [&] { return join(eve, "ZZZZZ-ZZZZZ", "ZZZZ-ZZZZ"); }, 404, "not-found"},
      {"a member's refused invite is no credential's end",
       [&] {
         return ana.ask(*svc, "family/invite",
                        {{"email", nullptr}, {"family", g.code}, {"name", "X"}});
       },
       403, "forbidden"},
      {"an unknown credential ends the membership",
       [&] { return members(ana, "no-such-credential"); }, 404, "credential"},
      {"another computer's credential ends nothing of its own but is refused as such",
       [&] { return members(eve, ana_key); }, 403, "credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.ask();
    EXPECT_EQ(r.status, c.status) << r.body;
    std::string code;
    text_of(r, &code);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(DirectoryService, WritesWaitWhileTheDatabaseFileIsGone) {
  auto [g, ana_key] = with_ana();
  const auto file = dir / "directory.db";
  const auto kept = dir / "kept.db";
  // A second name for the same file. Removing the first name then leaves the contents intact, and
  // the rename further down brings back the very file the service has open, which a copy would
  // not.
  std::filesystem::create_hard_link(file, kept);
  std::filesystem::remove(file);
  auto r = org.ask(*svc, "family/invite", {{"email", nullptr}, {"family", g.code}, {"name", "Bo"}});
  EXPECT_EQ(r.status, 503u) << "a write into a deleted file would be lost at the next start";
  std::string code;
  EXPECT_EQ(text_of(r, &code), "the directory is unavailable, try again later");
  EXPECT_EQ(code, "unavailable");
  EXPECT_EQ(org.ask(*svc, "family/create", {{"me", "P"}, {"name", "Later"}, {"relays", {}}}).status,
            503u)
      << "no group is made either";

  std::filesystem::rename(kept, file);
  auto bo = invite(org, g.code, "Bo");
  ASSERT_TRUE(bo.contains("invite")) << "writes go on once the file is back";
  // Reopening by path proves that the write reached the file now in the directory, not just the
  // handle the old service held.
  svc.reset();
  svc = std::make_unique<Service>(file);
  auto pending = parsed(members(org, g.key))["invites"];
  // Both invite requests named Bo, so a count of two would mean that the refused one had been
  // kept.
  ASSERT_EQ(pending.size(), 1u) << "what was written after the return survives a restart";
  EXPECT_EQ(pending[0]["name"], "Bo");
}

TEST(DirectoryCallers, SeenSignaturesAreBoundedAndForgottenAfterTheirWindow) {
  // Room for two signatures, so the third has to wait until one expires.
  directory::Seen seen(2);
  using O = directory::Seen::Outcome;
  struct Case {
    const char* label;
    std::string sig;
    std::uint64_t until;
    std::uint64_t now;
    O outcome;
  };
  // The rows share one table, so their order matters. At 70 it holds a (until 100) and b (until
  // 120), and c is turned away. At 101 a has expired and c fits. At 121 b has expired too, so a is
  // taken again as if new.
  const Case cases[] = {
      {"a first signature is taken", "a", 100, 10, O::first},
      {"a copy within its window is refused", "a", 100, 50, O::again},
      {"a second one fills the table", "b", 120, 60, O::first},
      {"past the capacity nothing new is taken, so memory stays bounded", "c", 130, 70, O::full},
      {"once the first has expired there is room again", "c", 130, 101, O::first},
      {"an expired signature is forgotten, its own expiry refuses it elsewhere", "a", 200, 121,
       O::first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(seen.record(c.sig, c.until, c.now), c.outcome);
  }
}

TEST(DirectoryCallers, BudgetsForgetQuietCallersAndBoundTheTable) {
  // One request regained per second, a burst of two, and room for two callers.
  directory::Budgets budgets(1, 2, 2);
  auto t = directory::Budgets::Clock::now();
  EXPECT_TRUE(budgets.take("a", t));
  EXPECT_TRUE(budgets.take("a", t));
  EXPECT_FALSE(budgets.take("a", t)) << "the burst is spent";
  EXPECT_TRUE(budgets.take("b", t));
  EXPECT_FALSE(budgets.take("c", t)) << "the table is full of recent callers";
  // The clock is passed in, so no sleep is needed. Three seconds at one per second restore the two
  // requests of a and the one of b, so both are back at a full burst and their places can be
  // reused.
  t += std::chrono::seconds(3);
  EXPECT_TRUE(budgets.take("c", t)) << "callers whose budget came back whole are forgotten";
  EXPECT_TRUE(budgets.take("a", t)) << "a forgotten caller starts with its whole burst";
}

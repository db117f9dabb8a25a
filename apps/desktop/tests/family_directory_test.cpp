// The directory client against a scripted HTTPS service: what each request sends, how each
// answer is read, and how answers change the credentials, the registry and the caches.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/file.hpp"
#include "core/text.hpp"
#include "family_directory.hpp"
#include "http/testing.hpp"
#include "i18n.hpp"
#include "p2p/key.hpp"
#include "testing.hpp"

using namespace lumora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;
namespace json = core::json;
using family::Family;
using http::testing::Received;
using http::testing::Script;
using http::testing::ScriptedServer;

namespace {

// Both strings are 64 lower-case hex digits, the form `cache_path` accepts for a node. They differ
// in the first character, which `member()` turns into the names "ma" and "mb".
const std::string node_a(64, 'a');
const std::string node_b(64, 'b');

// Encodes six bytes in base58, the form `cache_path` accepts for a share. The seed is the first
// byte, so the same seed gives the same id and a test can rebuild an id instead of keeping it.
std::string share_id(std::uint8_t seed) {
  return core::base58(std::vector<std::uint8_t>{seed, 2, 3, 4, 5, 6});
}

// With `fam` true and no groups given, the share is visible to every group. With groups given, it
// is visible to those alone.
registry::Zadud share(std::uint8_t seed, bool fam, std::vector<std::string> groups = {}) {
  registry::Zadud z;
  z.id = share_id(seed);
  z.name = "s" + std::to_string(seed);
  z.path = "/srv/s" + std::to_string(seed);
  z.family = fam;
  z.groups = std::move(groups);
  return z;
}

// Fills in each key of a member record. The reader refuses a record that lacks one, so a test that
// wants that error has to write its JSON by hand.
json::Value member(const std::string& node, std::vector<std::string> shares) {
  return {{"name", "m" + node.substr(0, 1)},
          {"node", node},
          {"relays", json::Value::array()},
          {"shares", shares},
          {"seen", 1},
          {"organizer", false}};
}

// Builds the service's answer for one group. Without `key` the field is left out entirely, which
// `apply` reads as "keep the credential that asked"; with it, the answer brings a credential of
// its own.
std::string directory(const std::string& code, std::vector<json::Value> members,
                      std::optional<std::string> key = std::nullopt) {
  json::Value d = {
      {"name", "Group " + code}, {"code", code}, {"organizer", false}, {"members", members}};
  if (key) d["key"] = *key;
  return d.dump();
}

// The directory service's own refusal.
std::string refusal(const std::string& code, const std::string& text) {
  // Both fields are needed. A body holding only "refusal" does not count as the service's own
  // refusal, as `OnlyTheServicesRefusalForgetsAGroup` checks.
  return json::Value{{"refusal", code}, {"text", text}}.dump();
}

// Runs a client against a scripted server, with its files in a temporary folder. The member order
// matters: the initializer of `fam` calls `make`, which reads `dir`, `io` and `server`, so those
// three must be declared above it.
struct Directory : ::testing::Test {
  lumora::testing::TempDir dir;
  asio::io_context io;
  ScriptedServer server{[](const Received&) { return Script::reply(200); }};
  std::shared_ptr<Family> fam = make(1000ms);

  // The scripted server's certificate is handed over as an additional one, so that the client can
  // complete a TLS exchange with it. `limit` bounds a request; the fixture's own client gets 1000
  // ms.
  std::shared_ptr<Family> make(std::chrono::milliseconds limit) {
    family::Service s;
    s.url = server.url();
    s.extra_pem = {server.certificate().cert_pem};
    s.timeout = limit;
    return Family::create(io.get_executor(), dir.path(), s);
  }
  // Opened anew at each call, so a `load()` in a test shows what is on disk and not a state the
  // test kept.
  registry::Home home() { return registry::Home::open(dir.path()); }
  // Gives the same script to each request from now on. The lambda holds its own copy because it
  // outlives this call.
  void answer(Script s) {
    server.set_answer([s](const Received&) { return s; });
  }
  // Answers each request with the script for its path (the last one once they run out).
  void answer_in_turn(std::vector<Script> scripts) {
    // The scripts go out in order of arrival; the request itself is not looked at. List and mutex
    // sit behind shared pointers so that copies of the handler consume one common list, and the
    // mutex covers calls from the server's threads. At least one script is required, since
    // `front()` is taken unconditionally.
    auto left = std::make_shared<std::vector<Script>>(std::move(scripts));
    auto mu = std::make_shared<std::mutex>();
    server.set_answer([left, mu](const Received&) {
      std::lock_guard lock(*mu);
      auto s = left->front();
      // The last script is never removed. With two scripts, the first request gets the first one,
      // and the second and each later request get the second.
      if (left->size() > 1) left->erase(left->begin());
      return s;
    });
  }
  // This is the id sent as "machine" in the bodies, and it is also the public key that checks the
  // request signature.
  std::string machine() { return family::machine_id(dir.path()); }
  // Two groups: G1 with member A, G2 with member B; credentials k1 and k2.
  void two_groups() {
    // The order of this list is the order in which `directory()` asks, so the first script of a
    // test answers G1 and the second answers G2.
    Family::save_stored(dir.path(), {{"k1", "G1", {}}, {"k2", "G2", {}}});
    registry::Registry r;
    // Share 1 lists no groups and so is visible to both; share 2 names G2 only. Forgetting G1
    // therefore has to change share 1 and leave share 2 as it is.
    r.shares = {share(1, true), share(2, true, {"G2"})};
    r.families = {
        registry::Family{
            "one", "G1", false, {registry::Member{"A", node_a, {}, {share_id(7)}, 1, false}}},
        registry::Family{
            "two", "G2", false, {registry::Member{"B", node_b, {}, {share_id(8)}, 1, false}}}};
    home().save(r);
  }
  // Puts the record both on disk and in memory. The client reads the cache folder when it is
  // created, so a file written afterwards would not appear in `caches` by itself, and the tests
  // check that both places are cleared.
  void cache(const std::string& node, const std::string& zadud) {
    family::Cached c;
    c.name = "x";
    auto p = *Family::cache_path(dir.path(), node, zadud);
    sfs::create_directories(p.parent_path());
    family::write_json(p, c.to_json());
    std::lock_guard lock(fam->caches.mu);
    fam->caches.value[{node, zadud}] = c;
  }
  // Adds the item in memory only. The queue file is written when the client itself saves, which
  // lets a test tell whether it did.
  void queue_for(const std::string& node, std::uint64_t id, family::Step state) {
    family::Item i;
    i.id = id;
    i.node = node;
    i.dest = dir / "dl" / std::to_string(id);
    i.state = state;
    std::lock_guard lock(fam->queue.mu);
    fam->queue.value.push_back(i);
  }
  // Returns the chained message of what `fn` throws, or the text "no error" when it returns
  // normally, so one string comparison serves success and failure.
  std::string error_of(const std::function<void()>& fn) { return lumora::testing::error_chain(fn); }
};

}  // namespace

// `post` without a result type expects null, and an empty body counts as null. Here 204 is as good
// as 200, whereas the members request takes no success status but 200 (see `MembersStatusRules`).
TEST_F(Directory, LeaveAndRemoveAcceptOnlyNull) {
  struct Case {
    const char* label;
    Script script;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"an empty answer is success", Script::reply(200), ""},
      {"null is success", Script::reply(200, "null"), ""},
      {"another 2xx with null is success", Script::reply(204), ""},
      {"an object is refused although the service accepted", Script::reply(200, "{}"),
       "invalid type: expected null, found an object"},
      {"a refusal is its text, nothing prepended", Script::reply(403, "not a member"),
       "not a member"},
      {"the service's refusal is its text alone",
       Script::reply(403, refusal("forbidden", "only the organizer may remove members")),
       "only the organizer may remove members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The script is repeated for both paths below, so each case checks that leave and remove read
    // answers alike.
    answer(c.script);
    for (auto path : {"family/leave", "family/remove"}) {
      EXPECT_EQ(error_of([&] {
                  family::post(*fam, path, {{"key", "k"}});
                }),
                c.error.empty() ? "no error" : c.error);
    }
  }
}

TEST_F(Directory, RefusalTextIsTheWholeError) {
  answer(Script::reply(409, "this invitation has already been used"));
  EXPECT_EQ(error_of([&] {
              family::post<family::Directory>(*fam, "family/join",
                                              {{"family", "ABCDEF"}, {"invite", "GHIJKL"}});
            }),
            "this invitation has already been used");
  // The same empty 200 that is a success for the untyped `post` has to fail here, because a
  // directory record cannot be read from nothing.
  answer(Script::reply(200, ""));
  EXPECT_NE(error_of([&] { family::post<family::Directory>(*fam, "family/join", {}); }), "no error")
      << "an empty answer where a record is expected is the reader's error";
}

TEST_F(Directory, BodiesAreSortedSignedAndCarryTheLanguage) {
  answer(Script::reply(200, "null"));
  // The language is shared by the whole process. It is put back to "en" after the request so that
  // later tests do not run in French.
  i18n::set("fr");
  // Keys given in reverse order must still leave in ascending byte order.
  json::Value body = json::Value::object();
  body["relays"] = json::Value::array({"https://r"});
  body["name"] = "Nora";
  body["me"] = "Moi";
  body["machine"] = "m";
  family::post(*fam, "family/leave", body);
  i18n::set("en");
  auto got = server.received().back();
  EXPECT_EQ(got.target, "/family/leave");
  // "machine" comes before "me" because 'a' sorts before 'e' at the second byte. The order must be
  // fixed because the signature covers these exact bytes.
  EXPECT_EQ(got.body, R"({"machine":"m","me":"Moi","name":"Nora","relays":["https://r"]})");
  EXPECT_EQ(got.header("accept-language"), "fr");
  EXPECT_EQ(got.header("content-type"), "application/json");

  auto sig = got.header(std::string(family::signature_header));
  ASSERT_TRUE(sig);
  // The header reads time, nonce and hex signature, separated by dots. If there were no dot at
  // all, `dot + 1` would wrap round to 0 and the second search would fail as well, so the one
  // assertion below covers both dots.
  auto dot = sig->find('.');
  auto second = sig->find('.', dot + 1);
  ASSERT_NE(second, std::string::npos);
  auto time = std::stoull(sig->substr(0, dot));
  EXPECT_NEAR(static_cast<double>(time), static_cast<double>(registry::now()), 5);
  auto nonce = sig->substr(dot + 1, second - dot - 1);
  EXPECT_EQ(nonce.size(), 32u);
  // The signature is 64 bytes, so 128 hex digits are expected after the second dot.
  auto raw = core::unhex(sig->substr(second + 1));
  ASSERT_TRUE(raw && raw->size() == 64);
  p2p::Signature s{};
  std::copy(raw->begin(), raw->end(), s.begin());
  // The signed text is rebuilt from what the server received, just as a service would do it. The
  // path goes in without its leading slash, although the request target is "/family/leave".
  auto text = family::signed_text("POST", family::signed_host(server.url()), "family/leave", time,
                                  nonce, got.body);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(p2p::verify(p2p::NodeId::parse(machine()), bytes, s))
      << "the signature is the node key's over method, host, path, time, nonce and body";
  // Changing a single bit of the text must make the check fail; otherwise the success above would
  // prove nothing.
  text.back() ^= 1;
  bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_FALSE(p2p::verify(p2p::NodeId::parse(machine()), bytes, s));
}

TEST_F(Directory, MembersAndRemoveBodiesByteForByte) {
  // The first credential has no code: its group is not known yet, so its shares cannot be narrowed
  // to one group.
  Family::save_stored(dir.path(), {{"k1", "", {}}, {"k2", "G2", {}}});
  registry::Registry r;
  r.relays = {"https://relay.example"};
  // The four shares cover the choices: 1 is for every group, 2 is private, 3 is for G2 alone and 4
  // is for G9 alone.
  r.shares = {share(1, true), share(2, false), share(3, true, {"G2"}), share(4, true, {"G9"})};
  r.families = {registry::Family{"one", "G1", false, {}}, registry::Family{"two", "G2", false, {}},
                registry::Family{"nine", "G9", false, {}}};
  home().save(r);
  answer_in_turn({Script::reply(200, directory("G1", {member(machine(), {})})),
                  Script::reply(200, directory("G2", {member(machine(), {})}))});
  fam->directory();
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  const auto m = machine();
  // Credential k1 sends shares 1, 3 and 4, leaving out only the private one. Credential k2 has the
  // code G2 and sends 1 and 3, since share 4 belongs to another group.
  EXPECT_EQ(got[0].body, R"({"key":"k1","machine":")" + m +
                             R"(","relays":["https://relay.example"],"shares":[")" + share_id(1) +
                             R"(",")" + share_id(3) + R"(",")" + share_id(4) + R"("]})")
      << "a credential without a code sends every family share";
  EXPECT_EQ(got[1].body, R"({"key":"k2","machine":")" + m +
                             R"(","relays":["https://relay.example"],"shares":[")" + share_id(1) +
                             R"(",")" + share_id(3) + R"("]})");

  server.set_answer([](const Received&) { return Script::reply(200); });
  // With no credentials stored, `remove` still sends its request. It names the group by its code
  // and passes the empty invitation on as an empty string.
  Family::save_stored(dir.path(), {});
  EXPECT_EQ(family::remove(*fam, "G2", node_b, ""), std::nullopt);
  EXPECT_EQ(server.received().back().body,
            R"({"family":"G2","invite":"","machine":")" + m + R"(","member":")" + node_b + R"("})");

  // An empty registry leaves no relays and no shares to send. Both keys must still appear as `[]`,
  // neither dropped nor null.
  home().save(registry::Registry{});
  Family::save_stored(dir.path(), {{"k9", "", {}}});
  answer(Script::reply(200, directory("G1", {})));
  fam->directory();
  EXPECT_EQ(server.received().back().body,
            R"({"key":"k9","machine":")" + m + R"(","relays":[],"shares":[]})")
      << "empty lists are sent, in order";
}

TEST_F(Directory, MembersRefusedForgetsThatGroupOnly) {
  two_groups();
  cache(node_a, share_id(7));
  cache(node_b, share_id(8));
  {
    std::lock_guard lock(fam->conns.mu);
    // Null guests are enough, because the test looks only at whether the map still has an entry
    // for the node.
    fam->conns.value[node_a] = std::make_shared<guest::Guest>(nullptr, nullptr);
    fam->conns.value[node_b] = std::make_shared<guest::Guest>(nullptr, nullptr);
  }
  fam->online.value = {{node_a, true}, {node_b, false}};
  // The three items separate the rules: unfinished for the member who goes, finished for the same
  // member, and running for the member who stays.
  queue_for(node_a, 1, family::Step::waiting);
  queue_for(node_a, 2, family::Step::done);
  queue_for(node_b, 3, family::Step::running);
  answer_in_turn({Script::reply(404, refusal("credential", "unknown family group")),
                  Script::reply(200, directory("G2", {member(node_b, {share_id(8)})}))});
  ::testing::internal::CaptureStderr();
  // A refused credential does not make the call fail. It is reported on stderr, its group is
  // forgotten, and the exchange goes on to the next credential.
  EXPECT_TRUE(fam->directory());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "groupe familial : unknown family group\n");
  EXPECT_EQ(server.received().size(), 2u) << "the other group is still asked";
  EXPECT_EQ(Family::stored(dir.path()), (std::vector<family::Stored>{{"k2", "G2", {}}}));
  auto r = home().load();
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].code, "G2");
  EXPECT_FALSE(fam->caches.value.contains({node_a, share_id(7)}));
  // The index must go from disk as well as from memory, or the next start would load it again.
  EXPECT_FALSE(sfs::exists(*Family::cache_path(dir.path(), node_a, share_id(7))));
  EXPECT_TRUE(fam->caches.value.contains({node_b, share_id(8)}));
  EXPECT_TRUE(sfs::exists(*Family::cache_path(dir.path(), node_b, share_id(8))));
  EXPECT_FALSE(fam->conns.value.contains(node_a));
  EXPECT_TRUE(fam->conns.value.contains(node_b));
  EXPECT_FALSE(fam->online.value.contains(node_a));
  const auto& q = fam->queue.value;
  EXPECT_EQ(q[0].state, family::Step::failed);
  EXPECT_EQ(q[0].error, i18n::t().family_stopped);
  EXPECT_EQ(q[1].state, family::Step::done) << "finished items are not touched";
  EXPECT_EQ(q[2].state, family::Step::running) << "members still in a group keep downloading";
  // Share 1 had an empty list while G1 and G2 were known. With G1 gone the list is spelled out as
  // {"G2"}; left empty, it would go on meaning every group.
  EXPECT_EQ(r.shares[0].groups, (std::vector<std::string>{"G2"}))
      << "a share visible to every group lost the forgotten one";
}

TEST_F(Directory, MembersStatusRules) {
  struct Case {
    const char* label;
    std::vector<Script> scripts;
    // The number of requests the server must have seen: 1 means the exchange stopped at the first
    // credential, 2 means it went on to the second.
    std::size_t asked;
    std::string error;
  };
  // The 403 case has a single script, which `answer_in_turn` repeats, so both groups are refused
  // and the call still ends without an error. In the 201 case the body itself becomes the error
  // text, even though it is a well-formed directory.
  const Case cases[] = {
      {"403 forgets the group like 404",
       {Script::reply(403, refusal("credential", "no longer a member"))},
       2,
       "no error"},
      {"201 is a refusal, not an answer",
       {Script::reply(201, directory("G1", {}))},
       1,
       directory("G1", {})},
      {"the first credential failing stops the second",
       {Script::reply(500, "internal error"), Script::reply(200, directory("G2", {}))},
       1,
       "internal error"},
      {"a body cut after the status reads as empty: the reader's error",
       {Script::reply(200, directory("G1", {})).cut(10)},
       1,
       "expected an object for struct Directory"},
      {"a member without one of its keys is the reader's error",
       {Script::reply(200,
                      R"({"name":"n","code":"G1","organizer":false,"members":[{"name":"x"}]})")},
       1,
       "missing field `node`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case may remove credentials and registry records, so each one starts from two fresh
    // groups.
    two_groups();
    // The server keeps its list of requests across cases, so only the difference counts.
    auto before = server.received().size();
    answer_in_turn(c.scripts);
    ::testing::internal::CaptureStderr();
    auto err = error_of([&] { fam->directory(); });
    ::testing::internal::GetCapturedStderr();
    // The expected text may stand anywhere in the chain, since the cause follows other words. For
    // a success it is found in "no error".
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(server.received().size() - before, c.asked);
  }
}

// A wrong address, a captive portal or a proxy answers 403 or 404 too: only the service's
// own refusal of the credential may end a membership.
TEST_F(Directory, OnlyTheServicesRefusalForgetsAGroup) {
  struct Case {
    const char* label;
    Script script;
    bool forgets;
  };
  // The status is 403 or 404 throughout, so it decides nothing here. What ends a membership is a
  // JSON body whose "refusal" is "credential" and which also carries a "text".
  const Case cases[] = {
      {"a proxy's 404 page must not end the membership",
       Script::reply(404, "<html><body>Not Found</body></html>"), false},
      {"a captive portal's 403 must not end the membership",
       Script::reply(403, "Please log in to the hotel network"), false},
      {"the service's 404 for a path it does not serve must not end the membership",
       Script::reply(404, refusal("not-found", "not found")), false},
      {"JSON that only looks like a refusal must not end the membership",
       Script::reply(404, R"({"refusal":"credential"})"), false},
      {"the service's refusal of the credential ends it",
       Script::reply(404, refusal("credential", "unknown family group")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    two_groups();
    // The second script is needed only when the first group is forgotten; in the other cases the
    // error ends the call before G2 is asked.
    answer_in_turn({c.script, Script::reply(200, directory("G2", {member(node_b, {})}))});
    ::testing::internal::CaptureStderr();
    auto err = error_of([&] { fam->directory(); });
    auto printed = ::testing::internal::GetCapturedStderr();
    auto keys = Family::stored(dir.path());
    if (c.forgets) {
      EXPECT_EQ(err, "no error");
      EXPECT_EQ(printed, "groupe familial : unknown family group\n");
      EXPECT_EQ(keys, (std::vector<family::Stored>{{"k2", "G2", {}}}));
    } else {
      // `rfind` with position 0 can match only at the very start, so this checks that the error
      // begins with the localized prefix.
      EXPECT_EQ(err.rfind(std::string(i18n::t().directory_unreachable) + ": ", 0), 0u) << err;
      EXPECT_EQ(printed, "");
      EXPECT_EQ(keys.size(), 2u) << "nothing is forgotten";
      EXPECT_EQ(home().load().families.size(), 2u);
    }
  }
}

// A group left while its members answer is on its way stays left.
TEST_F(Directory, ALeaveDuringTheExchangeIsNotUndone) {
  two_groups();
  auto members = directory("G1", {member(node_a, {})});
  auto fam_ = fam;
  // `wipe` runs here while `directory()` is still waiting for this very answer. That works only as
  // long as `directory()` holds no lock that `wipe` needs during an exchange; otherwise the
  // request would run into its time limit.
  server.set_answer([fam_, members](const Received& r) {
    // The user leaves G1 while the service answers its members request.
    if (r.body.find("\"k1\"") != std::string::npos) fam_->wipe("k1");
    return r.body.find("\"k1\"") != std::string::npos
               ? Script::reply(200, members)
               : Script::reply(200, directory("G2", {member(node_b, {})}));
  });
  fam->directory();
  EXPECT_EQ(Family::stored(dir.path()), (std::vector<family::Stored>{{"k2", "G2", {}}}))
      << "the answer for the left group must not bring its credential back";
  // The registry is checked as well as the credentials, because applying the late answer would
  // write to both.
  auto r = home().load();
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].code, "G2");
}

TEST_F(Directory, UnreachableAndSlowService) {
  two_groups();
  // The answer takes 3000 ms and the client's limit is 1000 ms. The bound of 2500 ms below leaves
  // room for a slow machine, yet a client that waited for the whole answer would still fail it.
  answer(Script::reply(200, "late").delayed(3000ms));
  auto t = std::chrono::steady_clock::now();
  auto err = error_of([&] { fam->directory(); });
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2500ms) << "the limit covers the exchange";
  EXPECT_EQ(err.rfind(std::string(i18n::t().directory_unreachable) + ": ", 0), 0u) << err;
  // The 2 stands for the ": " after the prefix, so a longer message means that a cause was added.
  EXPECT_GT(err.size(), i18n::t().directory_unreachable.size() + 2) << "the cause follows";

  std::string url;
  {
    // The server lives only inside this block. Its address stays well formed afterwards, but
    // nobody answers there any more.
    ScriptedServer gone([](const Received&) { return Script::reply(200); });
    url = gone.url();
  }
  family::Service s;
  s.url = url;
  auto lost = Family::create(io.get_executor(), dir.path(), s);
  // The client was created while the language was "en". The Spanish message shows that the text is
  // chosen when the error arises, not when the client is made.
  i18n::set("es");
  err = error_of([&] { family::post(*lost, "family/leave", {}); });
  i18n::set("en");
  EXPECT_EQ(err.rfind("no se puede contactar", 0), 0u) << err;
  EXPECT_EQ(Family::stored(dir.path()).size(), 2u) << "nothing is forgotten for want of an answer";
}

TEST_F(Directory, ApplyKeepsCredentialsRegistryAndCachesInLine) {
  // Join: the empty key, an answer without key.
  fam->apply(family::Directory::from_json(json::parse(directory("G1", {member(node_a, {})}))), "");
  EXPECT_EQ(Family::stored(dir.path()), (std::vector<family::Stored>{{"", "G1", {}}}));

  // The state is set afresh: G1 is known with its key, share 1 is visible to every group, and
  // node_a has two cached indexes.
  Family::save_stored(dir.path(), {{"k1", "G1", {}}});
  registry::Registry r;
  r.shares = {share(1, true), share(2, true, {"G1"})};
  r.families = {registry::Family{"one", "G1", false, {}}};
  home().save(r);
  cache(node_a, share_id(7));
  cache(node_a, share_id(8));

  // An answer without key updates the credential that asked.
  fam->apply(family::Directory::from_json(
                 json::parse(directory("G1", {member(node_a, {share_id(7), share_id(8)})}))),
             "k1");
  EXPECT_EQ(Family::stored(dir.path()), (std::vector<family::Stored>{{"k1", "G1", {}}}));

  // A second group arrives: a share visible to every group stays with the groups known
  // before, and a share the member stopped listing loses its cached index.
  fam->apply(family::Directory::from_json(
                 json::parse(directory("G2", {member(node_a, {share_id(7)})}, "k2"))),
             "");
  auto now = home().load();
  // G1 was the only group known before G2 arrived, so the empty list of share 1 becomes {"G1"}. A
  // group that is joined later thus does not see what was shared before.
  EXPECT_EQ(now.shares[0].groups, (std::vector<std::string>{"G1"}));
  EXPECT_TRUE(now.shares[0].family);
  EXPECT_EQ(Family::stored(dir.path()).size(), 2u);
  // Until this answer, G1's record still lists share 8 for the same member. The caches are checked
  // only now, when neither group lists it any longer.
  fam->apply(
      family::Directory::from_json(json::parse(directory("G1", {member(node_a, {share_id(7)})}))),
      "k1");
  EXPECT_TRUE(fam->caches.value.contains({node_a, share_id(7)}));
  EXPECT_FALSE(fam->caches.value.contains({node_a, share_id(8)}));
  EXPECT_FALSE(sfs::exists(*Family::cache_path(dir.path(), node_a, share_id(8))));

  // A new key for a known group adds a credential; the old one stays.
  fam->apply(family::Directory::from_json(
                 json::parse(directory("G1", {member(node_a, {share_id(7)})}, "k1b"))),
             "k1");
  // The credentials are now k1, k2 and k1b, the new one at the end. Two of them carry the code G1,
  // but the registry keeps a single record for it.
  auto keys = Family::stored(dir.path());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].key, "k1b");
  auto reg = home().load();
  EXPECT_EQ(reg.families.size(), 2u) << "one registry record per code";
}

TEST_F(Directory, Tidy) {
  struct Case {
    const char* label;
    registry::Zadud before;
    std::vector<std::string> codes_before;
    bool family;
    std::vector<std::string> groups;
  };
  // Each case ends with the groups A and B, so C is always the one that went. With {"A", "C"}
  // known before, the share's list {"A", "C"} loses C and gains no B, although B is new. In the
  // last case nobody could see the share before, so it becomes private instead of opening to A and
  // B.
  const Case cases[] = {
      {"every group becomes the groups known before", share(1, true), {"A", "B"}, true, {"A", "B"}},
      {"a group that disappeared is dropped", share(1, true, {"A", "C"}), {"A", "C"}, true, {"A"}},
      {"a share whose groups all disappeared stops being a family share",
       share(1, true, {"C"}),
       {"C"},
       false,
       {}},
      {"a share no group saw stays private", share(1, false), {"A"}, false, {}},
      {"every group with nothing known before becomes no group", share(1, true), {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    registry::Registry r;
    r.families = {registry::Family{"a", "A", false, {}}, registry::Family{"b", "B", false, {}}};
    r.shares = {c.before};
    // `tidy` compares two moments: `r.families` holds the groups as they are now, and the second
    // argument the codes as they were before the change.
    family::tidy(r, c.codes_before);
    EXPECT_EQ(r.shares[0].family, c.family);
    EXPECT_EQ(r.shares[0].groups, c.groups);
  }
}

TEST_F(Directory, WipingTheLastGroupDeletesEverything) {
  two_groups();
  cache(node_a, share_id(7));
  cache(node_b, share_id(8));
  fam->conns.value[node_a] = std::make_shared<guest::Guest>(nullptr, nullptr);
  fam->online.value = {{node_a, true}};
  queue_for(node_a, 1, family::Step::running);
  queue_for(node_b, 2, family::Step::waiting);
  queue_for(node_b, 3, family::Step::failed);
  // The first call ends G1 and stops what belongs to node_a; the second ends G2, and only then is
  // the credential list empty, which deletes its file.
  fam->wipe("k1");
  fam->wipe("k2");
  EXPECT_FALSE(sfs::exists(dir / "family"));
  auto r = home().load();
  EXPECT_TRUE(r.families.empty());
  EXPECT_FALSE(r.shares[0].family) << "no group is left to see it";
  EXPECT_FALSE(sfs::exists(dir / "family-cache"));
  EXPECT_TRUE(fam->caches.value.empty());
  EXPECT_TRUE(fam->conns.value.empty());
  EXPECT_TRUE(fam->online.value.empty());
  for (const auto& i : fam->queue.value) {
    EXPECT_EQ(i.state, family::Step::failed) << i.id;
  }
  EXPECT_EQ(fam->queue.value[2].error, "") << "an item already failed keeps its own error";
  // A new client reads the queue from disk. `queue_for` wrote nothing there, so the failed state
  // it finds can only have been saved by `wipe`.
  EXPECT_EQ(Family::create(io.get_executor(), dir.path())->queue.value[0].state,
            family::Step::failed)
      << "the marking is saved";
}

TEST_F(Directory, WipeWithAnUnreadableRegistryKeepsCachesAndDownloads) {
  two_groups();
  cache(node_a, share_id(7));
  queue_for(node_a, 1, family::Step::waiting);
  // Replaces the registry that `two_groups` saved. Without a readable one there is no telling
  // whether node_a is still a member of another group, so its cache and downloads must stay.
  std::ofstream(dir / "registry.json") << "{ broken";
  fam->wipe("k1");
  EXPECT_EQ(Family::stored(dir.path()), (std::vector<family::Stored>{{"k2", "G2", {}}}))
      << "the credential is removed";
  EXPECT_TRUE(sfs::exists(*Family::cache_path(dir.path(), node_a, share_id(7))));
  EXPECT_TRUE(fam->caches.value.contains({node_a, share_id(7)}));
  EXPECT_EQ(fam->queue.value[0].state, family::Step::waiting);
  EXPECT_EQ(core::read_file(dir / "registry.json"), "{ broken") << "the registry is left alone";
}

TEST_F(Directory, AMemberNodeFromOutsideNeverNamesAPath) {
  // A file outside the cache that a hostile node id would point at.
  std::ofstream(dir / "registry.json") << registry::Registry{}.to_text();
  Family::save_stored(dir.path(), {{"k1", "G1", {}}});
  // Joined without a check, this key would give "family-cache/../registry.json", which is the
  // registry itself. The member in the answer lists no shares, so the entry is due to be dropped
  // and its file would be deleted with it.
  fam->caches.value[{"..", "registry"}] = family::Cached{};
  answer(Script::reply(200, directory("G1", {member("..", {})})));
  fam->directory();
  EXPECT_FALSE(fam->caches.value.contains({"..", "registry"})) << "dropped from memory";
  EXPECT_TRUE(sfs::exists(dir / "registry.json")) << "but no file outside the cache is deleted";
}

TEST_F(Directory, ConcurrentMergesNeverUndoEachOther) {
  // Each thread merges its own group again and again; with read-change-save sequences that
  // overlap without a lock, one would drop the other's credential or registry record.
  Family::save_stored(dir.path(), {});
  registry::Home::open(dir.path()).save(registry::Registry{});
  // The empty second argument makes each round look like a fresh join. After 40 rounds there must
  // still be one credential per key, so applying the same answer again must add nothing.
  auto merge = [&](const std::string& code, const std::string& key) {
    auto d = family::Directory::from_json(json::parse(directory(code, {member(node_a, {})}, key)));
    for (int i = 0; i < 40; ++i) fam->apply(d, "");
  };
  // Changes a field the merges leave alone, and does so through a `Home` of its own each time. The
  // locking therefore has to work between separate `Home` objects on the same folder.
  auto registry_writer = [&] {
    for (int i = 0; i < 40; ++i) {
      registry::Home::open(dir.path()).update([](registry::Registry& r) {
        r.relays = {"https://r"};
      });
    }
  };
  std::thread a(merge, "G1", "k1"), b(merge, "G2", "k2"), c(registry_writer);
  a.join();
  b.join();
  c.join();
  // Read only after all three threads have ended, so what is on disk is the final state: both
  // credentials, both groups and the relay.
  auto keys = Family::stored(dir.path());
  EXPECT_EQ(keys.size(), 2u);
  auto r = home().load();
  EXPECT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.relays, (std::vector<std::string>{"https://r"}));
}

// The data folder: registry.json's exact form, lenient reading, modes, the node key, and
// concurrent load-change-save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "core/error.hpp"
#include "core/file.hpp"
#include "registry.hpp"
#include "testing.hpp"

namespace lumora::registry {
namespace {

using testing::error_chain;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds one record that covers the forms the writer must handle: a share with groups and one
// without, an invitation with an expiry and one without, a family with members and an empty one,
// plus accented letters and quotes in names. The tests below compare its saved bytes with
// `golden`, so a change here needs the same change in that text.
Registry sample() {
  Registry r;
  r.relays = {"https://relay.example.org"};
  r.webapp = "https://app.example.org";
  r.stun = {"stun:stun.example.org:3478"};
  // The records are filled by position, so the order of the values must follow the order of the
  // fields. Here that is id, name, path, created_at, family flag, groups; swapping two values of
  // the same type would still compile.
  r.shares.push_back(
      Zadud{"4Hc3Yx8V", "Photos été", "/home/ana/Photos", 1700000000, true, {"FAM-1"}});
  r.shares.push_back(Zadud{"9aB", "Docs \"v2\"", "/srv/docs", 1700000001, false, {}});
  // The two flags are browse, then download. This invitation has only the first set and the next
  // one has both, so a writer that mixed them up would show in `golden`. The expiry comes before
  // the creation time here, as it does in the file.
  r.invites.push_back(
      Invite{"inv1", "4Hc3Yx8V", "Bob", std::string(64, 'a'), true, false, 1800000000, 1700000002});
  r.invites.push_back(
      Invite{"inv2", "9aB", "inv2", std::string(64, 'b'), true, true, std::nullopt, 1700000003});
  // The first member has shares and no relays, the second relays and no shares, and their
  // organizer flags differ, so exchanged fields cannot cancel out. Node texts as short as "00ff"
  // are no full node ids and must come through a save and load as they are.
  r.families.push_back(Family{"Maison",
                              "FAM-1",
                              true,
                              {Member{"Léa", "00ff", {}, {"4Hc3Yx8V"}, 1700000004, false},
                               Member{"Tom", "11ee", {"https://relay.example.org"}, {}, 0, true}}});
  // A family without members is still written with `"members": []`. This differs from a share's
  // groups, whose key is left out when the list is empty.
  r.families.push_back(Family{"Vide", "FAM-2", false, {}});
  return r;
}

// Every byte is fixed: other programs and older versions read this file.
constexpr std::string_view golden = R"({
  "relays": [
    "https://relay.example.org"
  ],
  "webapp": "https://app.example.org",
  "stun": [
    "stun:stun.example.org:3478"
  ],
  "shares": [
    {
      "id": "4Hc3Yx8V",
      "name": "Photos été",
      "path": "/home/ana/Photos",
      "created_at": 1700000000,
      "family": true,
      "groups": [
        "FAM-1"
      ]
    },
    {
      "id": "9aB",
      "name": "Docs \"v2\"",
      "path": "/srv/docs",
      "created_at": 1700000001,
      "family": false
    }
  ],
  "invites": [
    {
      "id": "inv1",
      "zadud": "4Hc3Yx8V",
      "name": "Bob",
      "secret_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "browse": true,
      "download": false,
      "expires_at": 1800000000,
      "created_at": 1700000002
    },
    {
      "id": "inv2",
      "zadud": "9aB",
      "name": "inv2",
      "secret_hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "browse": true,
      "download": true,
      "expires_at": null,
      "created_at": 1700000003
    }
  ],
  "families": [
    {
      "name": "Maison",
      "code": "FAM-1",
      "organizer": true,
      "members": [
        {
          "name": "Léa",
          "node": "00ff",
          "relays": [],
          "shares": [
            "4Hc3Yx8V"
          ],
          "seen": 1700000004,
          "organizer": false
        },
        {
          "name": "Tom",
          "node": "11ee",
          "relays": [
            "https://relay.example.org"
          ],
          "shares": [],
          "seen": 0,
          "organizer": true
        }
      ]
    },
    {
      "name": "Vide",
      "code": "FAM-2",
      "organizer": false,
      "members": []
    }
  ]
})";

// Saves the sample through Home and checks the raw bytes, the record read back, the file mode and
// that no temporary file stays behind. The byte check comes before the load, so a writer and a
// reader that share the same mistake cannot pass together.
TEST(RegistryFile, SavedBytesAreExact) {
  TempDir dir;
  auto home = Home::open(dir.path());
  home.save(sample());
  EXPECT_EQ(read_file(dir / "registry.json"), golden);
  EXPECT_EQ(home.load(), sample());
  EXPECT_EQ(mode_of(dir / "registry.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.json.tmp"));
}

TEST(RegistryFile, DefaultRecordIsWrittenWithAllSixKeys) {
  TempDir dir;
  auto home = Home::open(dir.path());
  home.save(Registry{});
  // Doubled braces are fmt's escape for a literal brace. The web address and the STUN server are
  // taken from the default functions, so the test fixes the layout and not their values. Empty
  // lists stay on one line as `[]`, and there is no newline after the last brace.
  auto expected = fmt::format(
      "{{\n  \"relays\": [],\n  \"webapp\": \"{}\",\n  \"stun\": [\n    \"{}\"\n  ],\n"
      "  \"shares\": [],\n  \"invites\": [],\n  \"families\": []\n}}",
      default_webapp(), default_stun().at(0));
  EXPECT_EQ(read_file(dir / "registry.json"), expected);
}

TEST(RegistryFile, MissingFileIsTheDefaultRecordAndIsNotCreated) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // Loading with no file present gives the default record without an error, and the last check of
  // this test makes sure that a mere read leaves the folder as it was.
  auto r = home.load();
  EXPECT_EQ(r, Registry{});
  EXPECT_TRUE(r.relays.empty());
  EXPECT_EQ(r.webapp, default_webapp());
  // The size is asserted, not just expected, because the next line indexes the list: on an empty
  // list the test must stop here and not read past its end.
  ASSERT_EQ(r.stun.size(), 1u);
  EXPECT_TRUE(r.stun[0].starts_with("stun:") && r.stun[0].ends_with(":19302")) << r.stun[0];
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.json"));
}

// One row of the lenient-reading table: the text placed in registry.json and what loading it must
// give. The label goes into the failure trace, so a failing row can be found without counting.
struct ReadCase {
  const char* label;
  std::string text;
  // Empty: the text must load; otherwise a part of the expected error chain.
  std::string error;
  // Runs on the loaded record, and just for rows that must load. The default accepts any record,
  // which lets error rows leave it out.
  std::function<void(const Registry&)> check = [](const Registry&) {};
};

// The smallest valid group and share, spliced into larger texts by both table tests below. The
// share leaves out `family` and `groups` on purpose, since rows here rely on those two keys being
// optional.
const std::string group = R"({"name":"G","code":"C","organizer":false,"members":[]})";
const std::string share = R"({"id":"s","name":"n","path":"/x","created_at":1})";

// Each row gets a folder of its own, so no file carries over from one row to the next. Rows that
// load are also saved and loaded again; rows that fail must leave the file's text untouched.
TEST(RegistryFile, ReadsLeniently) {
  const ReadCase cases[] = {
      {"empty object is the default record", "{}", "",
       [](const Registry& r) { EXPECT_EQ(r, Registry{}); }},
      {"any whitespace around and inside", " \n\t{ \r\n } \n", "",
       [](const Registry& r) { EXPECT_EQ(r, Registry{}); }},
      {"keys in any order, unknown keys skipped with nested values",
       R"({"future":{"a":[1,{"b":null}]},"webapp":"https://w","relays":["r"]})", "",
       [](const Registry& r) {
         EXPECT_EQ(r.webapp, "https://w");
         EXPECT_EQ(r.relays, std::vector<std::string>{"r"});
         // The text has no `stun` key, so the default list must stand in, while the keys that are
         // present replace their defaults. Absence is what brings the default: `null` for `relays`
         // or `webapp` is an error in the rows further down.
         EXPECT_EQ(r.stun, default_stun());
       }},
      {"old singular key with one group record", R"({"family":)" + group + "}", "",
       [](const Registry& r) {
         // An ASSERT inside this lambda returns from the lambda alone; the loop still goes on to
         // save and reload the record.
         ASSERT_EQ(r.families.size(), 1u);
         EXPECT_EQ(r.families[0].code, "C");
       }},
      {"families as a list", R"({"families":[)" + group + "," + group + "]}", "",
       [](const Registry& r) { EXPECT_EQ(r.families.size(), 2u); }},
      {"families null means none", R"({"families":null})", "",
       [](const Registry& r) { EXPECT_TRUE(r.families.empty()); }},
      {"share without family and groups", R"({"shares":[)" + share + "]}", "",
       [](const Registry& r) {
         ASSERT_EQ(r.shares.size(), 1u);
         EXPECT_FALSE(r.shares[0].family);
         EXPECT_TRUE(r.shares[0].groups.empty());
         EXPECT_EQ(r.shares[0].path, "/x");
       }},
      {"invitation expiry null and absent both mean none",
       R"({"invites":[{"id":"a","zadud":"s","name":"a","secret_hash":"h","browse":true,)"
       R"("download":false,"expires_at":null,"created_at":1},{"created_at":2,"id":"b",)"
       R"("zadud":"s","name":"b","secret_hash":"h","browse":true,"download":true}]})",
       "",
       [](const Registry& r) {
         ASSERT_EQ(r.invites.size(), 2u);
         EXPECT_FALSE(r.invites[0].expires_at);
         EXPECT_FALSE(r.invites[1].expires_at);
         // The second invitation had no expiry key at all, yet the writer puts the key out with
         // `null`. Reading accepts both forms and writing uses this one.
         EXPECT_NE(r.to_text().find("\"expires_at\": null"), std::string::npos);
       }},
      {"member with an extra key",
       R"({"families":[{"name":"G","code":"C","organizer":false,)"
       R"("members":[{"name":"m","node":"n","relays":[],"shares":[],"seen":1,)"
       R"("organizer":false,"avatar":"x.png"}]}]})",
       "",
       [](const Registry& r) {
         ASSERT_EQ(r.families.at(0).members.size(), 1u);
         // The key is looked for with a space after the colon, which the input does not have: the
         // text comes from the writer's own layout and is no copy of what was read.
         EXPECT_NE(r.to_text().find(R"("avatar": "x.png")"), std::string::npos);
       }},
      {"member node in upper-case digits is read in the canonical form",
       R"({"families":[{"name":"G","code":"C","organizer":false,)"
       R"("members":[{"name":"m","node":")" +
           std::string(32, 'A') + std::string(32, 'f') +
           R"(","relays":[],"shares":[],"seen":1,"organizer":false},)"
           R"({"name":"x","node":"NotAnId","relays":[],"shares":[],"seen":1,"organizer":false}]}]})",
       "",
       [](const Registry& r) {
         // 32 digits `A` and 32 digits `f` make 64 hex digits, read as 32 times `a` followed by 32
         // times `f`. The lookup by `member` below uses this lower-case text, so an id kept in
         // capitals would not be found under it.
         auto canonical = std::string(32, 'a') + std::string(32, 'f');
         EXPECT_EQ(r.families.at(0).members.at(0).node, canonical);
         EXPECT_TRUE(r.member(canonical));
         // A text that is no node id is kept as it was written.
         EXPECT_EQ(r.families.at(0).members.at(1).node, "NotAnId");
       }},
      {"empty file", "", "invalid registry.json: "},
      {"object followed by other text", "{} x", "invalid registry.json: "},
      {"not an object", "[]", "invalid registry.json: expected an object for struct Registry"},
      {"share without path", R"({"shares":[{"id":"s","name":"n","created_at":1}]})",
       "invalid registry.json: missing field `path`"},
      {"share that is not a record", R"({"shares":[5]})",
       "invalid registry.json: expected an object for struct Zadud"},
      {"member without seen",
       R"({"families":{"name":"G","code":"C","organizer":false,"members":[{"name":"m",)"
       R"("node":"n","relays":[],"shares":[],"organizer":false}]}})",
       "invalid registry.json: data did not match any variant of untagged enum Any"},
      {"families holding a number", R"({"families":5})",
       "invalid registry.json: data did not match any variant of untagged enum Any"},
      {"families list with a bad group", R"({"families":[{"name":"G"}]})",
       "invalid registry.json: data did not match any variant of untagged enum Any"},
      {"family and families are one key", R"({"family":null,"families":[]})",
       "invalid registry.json: duplicate field `families`"},
      {"key given twice", R"({"relays":[],"relays":[]})",
       "invalid registry.json: duplicate field `relays`"},
      {"key given twice in a nested record",
       R"({"shares":[{"id":"s","id":"t","name":"n","path":"/x","created_at":1}]})",
       "invalid registry.json: duplicate field `id`"},
      {"relays null is refused", R"({"relays":null})",
       "invalid registry.json: invalid type for `relays`"},
      {"webapp null is refused", R"({"webapp":null})",
       "invalid registry.json: invalid type for `webapp`"},
      {"negative time", R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":-1}]})",
       "invalid registry.json: invalid value for `created_at`"},
      {"fractional time", R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":1.5}]})",
       "invalid registry.json: invalid value for `created_at`"},
      {"flag as text",
       R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":1,"family":"yes"}]})",
       "invalid registry.json: invalid type for `family`"},
      {"invitation without secret_hash",
       R"({"invites":[{"id":"a","zadud":"s","name":"a","browse":true,"download":false,)"
       R"("created_at":1}]})",
       "invalid registry.json: missing field `secret_hash`"},
  };
  // A row's `error` decides which way it is checked. Error texts are compared as a prefix, so a
  // row can give the whole message or just its opening, such as "invalid registry.json: ", where
  // the parser's detail is left open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto home = Home::open(dir.path());
    write_file(dir / "registry.json", c.text);
    if (c.error.empty()) {
      Registry r;
      // The record is declared outside the macro because the macro's statement has a scope of its
      // own. The message after `<<` is evaluated only when the assertion fails; the second load
      // then fetches the error text to show.
      ASSERT_NO_THROW(r = home.load()) << error_chain([&] { home.load(); });
      c.check(r);
      // What was read writes back and reads again as the same record.
      home.save(r);
      EXPECT_EQ(home.load(), r);
    } else {
      auto got = error_chain([&] { home.load(); });
      EXPECT_TRUE(got.starts_with(c.error)) << got;
      // Reads the file again after the failed load. Putting a default in place of a text that
      // cannot be parsed would lose the user's shares and invitations.
      EXPECT_EQ(read_file(dir / "registry.json"), c.text) << "a bad file is never replaced";
    }
  }
}

// A file written by a newer version carries keys this one does not know; changing one
// record must not strip them from the others, nor from the record changed.
// Registry::parse reads the file form it writes by a path of its own and hands every other
// text to the general reader; both must give the same record or the same error.
TEST(RegistryFile, EveryTextReadsAsTheGeneralReaderReadsIt) {
  // A complete invitation that ends in its closing brace. Two rows below cut that last character
  // off with `substr` and append another key, so nothing may follow the brace here.
  const std::string invite =
      R"({"id":"a","zadud":"s","name":"a","secret_hash":"h","browse":true,"download":false,)"
      R"("expires_at":5,"created_at":1})";
  const std::string member =
      R"({"name":"m","node":"n","relays":["r"],"shares":["s"],"seen":1,"organizer":true})";
  // The rows give no expected result, because the general reader supplies it at run time. A new
  // row needs just a text, valid or not. Raw strings hand backslashes to the parser as JSON
  // escapes, while ordinary literals put the actual bytes in the text. The zero-byte row passes a
  // length of 3, since a string built from the literal alone would end before that byte.
  const std::pair<const char*, std::string> cases[] = {
      {"the saved form of a full record", sample().to_text()},
      {"compact text with every record",
       R"({"relays":["r"],"webapp":"w","stun":[],"shares":[)" + share + R"(],"invites":[)" +
           invite + R"(],"families":[{"name":"G","code":"C","organizer":false,"members":[)" +
           member + "]}]}"},
      {"families as one group record", R"({"families":)" + group + "}"},
      {"simple escapes in a text",
       R"({"shares":[{"id":"s","name":"a\"b\\c\/d\b\f\n\r\t","path":"/x","created_at":1}]})"},
      {"a unicode escape in a text",
       R"({"shares":[{"id":"s","name":"\u00e9\ud83d\ude00","path":"/x","created_at":1}]})"},
      {"a lone surrogate escape", R"({"webapp":"\ud800"})"},
      {"a key written with an escape", R"({"we\u0062app":"https://w"})"},
      {"a key written with an escape, given twice", R"({"webapp":"a","we\u0062app":"b"})"},
      {"UTF-8 text", "{\"webapp\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {"a stray continuation byte", "{\"webapp\":\"caf\x80\"}"},
      {"an overlong encoding", "{\"webapp\":\"\xC0\xAF\"}"},
      {"an encoded surrogate", "{\"webapp\":\"\xED\xA0\x80\"}"},
      {"a text cut inside a sequence", "{\"webapp\":\"\xC3\"}"},
      {"a control character in a text", "{\"webapp\":\"a\nb\"}"},
      {"an unknown escape", R"({"webapp":"\q"})"},
      {"the largest time",
       R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":18446744073709551615}]})"},
      {"a time past 64 bits",
       R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":18446744073709551616}]})"},
      {"minus zero", R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":-0}]})"},
      {"a leading zero", R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":01}]})"},
      {"an exponent", R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":1e3}]})"},
      {"a time as text", R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":"1"}]})"},
      {"a flag as null",
       R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":1,"family":null}]})"},
      {"groups as null",
       R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":1,"groups":null}]})"},
      {"a literal in capitals",
       R"({"shares":[{"id":"s","name":"n","path":"/x","created_at":1,"family":True}]})"},
      {"a literal cut short", R"({"families":nul})"},
      {"a literal run on", R"({"families":nullx})"},
      {"a trailing comma in an object", R"({"relays":[],})"},
      {"a trailing comma in a list", R"({"relays":["r",]})"},
      {"a missing colon", R"({"relays" []})"},
      {"a text that is not closed", R"({"webapp":"w)"},
      {"an object that is not closed", R"({"relays":[])"},
      {"two records", "{}{}"},
      {"a byte order mark", "\xEF\xBB\xBF{}"},
      {"a zero byte after the record", std::string("{}\0", 3)},
      {"expiry null",
       R"({"invites":[{"id":"a","zadud":"s","name":"a","secret_hash":"h","browse":true,)"
       R"("download":true,"expires_at":null,"created_at":1}]})"},
      {"a member without organizer",
       R"({"families":[{"name":"G","code":"C","organizer":false,"members":[{"name":"m","node":"n","relays":[],"shares":[],"seen":1}]}]})"},
      {"a member node in capitals",
       R"({"families":[{"name":"G","code":"C","organizer":false,"members":[{"name":"m","node":")" +
           std::string(64, 'F') + R"(","relays":[],"shares":[],"seen":1,"organizer":false}]}]})"},
      {"an unknown key in an invitation",
       R"({"invites":[)" + invite.substr(0, invite.size() - 1) + R"(,"note":"x"}]})"},
      {"the same key twice in an invitation",
       R"({"invites":[)" + invite.substr(0, invite.size() - 1) + R"(,"browse":true}]})"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    std::string general_error;
    Registry general;
    // First the slower route: parse to a JSON value, then build the record from it. Errors are
    // caught and kept as text, so that a row which fails both ways can still be compared.
    try {
      general = Registry::from_json(core::json::parse(text));
    } catch (const core::Error& e) {
      // `Registry::parse` puts this prefix on its errors and the two calls used here do not, so it
      // is added by hand. Without it no failing row could match.
      general_error = "invalid registry.json: " + e.chain();
    }
    std::string error;
    Registry got;
    try {
      got = Registry::parse(text);
    } catch (const core::Error& e) {
      error = e.chain();
    }
    // The messages must agree to the letter, which also covers one reader failing where the other
    // succeeds: the side that succeeded has an empty text. The records are compared only when
    // there was no error, as otherwise both are just default values.
    EXPECT_EQ(error, general_error);
    if (general_error.empty()) {
      EXPECT_EQ(got, general);
    }
  }
}

TEST(RegistryFile, UnknownKeysSurviveALoadChangeSaveAfterTheKnownOnes) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // Puts an unknown key at each level: the root, a share, an invitation, a family and a member.
  // `theme` stands between known keys, so its place after `families` in the saved text shows that
  // the writer moves unknown keys behind the known ones.
  write_file(dir / "registry.json", R"({
  "relays": [],
  "theme": {"dark": true, "accent": [1, 2]},
  "shares": [{"id": "s", "name": "n", "path": "/x", "created_at": 1, "pinned": true}],
  "invites": [{"id": "i", "zadud": "s", "name": "i", "secret_hash": "h", "browse": true,
               "download": false, "created_at": 1, "uses": 3}],
  "families": [{"name": "G", "code": "C", "organizer": false, "colour": "red",
                "members": [{"name": "m", "node": "n", "relays": [], "shares": [], "seen": 1,
                             "organizer": false, "avatar": "x.png"}]}],
  "zeta": null
})");
  // Changes one share and adds another in the same update. The changed share must keep its
  // `pinned` key, and the new one must not pick it up.
  home.update([](Registry& r) {
    r.shares.at(0).name = "renamed";
    r.add_zadud("/", "root");
  });
  auto text = read_file(dir / "registry.json");
  // Checks that the first match of one text comes before the first match of another. Both searches
  // are tested against `npos` on their own: `npos` is the largest value of its type, so a missing
  // unknown key would otherwise pass as coming later.
  auto after = [&](std::string_view known, std::string_view unknown) {
    auto k = text.find(known);
    auto u = text.find(unknown);
    EXPECT_NE(k, std::string::npos) << known;
    EXPECT_NE(u, std::string::npos) << unknown;
    EXPECT_LT(k, u) << unknown << " must follow " << known;
  };
  after(R"("families": [)", R"("theme": {)");
  after(R"("theme": {)", R"("zeta": null)");
  after(R"("family": false,)", R"("pinned": true)");
  after(R"("created_at": 1,)", R"("uses": 3)");
  after(R"("members": [)", R"("colour": "red")");
  after(R"("organizer": false,)", R"("avatar": "x.png")");
  EXPECT_NE(text.find(R"("accent": [)"), std::string::npos);

  auto r = home.load();
  EXPECT_EQ(r.shares.at(0).name, "renamed");
  EXPECT_EQ(r.shares.at(0).unknown, Unknown::parse(R"({"pinned":true})"));
  EXPECT_TRUE(r.shares.at(1).unknown.empty()) << "a new record has no unknown keys";
  // The expected text names `accent` before `dark` and the file has them the other way round, so
  // this equality does not depend on the order of keys inside a nested object.
  EXPECT_EQ(r.unknown, Unknown::parse(R"({"theme":{"accent":[1,2],"dark":true},"zeta":null})"));
  // Saved again unchanged, the file does not move.
  home.save(r);
  // Load followed by save must settle after one pass. If keys changed places each time, the file
  // would differ after saves that changed nothing.
  EXPECT_EQ(read_file(dir / "registry.json"), text);
}

TEST(RegistryFile, EmptyGroupsAreLeftOutAndReadBackEmpty) {
  Registry r;
  r.shares.push_back(Zadud{"s", "n", "/x", 1, true, {}});
  auto text = r.to_text();
  EXPECT_EQ(text.find("groups"), std::string::npos);
  EXPECT_EQ(Registry::parse(text), r);
  // The inner `find` gives the first newline and the outer one the next, so `substr` keeps two
  // lines. Here the newlines are at 1 and 17, and the 17 characters before the second are the
  // brace, its newline and the `relays` line.
  auto lines = text.substr(0, text.find('\n', text.find('\n') + 1));
  EXPECT_EQ(lines, "{\n  \"relays\": [],");
  EXPECT_NE(text.back(), '\n');
}

TEST(RegistryFile, PathThatIsNotUtf8IsNotSaved) {
  TempDir dir;
  auto home = Home::open(dir.path());
  home.save(sample());
  auto r = sample();
  // The bytes 0xFF and 0xFE never occur in UTF-8, though a Linux path may hold them. JSON text
  // cannot carry them, so the save has to fail before it touches the good file, which the next
  // checks confirm.
  r.shares[0].path = std::string("/home/\xff\xfe");
  EXPECT_EQ(error_chain([&] { home.save(r); }), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(dir / "registry.json"), golden);
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.json.tmp"));
}

TEST(RegistryFile, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  auto home = Home::open(dir.path());
  home.save(sample());
  // A folder in the temporary file's place makes the write fail, also for root.
  std::filesystem::create_directory(dir / "registry.json.tmp");
  // The record saved here differs from the one on disk, so an old file that had been replaced
  // after all would show in the byte comparison.
  EXPECT_THROW(home.save(Registry{}), core::Error);
  EXPECT_EQ(read_file(dir / "registry.json"), golden);
}

TEST(RegistryFile, StaleTemporaryFileIsOverwritten) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // Stands for what an interrupted save could leave behind. The next save has to take the name
  // over; refusing because the file exists would block saving until someone removed it.
  write_file(dir / "registry.json.tmp", "{ garbage");
  home.save(sample());
  EXPECT_EQ(home.load(), sample());
}

// The node reloads the file five times a second: an unchanged file must not be parsed again.
TEST(RegistryFile, LoadIfChangedReadsOnlyANewVersion) {
  TempDir dir;
  auto home = Home::open(dir.path());
  auto path = dir / "registry.json";
  // A default Stamp means that no file was seen. With still no file there is no change, so the
  // result is empty. With the same Stamp and a file present, the call below returns the record.
  EXPECT_FALSE(home.load_if_changed(Stamp{})) << "still no file";
  home.save(sample());
  auto first = home.load_if_changed(Stamp{});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->registry, sample());
  EXPECT_TRUE(first->stamp.exists);
  // Both ways of loading must give equal stamps for the same file, so a caller can take its first
  // stamp from `load_stamped` and go on with `load_if_changed`.
  EXPECT_EQ(first->stamp, home.load_stamped().stamp);

  // Garbage of the same size with the old modification time put back: what is not read
  // cannot fail to parse.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    // Mode "r+" writes in place without truncating: the seven letters cover the first seven bytes,
    // and both the size and the inode stay as they were.
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("garbage", f);
    std::fclose(f);
  }
  // `utimensat` takes the access time first and the modification time second, both with
  // nanoseconds. Times put back in whole seconds would not match the stamp, and the garbage would
  // be read.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(home.load_if_changed(first->stamp));

  // A save renames a new file over the old one: same size and time are still a change.
  home.save(sample());
  // Gives the new file the old times as well. Size and modification time now equal the first
  // stamp's, which leaves the inode number to tell the two apart.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto saved = home.load_if_changed(first->stamp);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->registry, sample());
  // The old file still exists while the new one is written beside it, so the two cannot share an
  // inode number.
  EXPECT_NE(saved->stamp.ino, first->stamp.ino);

  // An edit in place that changes the size.
  write_file(path, "{}");
  auto edited = home.load_if_changed(saved->stamp);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->registry, Registry{});

  std::filesystem::remove(path);
  // Removing the file is a change too: the caller gets the default record with a stamp that says
  // no file exists, where an empty result would leave it using the old record.
  auto gone = home.load_if_changed(edited->stamp);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->registry, Registry{});
  EXPECT_FALSE(gone->stamp.exists);
}

TEST(RegistryFile, FileAboveTheSizeLimitIsRefused) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // Whitespace makes a valid record of any size.
  std::string at_limit = "{}" + std::string(max_registry_size - 2, ' ');
  write_file(dir / "registry.json", at_limit);
  // Two braces and `max_registry_size - 2` spaces make exactly the limit, which is still allowed.
  // One more space, written next, is the first size refused.
  EXPECT_EQ(home.load(), Registry{});
  write_file(dir / "registry.json", at_limit + " ");
  EXPECT_EQ(error_chain([&] { home.load(); }),
            fmt::format("registry.json is larger than the limit of {} bytes", max_registry_size));
  EXPECT_THROW(home.load_if_changed(Stamp{}), core::Error);
}

TEST(RegistryFile, UnreadableFileIsAnErrorNotTheDefault) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // A folder under the file's name exists but cannot be read as a file. Just a missing file may
  // count as the default record; any other failure has to reach the caller.
  std::filesystem::create_directory(dir / "registry.json");
  EXPECT_THROW(home.load(), core::Error);
}

// A FIFO named registry.json held the start before its window, and the 200 ms reload for
// ever, in open(); a device would be read without end.
TEST(RegistryFile, WhatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a device",
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto home = Home::open(dir.path());
    c.make(dir / "registry.json");
    // The load runs on a thread of its own so that the wait can have a limit. The future of
    // `std::async` blocks in its destructor until the task ends, so a failed assertion alone would
    // not get the test out of a stuck load.
    auto load = std::async(std::launch::async, [&] { return error_chain([&] { home.load(); }); });
    auto status = load.wait_for(std::chrono::seconds(10));
    // Opening a FIFO for reading waits for a writer, and opening the other end releases it.
    // `O_NONBLOCK` keeps this open from waiting in turn if no reader is there. It happens before
    // the ASSERT below, whose early return would destroy the future and wait.
    if (status != std::future_status::ready) {
      // Let the stuck open go, so that the test ends.
      core::Fd writer(::open((dir / "registry.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    ASSERT_EQ(status, std::future_status::ready) << "the load waits for a writer";
    EXPECT_EQ(load.get(), "registry.json is not a regular file");
    EXPECT_THROW(home.load_if_changed(Stamp{}), core::Error);
  }
}

TEST(HomeFolder, OpenCreatesParentsAndSetsMode0700) {
  TempDir dir;
  auto home = Home::open(dir / "a/b/data");
  EXPECT_EQ(home.dir(), dir / "a/b/data");
  // The mode is checked on the last folder of the path, the one that holds the key and the
  // registry. A folder that already exists with wider rights, such as 0755 below, is narrowed to
  // 0700 as well.
  EXPECT_EQ(mode_of(dir / "a/b/data"), 0700u);

  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  Home::open(dir / "open");
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(HomeFolder, OpenFailsWhenAParentIsAFile) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The parent is a plain file, so the folder cannot be made. The message has to begin with the
  // full path asked for; the system's own reason follows and is left open here.
  auto got = error_chain([&] { Home::open(dir / "file/data"); });
  EXPECT_TRUE(got.starts_with("creating " + (dir / "file/data").string() + ": ")) << got;
}

TEST(Clock, NowIsUnixSecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // Times before the epoch give 0, since a negative count turned into an unsigned number would
  // wrap round to a time in the far future. After the epoch the fraction is dropped: 1999 ms gives
  // 1.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - seconds(5)), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - milliseconds(1)), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1u);
  auto t = now();
  EXPECT_GT(t, 1700000000u);
  // The clock is read again after `t` was taken, so the second reading is equal or later and the
  // check needs no tolerance.
  EXPECT_LE(t, unix_seconds(system_clock::now()));
}

// ---- host.key ----

using Seed = std::array<std::uint8_t, p2p::SecretKey::size>;

// Turns a file's text into key bytes for comparing. A wrong length is recorded as a failure but
// does not stop the function, so the copy is limited to the shorter size: 31 characters fill 31
// bytes and leave the last at zero, and 33 lose their last one.
Seed bytes_of(const std::string& s) {
  Seed k{};
  EXPECT_EQ(s.size(), k.size());
  std::copy_n(s.begin(), std::min(s.size(), k.size()), k.begin());
  return k;
}

TEST(NodeKeyFile, MissingKeyIsCreatedOnceAndKept) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // The first call creates host.key. The later calls, from the same Home and from a newly opened
  // one, must return these bytes again, so the key has to come from the file and not from memory
  // alone.
  auto key = home.secret_key().bytes();
  EXPECT_NE(key, Seed{});
  EXPECT_EQ(read_file(dir / "host.key").size(), 32u);
  EXPECT_EQ(bytes_of(read_file(dir / "host.key")), key);
  EXPECT_EQ(mode_of(dir / "host.key"), 0600u);
  EXPECT_EQ(home.secret_key().bytes(), key);
  EXPECT_EQ(Home::open(dir.path()).secret_key().bytes(), key);
}

TEST(NodeKeyFile, ExistingKeyIsReadUnchanged) {
  TempDir dir;
  std::string raw(32, '\0');
  // Gives the bytes 0, 7, 14 and so on up to 217. The leading zero would cut the key short if it
  // were handled as C text, values from 133 on have the top bit set, and as all differ, a shifted
  // or reversed read would show.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
  write_file(dir / "host.key", raw);
  auto key = Home::open(dir.path()).secret_key();
  EXPECT_EQ(key.bytes(), bytes_of(raw));
  EXPECT_EQ(key.public_key(), p2p::SecretKey(bytes_of(raw)).public_key());
}

// One way to spoil host.key: `make` receives the key's path and puts something there that is no
// valid key.
struct KeyFault {
  const char* label;
  std::function<void(const std::filesystem::path&)> make;
  std::string error;  // part of the error chain; empty: any error
};

// A key that cannot be read is never replaced: a new key would give the node a new identity
// and cut every family member and invitation off.
TEST(NodeKeyFile, UnreadableOrCorruptedKeyIsAnErrorAndLeftAlone) {
  // The folder row has a file inside, so the folder is not empty. The link loop points to its own
  // name and so can never be resolved. The dangling link is the subtle one: opening it reports a
  // missing file, just as with no key at all, yet it must not lead to a new key being created.
  const KeyFault faults[] = {
      {"31 bytes", [](const auto& p) { write_file(p, std::string(31, 'k')); },
       "corrupted host.key"},
      {"33 bytes", [](const auto& p) { write_file(p, std::string(33, 'k')); },
       "corrupted host.key"},
      {"empty file", [](const auto& p) { write_file(p, ""); }, "corrupted host.key"},
      {"a folder in its place",
       [](const auto& p) {
         std::filesystem::create_directory(p);
         write_file(p / "inside", "x");
       },
       "Is a directory"},
      {"a link loop", [](const auto& p) { std::filesystem::create_symlink(p.filename(), p); },
       "Too many levels of symbolic links"},
      {"a dangling link", [](const auto& p) { std::filesystem::create_symlink("gone", p); }, ""},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.label);
    TempDir dir;
    auto home = Home::open(dir.path());
    auto path = dir / "host.key";
    f.make(path);
    // Links are sorted out first because `is_directory` follows them and throws on the looping
    // one. For a link, staying a link is what is compared; for the rest it is the content, or the
    // word "dir" for a folder.
    auto before_link = std::filesystem::is_symlink(path);
    auto before = before_link ? std::string()
                              : (std::filesystem::is_directory(path) ? "dir" : read_file(path));
    auto got = error_chain([&] { home.secret_key(); });
    // Tested apart from the message, because a row may leave its error text open, and a call that
    // succeeded must not pass there.
    EXPECT_NE(got, "no error");
    EXPECT_NE(got.find(f.error), std::string::npos) << got;
    EXPECT_EQ(std::filesystem::is_symlink(path), before_link);
    if (!before_link) {
      auto after = std::filesystem::is_directory(path) ? "dir" : read_file(path);
      EXPECT_EQ(after, before);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "gone")) << "no key written through a link";
  }
}

TEST(NodeKeyFile, ThreadsCreatingTheKeyAgreeOnOne) {
  TempDir dir;
  auto home = Home::open(dir.path());
  // The list has its full size before the threads start and is not resized later, so each thread
  // writes to an element of its own and no lock is needed.
  std::vector<Seed> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&] { k = home.secret_key().bytes(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // The threads agreeing in memory is not enough: the key on disk must be the same one, or the
  // node would have another identity after its next start.
  EXPECT_EQ(bytes_of(read_file(dir / "host.key")), keys[0]);
}

// ---- concurrent changes ----

TEST(RegistryWriters, ConcurrentUpdatesLoseNothingAndLoadsAlwaysParse) {
  TempDir dir;
  auto home = Home::open(dir.path());
  home.save(Registry{});
  constexpr int threads = 8;
  constexpr int updates = 100;
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::atomic<int> failed_loads{0};
  // Loads without pause while the writers save, so it can meet any moment of a save. An exception
  // leaving a thread's function would end the whole program, so it is caught and recorded as a
  // failure.
  std::thread reader([&] {
    while (!done) {
      try {
        home.load();
        ++loads;
      } catch (const std::exception& e) {
        ADD_FAILURE() << core::chain(e);
        ++failed_loads;
      }
    }
  });
  // Each writer counts in its own share's created_at and keeps one invitation open, which
  // it revokes in the next update: a lost update shows as a short count, a revocation undone
  // by another writer's save as a second invitation, a lost creation as a failed revoke.
  Registry start;
  for (int t = 0; t < threads; ++t)
    start.shares.push_back(Zadud{fmt::format("s{}", t), "n", "/x", 0, false, {}});
  home.save(start);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < updates; ++i) {
        try {
          // For writer 3, update 0 adds `i3-0`, update 1 revokes it and adds `i3-1`, and so on
          // until `i3-99` alone is left and the count is 100. This works out only if the record
          // handed in already holds the last save of all the other writers.
          home.update([&](Registry& r) {
            // A writer finds its share by position, which holds as long as no update adds, removes
            // or reorders shares. The id check after it would show a moved record.
            auto& mine = r.shares.at(static_cast<std::size_t>(t));
            ASSERT_EQ(mine.id, fmt::format("s{}", t));
            ++mine.created_at;
            if (i > 0) r.revoke(fmt::format("i{}-{}", t, i - 1));
            r.invites.push_back(Invite{fmt::format("i{}-{}", t, i), mine.id, "n", "h", true, false,
                                       std::nullopt, 1});
          });
        } catch (const std::exception& e) {
          ADD_FAILURE() << core::chain(e);
        }
      }
    });
  }
  // The writers are joined before `done` is set, so the reader keeps loading until the last save
  // is through. Setting the flag earlier would leave the final saves without a reader.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  auto r = home.load();
  ASSERT_EQ(r.shares.size(), static_cast<std::size_t>(threads));
  for (const auto& z : r.shares)
    EXPECT_EQ(z.created_at, static_cast<std::uint64_t>(updates)) << z.id;
  // The set drops repeated ids, so comparing sets would miss an invitation stored twice. The size
  // check on the list itself catches that.
  std::set<std::string> open;
  for (const auto& inv : r.invites) open.insert(inv.id);
  std::set<std::string> expected;
  for (int t = 0; t < threads; ++t) expected.insert(fmt::format("i{}-{}", t, updates - 1));
  EXPECT_EQ(open, expected);
  EXPECT_EQ(r.invites.size(), expected.size());
  EXPECT_EQ(failed_loads, 0);
  // Without at least one completed load, a count of zero failed loads would prove nothing.
  EXPECT_GT(loads, 0);
}

TEST(RegistryWriters, UpdateThatThrowsSavesNothing) {
  TempDir dir;
  auto home = Home::open(dir.path());
  home.save(sample());
  // The shares are cleared before the lookup throws, so the record in memory is already damaged at
  // that point. The exception must reach the caller and the file must still hold the full sample.
  EXPECT_THROW(home.update([](Registry& r) {
    r.shares.clear();
    r.zadud("missing");
  }),
               core::Error);
  EXPECT_EQ(home.load(), sample());
  // `update` hands back what the function returns, here the removed share, which is found by its
  // name and not by its id. It also shows that the failed update before it does not block the next
  // one.
  auto removed = home.update([](Registry& r) { return r.remove_zadud("Docs \"v2\""); });
  EXPECT_EQ(removed.id, "9aB");
  EXPECT_EQ(home.load().shares.size(), 1u);
}

}  // namespace
}  // namespace lumora::registry

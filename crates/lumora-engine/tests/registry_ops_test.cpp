// Operations on the registry record: shares, invitations, authorisation, family visibility.
#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <type_traits>

#include "core/error.hpp"
#include "core/text.hpp"
#include "proto.hpp"
#include "registry.hpp"
#include "testing.hpp"
#include "ticket.hpp"

namespace lumora::registry {
namespace {

using testing::error_chain;
using testing::TempDir;

// Checks the operations on a Registry, mostly on records built in memory. create_invite returns
// two halves that belong together: the stored invitation, which holds a BLAKE3 hash of the secret,
// and the ticket, which carries the secret itself; b3_hex computes that hash independently so the
// halves can be matched, and authorize later takes the ticket's id and secret. The family tests
// share one fixed set of groups and shares. Refusals are compared by their whole text, and several
// tests then check that the failed call changed nothing.
std::string b3_hex(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return core::hex(out);
}

// Gives a fixed id with the bytes 1, 2, 3 and so on. They all differ, so a ticket with bytes lost
// or out of order would not compare equal.
p2p::NodeId node_id() {
  std::array<std::uint8_t, p2p::NodeId::size> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return p2p::NodeId(k);
}

TEST(Shares, AddingOneFolderTwiceGivesTwoSharesAndAnAmbiguousName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "Photos");
  Registry r;
  auto a = r.add_zadud(dir / "Photos", std::nullopt);
  // A path that ends in a slash has an empty filename(). The name still comes out as Photos
  // because it is taken from the resolved path, not from the text that was passed in.
  auto b = r.add_zadud(dir / "Photos/", std::nullopt);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "Photos");
  EXPECT_EQ(b.name, "Photos");
  EXPECT_EQ(a.path, std::filesystem::canonical(dir / "Photos"));
  EXPECT_FALSE(a.family);
  EXPECT_TRUE(a.groups.empty());
  EXPECT_GT(a.created_at, 0u);
  ASSERT_EQ(r.shares.size(), 2u);
  EXPECT_EQ(r.shares[1], b);
  EXPECT_LE(a.id.size(), 9u);
  EXPECT_TRUE(core::unbase58(a.id).has_value());

  // A name that fits two shares is refused instead of giving the first one, so a later removal or
  // invitation cannot hit the wrong folder.
  EXPECT_EQ(error_chain([&] { r.zadud("Photos"); }),
            "several zaduds are named \"Photos\", use the identifier");
  EXPECT_EQ(r.zadud(a.id), a);
  EXPECT_EQ(r.zadud(b.id), b);
  EXPECT_EQ(error_chain([&] { r.zadud("photos"); }), "zadud not found: photos");
}

TEST(Shares, NameEqualToAnotherShareIdIsAmbiguous) {
  TempDir dir;
  Registry r;
  auto a = r.add_zadud(dir.path(), std::string("first"));
  // The second share is named after the first one's id, so that text now fits one share by id and
  // another by name. Neither kind of match takes precedence and the lookup is refused, while b.id
  // still fits a single share.
  auto b = r.add_zadud(dir.path(), a.id);
  EXPECT_EQ(error_chain([&] { r.zadud(a.id); }),
            fmt::format("several zaduds are named \"{}\", use the identifier", a.id));
  EXPECT_EQ(r.zadud(b.id), b);
  // One share whose id and name are the same text is no ambiguity.
  Registry one;
  one.shares.push_back(Zadud{"x", "x", "/", 1, false, {}});
  EXPECT_EQ(one.zadud("x").id, "x");
}

TEST(Shares, AddResolvesAndRefusesPaths) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  testing::write_file(dir / "file.txt", "x");
  Registry r;

  // The link is followed before anything is stored: both the path and the default name come from
  // the target, so the share is called real and not link.
  auto linked = r.add_zadud(dir / "link", std::nullopt);
  EXPECT_EQ(linked.path, std::filesystem::canonical(dir / "real"));
  EXPECT_EQ(linked.name, "real");

  // The root folder has no last component to take a name from, so a fixed name is used.
  EXPECT_EQ(r.add_zadud("/", std::nullopt).name, "partage");
  EXPECT_EQ(r.add_zadud(dir / "real", std::string("  spaced  ")).name, "  spaced  ");

  auto canonical_file = std::filesystem::canonical(dir / "file.txt");
  EXPECT_EQ(error_chain([&] { r.add_zadud(dir / "file.txt", std::nullopt); }),
            canonical_file.string() + " is not a folder");
  // A missing folder cannot be resolved, so this error shows the path as it was given, while the
  // one above shows the resolved path of the file.
  EXPECT_EQ(error_chain([&] { r.add_zadud(dir / "missing", std::nullopt); }),
            "folder not found: " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(r.shares.size(), 3u) << "failed adds change nothing";

  std::filesystem::create_directory(dir / "caf\xe9");
  // The byte e9 opens a three-byte UTF-8 sequence that does not follow, so the default name gets
  // U+FFFD, the bytes ef bf bd, in its place. Adding succeeds, although Home::save refuses a path
  // with such bytes.
  EXPECT_EQ(r.add_zadud(dir / "caf\xe9", std::nullopt).name, "caf\xef\xbf\xbd");
}

TEST(Shares, RemoveTakesItsInvitationsAndKeepsTheRest) {
  Registry r;
  for (auto id : {"a", "b", "c"}) r.shares.push_back(Zadud{id, id, "/", 1, false, {}});
  // The invitations are made for a, b, a and c, so those to be removed are not next to each other.
  // The removal has to filter the list and keep the order of the rest.
  r.create_invite(node_id(), "a", std::nullopt, false, std::nullopt);
  auto ib = r.create_invite(node_id(), "b", std::nullopt, false, std::nullopt).invite;
  r.create_invite(node_id(), "a", std::nullopt, true, std::nullopt);
  auto ic = r.create_invite(node_id(), "c", std::nullopt, false, std::nullopt).invite;
  auto removed = r.remove_zadud("a");
  EXPECT_EQ(removed.id, "a");
  ASSERT_EQ(r.shares.size(), 2u);
  EXPECT_EQ(r.shares[0].id, "b");
  EXPECT_EQ(r.shares[1].id, "c");
  EXPECT_EQ(r.invites, (std::vector<Invite>{ib, ic}));
  EXPECT_EQ(error_chain([&] { r.remove_zadud("a"); }), "zadud not found: a");
}

TEST(Invitations, CreateFillsTheRecordAndTheTicket) {
  Registry r;
  r.relays = {"https://relay.one", "https://relay.two"};
  r.shares.push_back(Zadud{"s1", "Docs", "/", 1, false, {}});
  auto [inv, ticket] = r.create_invite(node_id(), "Docs", std::nullopt, true, 1234);
  // No name was given, so the invitation's id serves as its name.
  EXPECT_EQ(inv.name, inv.id);
  // The share was given by its name, but the record keeps its id, which still points to this share
  // if another one takes the name Docs.
  EXPECT_EQ(inv.zadud, "s1");
  EXPECT_TRUE(inv.browse);
  EXPECT_TRUE(inv.download);
  EXPECT_EQ(inv.expires_at, 1234u);
  EXPECT_GT(inv.created_at, 0u);
  EXPECT_EQ(inv.id, core::base58(ticket.invite));
  // The identifier is 8 bytes long. 2^64 is about 1.8e19 and 58^11 about 2.5e19, so 11 base58
  // characters are always enough, and small values may need fewer.
  EXPECT_LE(inv.id.size(), 11u);
  ASSERT_EQ(inv.secret_hash.size(), 64u);
  for (char c : inv.secret_hash) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << c;
  EXPECT_EQ(inv.secret_hash, b3_hex(ticket.secret));
  EXPECT_EQ(ticket.node, node_id().bytes());
  EXPECT_EQ(ticket.relays, r.relays);
  ASSERT_EQ(r.invites.size(), 1u);
  EXPECT_EQ(r.invites[0], inv);

  auto named = r.create_invite(node_id(), "s1", std::string("Bob"), false, std::nullopt).invite;
  EXPECT_EQ(named.name, "Bob");
  EXPECT_NE(named.id, inv.id);
  EXPECT_EQ(
      error_chain([&] { r.create_invite(node_id(), "nope", std::nullopt, false, std::nullopt); }),
      "zadud not found: nope");
  // The share must be found before anything is added: the failed call leaves the two earlier
  // invitations and no third.
  EXPECT_EQ(r.invites.size(), 2u);
}

// True when create_invite accepts a Node as its first argument. The call is only checked for
// compiling and is never run, and a type that converts to NodeId without a cast would count as
// accepted too.
template <class Node>
concept InvitesWith = requires(Registry& r, const Node& node) {
  r.create_invite(node, "s1", std::nullopt, false, std::nullopt);
};

// The host's secret key must never be able to stand in for its node id: every link would
// then carry the private seed.
TEST(Invitations, TicketCarriesTheNodeIdAndNeverTheSecretKey) {
  static_assert(InvitesWith<p2p::NodeId>);
  // declval names a Home without creating one, so the assertion tests the very type that
  // secret_key returns and follows it if it changes.
  static_assert(!InvitesWith<decltype(std::declval<Home>().secret_key())>);
  static_assert(!std::is_convertible_v<p2p::SecretKey, p2p::NodeId>);
  // A plain array of 32 bytes is refused as well, because a seed in raw form would fit into it
  // just as a node id does.
  static_assert(!InvitesWith<std::array<std::uint8_t, 32>>);

  TempDir dir;
  auto home = Home::open(dir.path());
  auto key = home.secret_key();
  Registry r;
  r.shares.push_back(Zadud{"s1", "Docs", "/srv", 1, false, {}});
  auto [inv, ticket] = r.create_invite(key.public_key(), "s1", std::nullopt, false, std::nullopt);
  EXPECT_EQ(ticket.node, key.public_key().bytes());
  EXPECT_NE(ticket.node, key.bytes());
  auto encoded = proto::to_bytes(ticket);
  auto seed = key.bytes();
  // Looks for the seed at every position of the encoded ticket, not only in the node field. The
  // end iterator means that it was not found.
  EXPECT_EQ(std::search(encoded.begin(), encoded.end(), seed.begin(), seed.end()), encoded.end());
}

// The secret leaves the host only in the ticket; the guest proves it in its Hello.
TEST(Invitations, TicketToHelloToAuthorizeRoundTrip) {
  Registry r;
  r.shares.push_back(Zadud{"s1", "Docs", "/srv", 1, false, {}});
  auto [inv, ticket] = r.create_invite(node_id(), "s1", std::nullopt, false, std::nullopt);

  proto::Request hello{proto::Request::Hello{ticket.invite, ticket.secret}};
  auto bytes = proto::to_bytes(hello);
  // The identifier takes 8 bytes and the secret 32, which leaves one byte to tell the kind of
  // request.
  ASSERT_EQ(bytes.size(), 41u);
  auto decoded = proto::from_bytes<proto::Request>(bytes);
  const auto* h = decoded.get<proto::Request::Hello>();
  ASSERT_NE(h, nullptr);

  auto admitted = r.authorize(h->invite, h->secret, registry::now());
  EXPECT_EQ(admitted.zadud, r.shares[0]);
  EXPECT_EQ(admitted.invite, inv);
}

TEST(Invitations, AuthorizeRefusesEveryWrongStepWithOneText) {
  // All refusals share this text, so the answer does not tell a guest whether the identifier
  // exists, the secret was wrong or the time has run out.
  const std::string denied = "access denied: unknown, revoked or expired invitation";
  Registry base;
  base.shares.push_back(Zadud{"s1", "Docs", "/srv", 1, false, {}});
  auto made = base.create_invite(node_id(), "s1", std::nullopt, false, std::nullopt);
  const auto& ticket = made.ticket;
  // A fixed time makes the limits exact: an expiry of 999 or 1000 is refused and 1001 is admitted,
  // so an invitation is good only before its expiry second.
  const std::uint64_t now = 1000;

  struct Case {
    const char* label;
    std::function<void(Registry&, proto::Bytes32&, proto::Bytes8&)> change;
    bool admitted;
  };
  // The return type must be written out. Without it the lambda would return a copy, and the cases
  // that change the hash would leave the registry as it was.
  auto hash = [](Registry& r) -> std::string& { return r.invites[0].secret_hash; };
  const Case cases[] = {
      {"the right secret", [](auto&, auto&, auto&) {}, true},
      {"another secret", [](auto&, auto& s, auto&) { s[31] ^= 1; }, false},
      {"upper-case stored hash",
       [&](auto& r, auto&, auto&) {
         for (auto& c : hash(r)) c = static_cast<char>(std::toupper(c));
       },
       true},
      {"63 hex digits", [&](auto& r, auto&, auto&) { hash(r).pop_back(); }, false},
      {"65 hex digits", [&](auto& r, auto&, auto&) { hash(r).push_back('0'); }, false},
      {"a character outside the digits", [&](auto& r, auto&, auto&) { hash(r)[10] = 'g'; }, false},
      {"unknown identifier", [](auto&, auto&, auto& id) { id[0] ^= 1; }, false},
      {"expires now", [&](auto& r, auto&, auto&) { r.invites[0].expires_at = now; }, false},
      {"expired", [&](auto& r, auto&, auto&) { r.invites[0].expires_at = now - 1; }, false},
      {"expires a second later", [&](auto& r, auto&, auto&) { r.invites[0].expires_at = now + 1; },
       true},
      {"share removed", [](auto& r, auto&, auto&) { r.shares.clear(); }, false},
      {"revoked", [&](auto& r, auto&, auto&) { r.revoke(r.invites[0].id); }, false},
      // Only the first invitation with an identifier decides, so a forged duplicate behind
      // a real one cannot open it with its own secret.
      {"first of two with the same id decides",
       [&](auto& r, auto& s, auto&) {
         auto copy = r.invites[0];
         proto::Bytes32 other{};
         other[0] = 9;
         copy.secret_hash = b3_hex(other);
         r.invites.push_back(copy);
         s = other;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The registry, the secret and the id are copied for each case, so a change made by one does
    // not reach the next.
    Registry r = base;
    auto secret = ticket.secret;
    auto id = ticket.invite;
    c.change(r, secret, id);
    auto got = error_chain([&] { r.authorize(id, secret, now); });
    if (c.admitted) {
      EXPECT_EQ(got, "no error");
    } else {
      EXPECT_EQ(got, denied);
    }
  }
}

TEST(Invitations, IsValidFollowsExpiryAndTheShare) {
  Registry r;
  r.shares.push_back(Zadud{"s1", "Docs", "/srv", 1, false, {}});
  auto inv = r.create_invite(node_id(), "s1", std::nullopt, false, 100).invite;
  EXPECT_TRUE(r.is_valid(inv.id, 99));
  EXPECT_FALSE(r.is_valid(inv.id, 100));
  EXPECT_FALSE(r.is_valid(inv.id, 101));
  EXPECT_FALSE(r.is_valid("other", 0));
  // Every invitation with the identifier counts here, unlike authorize.
  auto second = r.invites[0];
  second.expires_at.reset();
  r.invites.push_back(second);
  // At 1000 the first record has long passed its expiry of 100, so a yes can only come from the
  // copy without one.
  EXPECT_TRUE(r.is_valid(inv.id, 1000));
  r.shares.clear();
  // Neither record has expired at time 0, so it is the missing share alone that makes the
  // invitation invalid.
  EXPECT_FALSE(r.is_valid(inv.id, 0));
}

TEST(Invitations, RevokeByIdOrUniqueName) {
  Registry r;
  r.shares.push_back(Zadud{"s1", "Docs", "/srv", 1, false, {}});
  auto a = r.create_invite(node_id(), "s1", std::string("Bob"), false, std::nullopt).invite;
  auto b = r.create_invite(node_id(), "s1", std::string("Bob"), false, std::nullopt).invite;
  auto c = r.create_invite(node_id(), "s1", std::string("Eve"), false, std::nullopt).invite;
  EXPECT_EQ(error_chain([&] { r.revoke("Bob"); }),
            "several invitations are named \"Bob\", use the identifier");
  EXPECT_EQ(r.invites.size(), 3u);
  EXPECT_EQ(r.revoke(a.id), a);
  // Revoking the first Bob by id leaves one invitation with that name, so the name that was
  // ambiguous above now leads to b.
  EXPECT_EQ(r.revoke("Bob"), b);
  EXPECT_EQ(r.revoke("Eve"), c);
  EXPECT_EQ(error_chain([&] { r.revoke("Eve"); }), "invitation not found: Eve");
  EXPECT_TRUE(r.invites.empty());
}

// ---- family visibility ----

Registry families() {
  // Three details carry the tests below: B is a member of both groups under two names, F9 is the
  // code of no group here, and the last share lists F1 while its family flag is off.
  Registry r;
  r.families.push_back(
      Family{"One",
             "F1",
             true,
             {Member{"a1", "A", {}, {}, 1, true}, Member{"b1", "B", {}, {}, 2, false}}});
  r.families.push_back(
      Family{"Two",
             "F2",
             false,
             {Member{"b2", "B", {}, {}, 3, false}, Member{"c2", "C", {}, {}, 4, true}}});
  r.shares = {
      Zadud{"private", "p", "/", 1, false, {}},
      Zadud{"all", "a", "/", 1, true, {}},
      Zadud{"one", "o", "/", 1, true, {"F1"}},
      Zadud{"two", "t", "/", 1, true, {"F2"}},
      Zadud{"ghost", "g", "/", 1, true, {"F9"}},
      Zadud{"private-groups", "pg", "/", 1, false, {"F1"}},
  };
  return r;
}

// A share needs its family flag set before any member sees it. With no groups listed it is then
// open to members of every group; otherwise only to members of a listed one. So B sees one through
// F1 and two through F2, while A sees one but not two. The row for a shows that node texts are
// compared with case.
TEST(FamilyVisibility, SeesMatrix) {
  auto r = families();
  // Rows: nodes; columns: the shares in registry order.
  const std::pair<const char*, std::vector<bool>> rows[] = {
      {"A", {false, true, true, false, false, false}},
      {"B", {false, true, true, true, false, false}},
      {"C", {false, true, false, true, false, false}},
      {"D", {false, false, false, false, false, false}},
      {"a", {false, false, false, false, false, false}},
  };
  for (const auto& [node, expected] : rows) {
    for (std::size_t i = 0; i < r.shares.size(); ++i) {
      SCOPED_TRACE(fmt::format("node {} share {}", node, r.shares[i].id));
      EXPECT_EQ(r.sees(node, r.shares[i]), expected[i]);
    }
  }
  Registry none;
  EXPECT_FALSE(none.sees("A", r.shares[1])) << "no family: nobody sees anything";
}

TEST(FamilyVisibility, VisibleToAnswersForAGroup) {
  auto r = families();
  EXPECT_FALSE(r.shares[0].visible_to("F1"));
  // With the flag on and no groups listed, any code passes, even one that no group has: the answer
  // comes from the share alone.
  EXPECT_TRUE(r.shares[1].visible_to("anything"));
  EXPECT_TRUE(r.shares[2].visible_to("F1"));
  EXPECT_FALSE(r.shares[2].visible_to("F2"));
  // The share lists F1, but its family flag is off, and that is enough to refuse.
  EXPECT_FALSE(r.shares[5].visible_to("F1"));
}

TEST(FamilyVisibility, MemberFamilyZadudAndFamilyShares) {
  auto r = families();
  ASSERT_TRUE(r.member("B"));
  EXPECT_EQ(r.member("B")->name, "b1") << "the record of the first group";
  EXPECT_FALSE(r.member("D"));
  EXPECT_FALSE(r.member("b"));

  EXPECT_EQ(r.family_zadud("A", "one")->id, "one");
  // The share exists, but A is not in F2. The answer is as empty as for an identifier that does
  // not exist, so a node cannot tell the two apart.
  EXPECT_FALSE(r.family_zadud("A", "two"));
  EXPECT_FALSE(r.family_zadud("A", "o")) << "by identifier only";
  EXPECT_FALSE(r.family_zadud("D", "all"));

  auto ids = [](const std::vector<Zadud>& v) {
    std::vector<std::string> out;
    for (const auto& z : v) out.push_back(z.id);
    return out;
  };
  // Both of B's groups may see the share all, yet it is listed once. The result keeps the
  // registry's order.
  EXPECT_EQ(ids(r.family_shares("B")), (std::vector<std::string>{"all", "one", "two"}));
  EXPECT_EQ(ids(r.family_shares("C")), (std::vector<std::string>{"all", "two"}));
  EXPECT_TRUE(r.family_shares("D").empty());
}

TEST(Records, DiagnosticTextNamesTheRecordAndFields) {
  std::ostringstream os;
  // gtest prints a record through this operator when a comparison fails, so the text has to show
  // the fields by name and quote the strings.
  os << Zadud{"s", "n", "/x", 1, true, {"F"}};
  EXPECT_EQ(os.str(),
            "Zadud { id: \"s\", name: \"n\", path: \"/x\", created_at: 1, family: true, groups: "
            "[\"F\"] }");
}

}  // namespace
}  // namespace lumora::registry

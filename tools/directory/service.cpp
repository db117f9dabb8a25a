/*
 * Answers the directory's requests about family groups from an SQLite database. A request passes
 * two stages: `check` resolves the path, parses the JSON, verifies the signature, charges the
 * computer's budget and records the signature against reuse, then `answer` runs the operation in a
 * transaction through a Handler built for that one request. Code below these stages reports a
 * problem by throwing a Refusal, which they turn into a Reply; other exceptions are logged and
 * become a 500. The Pool behind the Service holds the single writer, guarded by a mutex, and the
 * reading connections that the members request tries first. `check` must come before `answer`,
 * because the operations trust the `machine` it has verified.
 */
#include "service.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "p2p/key.hpp"
#include "sqlite/sqlite.hpp"

namespace lumora::directory {

namespace json = core::json;

namespace {

// Several statuses share a code: 405 reads as not found, and 410 (expired invitation) as a
// conflict like 409. Whatever is not listed, 400 included, falls to `invalid`, so a new status
// needs its own case if clients must tell it apart.
std::string_view code_of(unsigned status) {
  switch (status) {
    case 401:
      return refusal::signature;
    case 403:
      return refusal::forbidden;
    case 404:
    case 405:
      return refusal::not_found;
    case 409:
    case 410:
      return refusal::conflict;
    case 429:
      return refusal::too_many;
    case 503:
      return refusal::unavailable;
    default:
      return refusal::invalid;
  }
}

// A refusal: its status, the text the user will read, and the code a client acts on.
struct Refusal {
  // Refusal does not derive from std::exception, so handlers for std::exception let it through and
  // it needs its own catch.
  Refusal(unsigned s, std::string t) : status(s), text(std::move(t)), code(code_of(s)) {}
  // For refusals whose code must differ from the one the status implies: `admitted` uses it so
  // that a client can tell a dead credential from any other 403 or 404.
  Refusal(unsigned s, std::string t, std::string_view c) : status(s), text(std::move(t)), code(c) {}
  unsigned status;
  std::string text;
  std::string_view code;
};

auto logger() {
  static auto l = core::log::get("lumora_directory");
  return l;
}

// 24 letters and 8 digits, 32 symbols in all, without I, O, 0 and 1, which are easily confused
// when read aloud or copied. Each symbol carries 5 bits.
constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// This and the limits below count bytes, not characters: a name of 100 two-byte letters is 200
// bytes and is refused.
constexpr std::size_t max_name = 128;
constexpr std::size_t max_key = 256;
constexpr std::size_t max_relays = 16;
constexpr std::size_t max_relay = 512;
// 1024 shares of 64 bytes make 65536 bytes, already the whole default `max_body` of ServerOptions
// before quotes and commas. Raising either limit is of use only together with that one.
constexpr std::size_t max_shares = 1024;
constexpr std::size_t max_share = 64;
constexpr std::size_t max_email = 254;
// How stale a member's `seen` may get before a request with nothing new rewrites it.
constexpr std::uint64_t seen_precision = 60;

// random_code(5, 5) gives ten symbols around a dash, 11 characters and 50 bits; random_code(4, 4)
// gives 40 bits. Codes are not unique by themselves: callers draw again on a collision.
std::string random_code(std::size_t left, std::size_t right) {
  std::string s;
  for (std::size_t i = 0; i < left + right; ++i) {
    if (i == left) s.push_back('-');
    // randombytes_uniform draws without the bias a plain modulo could bring if the alphabet's
    // length stopped being a power of two.
    s.push_back(code_alphabet[randombytes_uniform(code_alphabet.size())]);
  }
  return s;
}

// 256 random bits as base58 text, at most 44 characters, which fits `max_key` when the client
// sends it back.
std::string new_credential() {
  std::vector<std::uint8_t> b(32);
  randombytes_buf(b.data(), b.size());
  return core::base58(b);
}

// Only a hash of each credential is kept: the database alone admits nobody.
std::vector<std::uint8_t> credential_hash(std::string_view key) {
  // Unkeyed and unsalted on purpose of lookup: the same credential must give the same 32 bytes
  // each time, since `admitted` finds the row by this hash. Changing the length or the function
  // would orphan the credentials already stored.
  std::vector<std::uint8_t> h(32);
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  return h;
}

// Strips ASCII blanks only; a string made of nothing else comes back empty, which callers test
// for.
std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The request's fields, each checked for type and size; a failure is a 400.
template <class F>
auto field(F&& fn) -> decltype(fn()) {
  // The return type is decltype(fn()), so a lambda that returns a reference keeps it: `list` uses
  // this to walk the array in place instead of copying it.
  try {
    return fn();
  } catch (const core::Error& e) {
    throw Refusal{400, core::chain(e)};
  }
}

// A view on the request body, which it does not own: the JSON value must outlive the Input. `v`
// has to stay declared before `f`, which is initialised from it.
struct Input {
  const json::Value& v;
  json::Fields f{v, "the request"};

  bool has(std::string_view key) const { return f.find(key) != nullptr; }
  std::string text(std::string_view key, std::size_t max) const {
    auto s = field([&] { return f.text(key); });
    check(key, s, max);
    return s;
  }
  std::optional<std::string> opt_text(std::string_view key, std::size_t max) const {
    auto s = field([&] { return f.opt_text(key); });
    if (s) check(key, *s, max);
    return s;
  }
  std::string name(std::string_view key) const {
    // The size is checked before trimming, so 120 letters with 10 spaces around them are refused
    // although the trimmed name would fit.
    auto s = trimmed(text(key, max_name));
    if (s.empty()) throw Refusal{400, fmt::format("`{}` must not be empty", key)};
    return s;
  }
  std::vector<std::string> list(std::string_view key, std::size_t count, std::size_t max) const {
    const auto& a = field([&]() -> const json::Value& { return f.array(key); });
    // The count is checked before any entry is read or copied.
    if (a.size() > count) throw Refusal{400, fmt::format("too many entries in `{}`", key)};
    std::vector<std::string> out;
    for (const auto& e : a) {
      auto s = field([&] { return json::as_text(e, key); });
      check(key, s, max);
      out.push_back(std::move(s));
    }
    return out;
  }
  static void check(std::string_view key, std::string_view s, std::size_t max) {
    if (s.size() > max) throw Refusal{400, fmt::format("`{}` is too long", key)};
    // Text is stored and later dumped as JSON again, so bad UTF-8 is stopped here, before it can
    // reach the database.
    if (!core::valid_utf8(s)) throw Refusal{400, fmt::format("`{}` is not valid UTF-8", key)};
  }
};

// The same list in the same order gives the same text, which `members` relies on to detect a
// change by comparing strings. A reordered list counts as changed.
std::string texts_json(const std::vector<std::string>& list) {
  return json::Value(list).dump();
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be used up: "12x" stops at the x and gives nothing, as does a value too
  // large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

struct Group {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string organizer;
};

// Runs the operations on one connection, inside the transaction opened by `served`. `now_` is
// fixed for the whole request, so the times it writes and compares agree with each other. The
// database and the options are held by reference and must outlive it.
class Handler {
 public:
  Handler(sqlite::Database& db, const Options& o, std::uint64_t now) : db_(db), o_(o), now_(now) {}

  std::string create(const Input& in, const std::string& machine) {
    auto name = in.name("name");
    auto me = in.name("me");
    auto relays = in.list("relays", max_relays, max_relay);
    std::string code;
    // The test and the INSERT below happen under the write lock taken by the immediate
    // transaction, so no other writer can take the code in between.
    do {
      code = random_code(5, 5);
    } while (group_by_code(code));
    db_.query("INSERT INTO groups(code, name, organizer, created) VALUES (?, ?, ?, ?)")
        .bind(code)
        .bind(name)
        .bind(machine)
        .bind(now_)
        .run();
    // The rowid must be read before `add_member` and `issue` insert their own rows, which would
    // replace it.
    Group g{db_.last_insert_rowid(), code, name, machine};
    add_member(g, machine, me, relays);
    // The member row is added first so that the list in the answer already includes the organizer.
    return answer(g, machine, issue(g, machine));
  }

  std::string join(const Input& in, const std::string& machine) {
    auto code = in.text("family", max_name);
    auto invite = in.text("invite", max_name);
    auto relays = in.list("relays", max_relays, max_relay);
    auto g = group_by_code(code);
    if (!g) throw Refusal{404, "unknown family code"};
    auto q = db_.query("SELECT name, expires, used_by FROM invitations WHERE grp = ? AND code = ?")
                 .bind(g->id)
                 .bind(invite);
    if (!q.step()) throw Refusal{404, "unknown invitation code"};
    // The member's name is the one the organizer gave in the invitation; the joining computer does
    // not choose it.
    auto name = q.text(0);
    auto expires = q.u64(1);
    auto used = q.opt_text(2);
    // Tested before the expiry, so an invitation both used and expired answers 409, not 410.
    if (used) throw Refusal{409, "this invitation has already been used"};
    // `expires` is the first second at which the invitation no longer works: with expires = 1000
    // it is accepted at 999 and refused at 1000. `answer` lists pending invitations by the same
    // rule.
    if (expires <= now_) throw Refusal{410, "this invitation has expired"};
    db_.query("UPDATE invitations SET used_by = ? WHERE grp = ? AND code = ?")
        .bind(machine)
        .bind(g->id)
        .bind(invite)
        .run();
    add_member(*g, machine, name, relays);
    return answer(*g, machine, issue(*g, machine));
  }

  // Nothing when `read_only` and the request must write.
  std::optional<std::string> members(const Input& in, const std::string& machine, bool read_only) {
    auto key = in.text("key", max_key);
    auto relays = in.list("relays", max_relays, max_relay);
    auto shares = in.list("shares", max_shares, max_share);
    auto g = admitted(key, machine);
    auto relays_text = texts_json(relays);
    auto shares_text = texts_json(shares);
    // Members ask every few minutes with the same lists: a write only when something
    // changed or `seen` has aged, so that the common request is a read.
    auto q = db_.query("SELECT relays, shares, seen FROM members WHERE grp = ? AND machine = ?")
                 .bind(g.id)
                 .bind(machine);
    // The test `seen <= now_` protects the unsigned subtraction after it: a stored time ahead of
    // the clock would wrap to a huge age. With seen = 100, a request at 159 is 59 seconds old and
    // stays a read; at 160 it becomes a write.
    const bool same = q.step() && q.text(0) == relays_text && q.text(1) == shares_text &&
                      q.u64(2) <= now_ && now_ - q.u64(2) < seen_precision;
    // Tells `served` to repeat the request on the writer; nothing has been changed at this point.
    if (!same && read_only) return std::nullopt;
    if (!same) {
      db_.query("UPDATE members SET relays = ?, shares = ?, seen = ? WHERE grp = ? AND machine = ?")
          .bind(relays_text)
          .bind(shares_text)
          .bind(now_)
          .bind(g.id)
          .bind(machine)
          .run();
    }
    return answer(g, machine, std::nullopt);
  }

  std::string invite(const Input& in, const std::string& machine) {
    auto code = in.text("family", max_name);
    auto name = in.name("name");
    std::optional<std::string> email;
    if (in.f.find("email")) {
      // The address is optional, and one made only of blanks counts as absent and is stored as
      // NULL. The only check on its form is the presence of an @.
      email = trimmed(in.text("email", max_email));
      if (email->empty()) {
        email.reset();
      } else if (email->find('@') == std::string::npos) {
        throw Refusal{400, "invalid e-mail address"};
      }
    }
    auto g = organized(code, machine, "only the organizer may invite");
    std::string invite;
    do {
      // Invitation codes are unique within a group, not across groups, which is why `join` asks
      // for the family code as well.
      invite = random_code(4, 4);
    } while (db_.query("SELECT 1 FROM invitations WHERE grp = ? AND code = ?")
                 .bind(g.id)
                 .bind(invite)
                 .step());
    db_.query(
           "INSERT INTO invitations(grp, code, name, email, created, expires) "
           "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(g.id)
        .bind(invite)
        .bind(name)
        .bind(email)
        .bind(now_)
        .bind(now_ + o_.invite_lifetime)
        .run();
    json::Ordered out = json::Ordered::object();
    out["family"] = g.code;
    out["invite"] = invite;
    // With the base B, family ABCDE-FGHJK and invitation MNPQ-RSTU, the link is
    // B#ABCDE-FGHJK/MNPQ-RSTU. Browsers keep what follows the # to themselves and do not send it
    // to the web server.
    out["link"] = fmt::format("{}#{}/{}", o_.link_base, g.code, invite);
    // The address is kept with the invitation; this service sends no mail itself.
    out["mail_error"] = email ? json::Ordered("this directory sends no e-mail: share the link")
                              : json::Ordered(nullptr);
    return out.dump();
  }

  std::string leave(const Input& in, const std::string& machine) {
    auto key = in.text("key", max_key);
    auto g = admitted(key, machine);
    // When the organizer leaves, the whole group goes: the foreign keys remove its members,
    // credentials and invitations with it. Anyone else removes only their own member row.
    if (g.organizer == machine) {
      db_.query("DELETE FROM groups WHERE id = ?").bind(g.id).run();
    } else {
      db_.query("DELETE FROM members WHERE grp = ? AND machine = ?").bind(g.id).bind(machine).run();
    }
    return "null";
  }

  std::string remove(const Input& in, const std::string& machine) {
    auto code = in.text("family", max_name);
    // For removal, `invite` holds the invited person's name, not the invitation code: the DELETE
    // below matches the `name` column. Pending invitations that share the name go together,
    // expired ones too, while used ones stay.
    auto invite = in.text("invite", max_name);
    auto member = in.text("member", max_name);
    if (invite.empty() && member.empty()) throw Refusal{400, "nothing to remove"};
    auto g = organized(code, machine, "only the organizer may remove members or invitations");
    if (!member.empty()) {
      // Without its organizer a group could no longer invite or remove anyone, since `organized`
      // requires the organizer to be a member as well.
      if (member == g.organizer) {
        throw Refusal{400, "the organizer cannot be removed; delete the group instead"};
      }
      if (db_.query("DELETE FROM members WHERE grp = ? AND machine = ?")
              .bind(g.id)
              .bind(member)
              .run() == 0) {
        // When both fields are given, a failure on either throws before `served` reaches its
        // commit.
        throw Refusal{404, "no such member in this family group"};
      }
    }
    if (!invite.empty()) {
      if (db_.query("DELETE FROM invitations WHERE grp = ? AND name = ? AND used_by IS NULL")
              .bind(g.id)
              .bind(invite)
              .run() == 0) {
        throw Refusal{404, "no such pending invitation"};
      }
    }
    return "null";
  }

 private:
  std::optional<Group> group_by_code(std::string_view code) {
    auto q = db_.query("SELECT id, code, name, organizer FROM groups WHERE code = ?").bind(code);
    if (!q.step()) return std::nullopt;
    return Group{q.integer(0), q.text(1), q.text(2), q.text(3)};
  }

  bool is_member(const Group& g, std::string_view machine) {
    return db_.query("SELECT 1 FROM members WHERE grp = ? AND machine = ?")
        .bind(g.id)
        .bind(machine)
        .step();
  }

  // The group a credential admits `machine` to; 404 when it names no group (any more),
  // 403 when it is not this computer's or the computer is no longer a member.
  Group admitted(std::string_view key, std::string_view machine) {
    auto q = db_.query(
                    "SELECT g.id, g.code, g.name, g.organizer, c.machine FROM credentials c "
                    "JOIN groups g ON g.id = c.grp WHERE c.hash = ?")
                 .bind(credential_hash(key));
    // Deleting a group deletes its credentials by cascade, so a former member of a deleted group
    // ends here with 404.
    if (!q.step()) throw Refusal{404, "unknown family group", refusal::credential};
    Group g{q.integer(0), q.text(1), q.text(2), q.text(3)};
    if (q.text(4) != machine) {
      throw Refusal{403, "this credential belongs to another computer", refusal::credential};
    }
    // Removing a member leaves the credentials rows in place, so this test is what shuts out a
    // removed computer.
    if (!is_member(g, machine)) {
      throw Refusal{403, "this computer is no longer a member of the family group",
                    refusal::credential};
    }
    return g;
  }

  // Membership is tested first, so an outsider and an ordinary member get different texts. The
  // parameter `refusal` hides the namespace of that name inside this function.
  Group organized(std::string_view code, std::string_view machine, std::string_view refusal) {
    auto g = group_by_code(code);
    if (!g) throw Refusal{404, "unknown family code"};
    if (!is_member(*g, machine)) {
      throw Refusal{403, "this computer is not a member of the family group"};
    }
    if (g->organizer != machine) throw Refusal{403, std::string(refusal)};
    return *g;
  }

  // A computer that joins a group again keeps its `shares` and its `joined` time, and with it its
  // place in the list; only name, relays and `seen` are replaced.
  void add_member(const Group& g, std::string_view machine, std::string_view name,
                  const std::vector<std::string>& relays) {
    db_.query(
           "INSERT INTO members(grp, machine, name, relays, shares, seen, joined) "
           "VALUES (?, ?, ?, ?, '[]', ?, ?) ON CONFLICT(grp, machine) DO UPDATE SET "
           "name = excluded.name, relays = excluded.relays, seen = excluded.seen")
        .bind(g.id)
        .bind(machine)
        .bind(name)
        .bind(texts_json(relays))
        .bind(now_)
        .bind(now_)
        .run();
  }

  // The credential in clear exists only in the returned value. It goes out in this one answer and
  // cannot be read back from the database later.
  std::string issue(const Group& g, std::string_view machine) {
    auto key = new_credential();
    db_.query("INSERT INTO credentials(hash, grp, machine, created) VALUES (?, ?, ?, ?)")
        .bind(credential_hash(key))
        .bind(g.id)
        .bind(machine)
        .bind(now_)
        .run();
    return key;
  }

  // Builds the JSON by hand so that the stored lists can be inserted without parsing them. Each
  // other text must go through `str`, which quotes and escapes it. `key` is given only by `create`
  // and `join`.
  std::string answer(const Group& g, std::string_view machine, std::optional<std::string> key) {
    const bool organizer = g.organizer == machine;
    auto str = [](const std::string& t) { return json::Value(t).dump(); };
    std::string out = "{";
    if (key) out += fmt::format(R"("key":{},)", str(*key));
    out += fmt::format(R"("name":{},"code":{},"organizer":{},"members":[)", str(g.name),
                       str(g.code), organizer);
    // The stored lists are JSON we wrote ourselves: they go into the answer as they are.
    auto q = db_.query(
                    "SELECT machine, name, relays, shares, seen FROM members WHERE grp = ? "
                    "ORDER BY joined, rowid")
                 .bind(g.id);
    bool first = true;
    while (q.step()) {
      if (!std::exchange(first, false)) out.push_back(',');
      const auto node = q.text(0);
      out += fmt::format(R"({{"name":{},"node":{},"relays":{},"shares":{},"seen":{},)"
                         R"("organizer":{}}})",
                         str(q.text(1)), str(node), q.text(2), q.text(3), q.u64(4),
                         node == g.organizer);
    }
    // The field is present for everyone and is an empty array for members who are not the
    // organizer.
    out += R"(],"invites":[)";
    // Pending invitations carry names and addresses: only the organizer sees them.
    if (organizer) {
      auto iq = db_.query(
                       "SELECT name, expires, email FROM invitations WHERE grp = ? AND "
                       "used_by IS NULL AND expires > ? ORDER BY created, rowid")
                    .bind(g.id)
                    .bind(now_);
      first = true;
      while (iq.step()) {
        if (!std::exchange(first, false)) out.push_back(',');
        auto email = iq.opt_text(2);
        out += fmt::format(R"({{"name":{},"expires":{},"email":{},"mailed":null}})",
                           str(iq.text(0)), iq.u64(1), email ? str(*email) : "null");
      }
    }
    out += "]}";
    return out;
  }

  sqlite::Database& db_;
  const Options& o_;
  std::uint64_t now_;
};

// The cascades work only on connections with foreign keys turned on, as `open_db` does. Each
// CREATE is skipped when its table exists, so a column added here does not reach an existing
// database. The primary key of `members` is also the conflict target `add_member` names.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS groups(
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  organizer TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  grp INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  machine TEXT NOT NULL,
  name TEXT NOT NULL,
  relays TEXT NOT NULL,
  shares TEXT NOT NULL,
  seen INTEGER NOT NULL,
  joined INTEGER NOT NULL,
  PRIMARY KEY(grp, machine));
CREATE TABLE IF NOT EXISTS credentials(
  hash BLOB PRIMARY KEY,
  grp INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  machine TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS credentials_grp ON credentials(grp);
CREATE TABLE IF NOT EXISTS invitations(
  grp INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  email TEXT,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  used_by TEXT,
  PRIMARY KEY(grp, code));
)";

// Travels as an int in `Checked::op`, so `checked` and `served` must both cast to and from this
// type.
enum class Op { create, join, members, invite, leave, remove };

// Paths come without their leading slash and must match exactly: "family/join/" or
// "family/join?x=1" finds nothing.
std::optional<Op> route(std::string_view path) {
  static const std::pair<std::string_view, Op> table[] = {
      {"family/create", Op::create}, {"family/join", Op::join},   {"family/members", Op::members},
      {"family/invite", Op::invite}, {"family/leave", Op::leave}, {"family/remove", Op::remove},
  };
  for (const auto& [p, op] : table) {
    if (p == path) return op;
  }
  return std::nullopt;
}

// True for an empty string, so callers check the length as well.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The signature of `machine` over this request, checked for form, time, host and key.
Signature verify(const Request& r, std::string_view path, const std::string& machine,
                 std::uint64_t skew) {
  p2p::NodeId id;
  try {
    // The node id serves as both the caller's name and the public key that checks the signature,
    // so no key has to be registered beforehand.
    id = p2p::NodeId::parse(machine);
  } catch (const std::exception&) {
    throw Refusal{400, "invalid `machine`: expected a node id"};
  }
  if (r.signature.empty()) throw Refusal{401, "missing request signature"};
  auto sig = parse_signature(r.signature);
  if (!sig) {
    // "<time>.<signature>" is what earlier versions sent: told apart so that they learn why.
    auto dot = r.signature.find('.');
    // This form has one dot followed by 128 characters: with the dot at index 10 and 139
    // characters in all, 139 - 10 - 1 = 128.
    if (dot != std::string_view::npos && r.signature.size() - dot - 1 == 128 &&
        r.signature.find('.', dot + 1) == std::string_view::npos) {
      throw Refusal{401, "request signed in an older form: update Lumora Zadud"};
    }
    throw Refusal{401, "invalid request signature"};
  }
  // Takes the distance in whichever direction is not negative, because the times are unsigned.
  // With a skew of 300 and now = 1000, times from 700 to 1300 pass.
  if ((sig->time > r.now ? sig->time - r.now : r.now - sig->time) > skew) {
    throw Refusal{401, "request signature expired"};
  }
  p2p::Signature s{};
  std::copy(sig->bytes.begin(), sig->bytes.end(), s.begin());
  // The text is rebuilt from the request as received, so a change to the method, host, path, time,
  // nonce or a single byte of the body makes the verification fail.
  auto text = signed_text(r.method, signed_host(r.host), path, sig->time, sig->nonce, r.body);
  if (!p2p::verify(id, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, s)) {
    throw Refusal{401, "invalid request signature"};
  }
  return *sig;
}

std::string run(Handler& h, Op op, const Input& in, const std::string& machine) {
  switch (op) {
    case Op::create:
      return h.create(in, machine);
    case Op::join:
      return h.join(in, machine);
    case Op::members:
      // With `read_only` false, `members` always returns a value, so the dereference holds.
      return *h.members(in, machine, false);
    case Op::invite:
      return h.invite(in, machine);
    case Op::leave:
      return h.leave(in, machine);
    case Op::remove:
      return h.remove(in, machine);
  }
  // Reached only if the int in Checked holds no value of Op; each case above returns.
  throw Refusal{404, "not found"};
}

// Readers pass `create` as false, so that a missing file is not replaced by a new empty one.
// Foreign keys and the synchronous mode are settings of the connection, not of the file, and must
// be set again on each opening.
std::unique_ptr<sqlite::Database> open_db(const std::filesystem::path& path, bool create) {
  auto db = std::make_unique<sqlite::Database>(path, sqlite::Options{.create = create});
  db->exec("PRAGMA journal_mode = WAL");
  db->exec("PRAGMA synchronous = NORMAL");
  db->exec("PRAGMA foreign_keys = ON");
  return db;
}

}  // namespace

std::string refusal_body(std::string_view code, std::string_view text) {
  json::Ordered o = json::Ordered::object();
  o["refusal"] = code;
  o["text"] = text;
  return o.dump();
}

// Expects "TIME.NONCE.SIGNATURE" with 32 and 128 hex digits for the last two. Nineteen decimal
// digits at most always fit in 64 bits. Leading zeros are refused because `signed_text` prints the
// time as a number: "007" would otherwise verify like "7", and one signature would have several
// spellings.
std::optional<Signature> parse_signature(std::string_view header) {
  auto first = header.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = header.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto time = header.substr(0, first);
  auto nonce = header.substr(first + 1, second - first - 1);
  auto sig = header.substr(second + 1);
  // One form only: a time of decimal digits without a leading zero, lower-case hex digits.
  if (time.empty() || time.size() > 19 || (time.size() > 1 && time.front() == '0') ||
      !std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (nonce.size() != 32 || !lower_hex(nonce) || sig.size() != 128 || !lower_hex(sig)) {
    return std::nullopt;
  }
  auto t = number(time);
  auto raw = core::unhex(sig);
  if (!t || !raw || raw->size() != 64) return std::nullopt;
  Signature out;
  out.time = *t;
  out.nonce = std::string(nonce);
  std::copy(raw->begin(), raw->end(), out.bytes.begin());
  return out;
}

// Client and server must build this byte for byte alike. The body comes last, so line breaks
// inside it cannot shift the fields before it. A change of layout calls for a new first line,
// since signatures made over the old text no longer match.
std::string signed_text(std::string_view method, std::string_view host, std::string_view path,
                        std::uint64_t time, std::string_view nonce, std::string_view body) {
  return fmt::format("lumora-directory/2\n{}\n{}\n{}\n{}\n{}\n{}", method, host, path, time, nonce,
                     body);
}

std::string signed_host(std::string_view s) {
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, std::min(s.size(), s.find_first_of("/?#")));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string host(s);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.size() > 4 && host.ends_with(":443")) host.resize(host.size() - 4);
  return host;
}

// The database: one writing connection behind a mutex, and connections for requests that
// only read, each used by one request at a time (the database's log lets them read beside
// the writer).
struct Service::Pool {
  std::filesystem::path path;
  std::mutex mu;  // the writer and `missing`
  std::unique_ptr<sqlite::Database> writer;
  bool missing = false;
  std::mutex readers_mu;
  std::vector<std::unique_ptr<sqlite::Database>> readers;

  explicit Pool(std::filesystem::path p) : path(std::move(p)) {
    // The writer is opened first and creates the file and its tables; readers, opened later on
    // demand, need them to exist.
    writer = open_db(path, true);
    writer->exec(schema);
  }

  // The writer while its file is the one at `path` (under `mu`). A file deleted or moved
  // away would take every later write with it at the next start, so none is accepted until
  // the same file is back; another file put there meanwhile would meet the log of this one,
  // and waits for a restart.
  sqlite::Database* usable_writer() {
    const bool gone = writer->moved();
    // Logs only when the state changes; otherwise each refused write would add the same line.
    if (gone != missing) {
      missing = gone;
      if (gone) {
        logger()->error("base de données {} supprimée ou déplacée : écritures refusées",
                        path.string());
      } else {
        logger()->warn("base de données {} revenue : écritures reprises", path.string());
      }
    }
    return gone ? nullptr : writer.get();
  }

  std::unique_ptr<sqlite::Database> reader() {
    {
      // The lock covers only the list and is released before a connection is opened, so a slow
      // opening does not hold up other requests.
      std::lock_guard lock(readers_mu);
      if (!readers.empty()) {
        auto r = std::move(readers.back());
        readers.pop_back();
        return r;
      }
    }
    auto db = open_db(path, false);
    db->exec("PRAGMA query_only = ON");
    return db;
  }
  // Only for connections whose transaction has ended. The list has no limit and grows to the
  // highest number of reads that ran at once.
  void give_back(std::unique_ptr<sqlite::Database> r) {
    std::lock_guard lock(readers_mu);
    readers.push_back(std::move(r));
  }
};

Service::Service(const std::filesystem::path& db, Options options)
    : options_(std::move(options)),
      addresses_(options_.rate, options_.burst),
      nodes_(options_.rate, options_.burst) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. It runs before any code, credential or signature is handled.
  if (sodium_init() < 0) throw core::Error("libsodium could not be initialised");
  try {
    pool_ = std::make_unique<Pool>(db);
  } catch (const sqlite::Error& e) {
    throw core::context("cannot use " + db.string(), e);
  }
}

// Defined here because destroying the pool needs the complete Pool type, known only in this file.
Service::~Service() = default;

// Charges the budget of the caller's address. `check` and `handle` do not do it, so the server has
// to call this itself.
bool Service::admit(std::string_view caller) {
  return addresses_.take(caller);
}

Reply Service::handle(const Request& request) {
  auto c = check(request);
  if (auto* refused = std::get_if<Reply>(&c)) return std::move(*refused);
  return answer(std::get<Checked>(c));
}

namespace {

Reply refused(const Refusal& r) {
  return {r.status, refusal_body(r.code, r.text)};
}

Reply failed(const std::exception& e) {
  // The details go to the log only; the client gets a fixed text. The code is named explicitly
  // because `code_of` would give `invalid` for a 500.
  logger()->error("base de données : {}", core::chain(e));
  return {500, refusal_body(refusal::unavailable, unavailable_text)};
}

}  // namespace

std::variant<Reply, Checked> Service::check(const Request& request) {
  try {
    return checked(request);
  } catch (const Refusal& r) {
    return refused(r);
  } catch (const std::exception& e) {
    return failed(e);
  }
}

Reply Service::answer(const Checked& request) {
  try {
    return served(request);
  } catch (const Refusal& r) {
    return refused(r);
  } catch (const std::exception& e) {
    return failed(e);
  }
}

// The order matters: path and method are settled before the body is parsed, and the body must be
// parsed before the signature can be checked, since it names the computer whose key applies.
Checked Service::checked(const Request& r) {
  if (r.target.empty() || r.target.front() != '/') throw Refusal{404, "not found"};
  const auto path = r.target.substr(1);
  auto op = route(path);
  if (!op) throw Refusal{404, "not found"};
  if (r.method != "POST") throw Refusal{405, "only POST is served here"};
  Checked c;
  c.op = static_cast<int>(*op);
  c.now = r.now;
  try {
    c.body = json::parse(r.body);
  } catch (const std::exception& e) {
    throw Refusal{400, "malformed JSON: " + core::chain(e)};
  }
  if (!c.body.is_object()) throw Refusal{400, "the request body must be a JSON object"};
  c.machine = Input{c.body}.text("machine", max_name);
  auto sig = verify(r, path, c.machine, options_.max_skew);
  // Counted only once the signature holds: nobody spends another computer's budget.
  if (!nodes_.take(c.machine)) throw Refusal{429, "too many requests, slow down"};
  const std::string_view sig_bytes(reinterpret_cast<const char*>(sig.bytes.data()),
                                   sig.bytes.size());
  // The second argument is the last second at which `verify` would still accept this signature;
  // beyond it the time check refuses a repeat, so the record is no longer needed. A request
  // refused by the budget above is not recorded and may be sent again unchanged. One recorded here
  // may not, even if `answer` then fails: the client must sign it anew.
  switch (seen_.record(sig_bytes, sig.time + options_.max_skew, r.now)) {
    case Seen::Outcome::first:
      break;
    case Seen::Outcome::again:
      throw Refusal{401, "request already received: it cannot be sent again"};
    case Seen::Outcome::full:
      throw Refusal{503, std::string(unavailable_text)};
  }
  return c;
}

Reply Service::served(const Checked& c) {
  const auto op = static_cast<Op>(c.op);
  Input in{c.body};
  if (op == Op::members) {
    // The common case reads only: served beside the writer, without its lock.
    auto db = pool_->reader();
    std::optional<std::string> out;
    {
      sqlite::Database::Transaction tx(*db, sqlite::Database::Transaction::Kind::deferred);
      // Credential, membership and list are read in one transaction, so they show the same state
      // of the database. If `members` throws, the connection is closed instead of going back to
      // the pool.
      out = Handler(*db, options_, c.now).members(in, c.machine, true);
      tx.commit();
    }
    pool_->give_back(std::move(db));
    // An empty result means that something must be written: the request goes on below and is run
    // again from the start on the writer, where the rows may have changed meanwhile.
    if (out) return {200, std::move(*out)};
  }
  // Held until the function returns; `tx` is declared later and so ends before the lock is
  // released.
  std::lock_guard lock(pool_->mu);
  auto* db = pool_->usable_writer();
  if (db == nullptr) throw Refusal{503, std::string(unavailable_text)};
  // Immediate: the write lock is taken, or waited for, before anything is read; a read
  // that became a write later would fail at once when another process holds the lock.
  sqlite::Database::Transaction tx(*db, sqlite::Database::Transaction::Kind::immediate);
  Handler h(*db, options_, c.now);
  auto out = run(h, op, in, c.machine);
  // A Refusal thrown by the operation skips this commit, so a half-done request is not committed.
  tx.commit();
  return {200, std::move(out)};
}

}  // namespace lumora::directory

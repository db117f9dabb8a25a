/*
 * Turns one signed JSON request about a family group into a status and body, with the groups,
 * members, credentials and invitations kept in SQLite. Service::handle routes the path, parses the
 * body, verifies the signature against the `machine` named in it, and only then lets a Handler
 * work inside a Tx. A members request first tries a pooled read-only connection and moves to the
 * single writing connection, under `mu_`, when something must be stored. Refusals travel as
 * exceptions, so leaving a Handler method early rolls its transaction back.
 */
#include "service.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "p2p/key.hpp"

namespace lumora::directory {

namespace json = core::json;

namespace {

// A refusal: its status and the text the user will read.
struct Refusal {
  // Not derived from std::exception, so a thrown Refusal passes the handlers for core::Error and
  // std::exception in Service::handle and reaches its own, which copies status and text into the
  // Reply.
  unsigned status;
  std::string text;
};

// The database failed under us: the request is answered 500 and nothing of it is kept.
struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

auto logger() {
  static auto l = core::log::get("lumora_directory");
  return l;
}

// 32 symbols, without I, O, 0 and 1, which are easily confused when a code is read aloud or
// copied. Each symbol adds 5 bits: a 5+5 family code has 50, a 4+4 invitation code 40.
constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// These limits count bytes, not characters: a name of 64 two-byte letters fills the 128 exactly.
// `max_name` also bounds codes and the `machine` id.
constexpr std::size_t max_name = 128;
constexpr std::size_t max_key = 256;
constexpr std::size_t max_relays = 16;
constexpr std::size_t max_relay = 512;
constexpr std::size_t max_shares = 1024;
constexpr std::size_t max_share = 64;
constexpr std::size_t max_email = 254;
// How stale a member's `seen` may get before a request with nothing new rewrites it.
constexpr std::uint64_t seen_precision = 60;

// The dash goes in before symbol number `left`, so random_code(4, 4) gives nine characters with
// the dash in fifth place. Uniqueness is not assured here: callers draw again until the database
// knows no such code.
std::string random_code(std::size_t left, std::size_t right) {
  std::string s;
  for (std::size_t i = 0; i < left + right; ++i) {
    if (i == left) s.push_back('-');
    s.push_back(code_alphabet[randombytes_uniform(code_alphabet.size())]);
  }
  return s;
}

std::string new_credential() {
  std::vector<std::uint8_t> b(32);
  randombytes_buf(b.data(), b.size());
  return core::base58(b);
}

// Only a hash of each credential is kept: the database alone admits nobody.
std::vector<std::uint8_t> credential_hash(std::string_view key) {
  std::vector<std::uint8_t> h(32);
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  return h;
}

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The request's fields, each checked for type and size; a failure is a 400.
struct Input {
  // `f` is built from `v`, so `v` must stay declared first, and the parsed JSON must outlive the
  // Input because only a reference is held.
  const json::Value& v;
  json::Fields f{v, "the request"};

  std::string text(std::string_view key, std::size_t max) const {
    auto s = f.text(key);
    check(key, s, max);
    return s;
  }
  std::optional<std::string> opt_text(std::string_view key, std::size_t max) const {
    auto s = f.opt_text(key);
    if (s) check(key, *s, max);
    return s;
  }
  std::string name(std::string_view key) const {
    // The size limit applies before trimming, so surrounding blanks count towards it. "  Ann "
    // becomes "Ann", and a name of blanks alone is refused as empty.
    auto s = trimmed(text(key, max_name));
    if (s.empty()) throw Refusal{400, fmt::format("`{}` must not be empty", key)};
    return s;
  }
  std::vector<std::string> list(std::string_view key, std::size_t count, std::size_t max) const {
    const auto& a = f.array(key);
    // The count is checked before any entry is copied, so an oversized array costs no further work
    // here.
    if (a.size() > count) throw Refusal{400, fmt::format("too many entries in `{}`", key)};
    std::vector<std::string> out;
    for (const auto& e : a) {
      auto s = json::as_text(e, key);
      check(key, s, max);
      out.push_back(std::move(s));
    }
    return out;
  }
  static void check(std::string_view key, std::string_view s, std::size_t max) {
    if (s.size() > max) throw Refusal{400, fmt::format("`{}` is too long", key)};
    if (!core::valid_utf8(s)) throw Refusal{400, fmt::format("`{}` is not valid UTF-8", key)};
  }
};

std::string texts_json(const std::vector<std::string>& list) {
  return json::Value(list).dump();
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12a" stops early at the "a", a sign or an empty string yields
  // no number, and a value beyond 64 bits reports an error. Each of these gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string signed_text(std::string_view method, std::string_view path, std::uint64_t time,
                        std::string_view body) {
  // The path is the one without its leading slash, as `handle` passes it, so a signed text may
  // begin "lumora-directory/1", "POST", "family/join", "1000", each on its own line. The body
  // comes last, so line breaks inside it cannot be mistaken for the end of an earlier field.
  return fmt::format("lumora-directory/1\n{}\n{}\n{}\n{}", method, path, time, body);
}

// One prepared statement, reset for each use; every value goes in as a bound parameter.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // The persistent flag tells SQLite that the statement will be kept and reused, which is how
    // Db::sql holds it.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
      throw DbError(fmt::format("cannot prepare statement: {}", sqlite3_errmsg(db)));
    }
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void reset() { sqlite3_reset(s_); }
  // Resetting alone keeps the old bound values, so they are cleared too, and `next_` returns to 1,
  // SQLite's first parameter. Values must then be bound in the order of the question marks.
  Stmt& start() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    next_ = 1;
    return *this;
  }
  Stmt& bind(std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. `admitted` depends on that for its
    // blob: it binds a temporary hash that is gone before the statement is stepped.
    ok(sqlite3_bind_text(s_, next_++, text.data(), static_cast<int>(text.size()),
                         SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bind_opt(const std::optional<std::string>& text) {
    if (!text) {
      ok(sqlite3_bind_null(s_, next_++));
      return *this;
    }
    return bind(std::string_view(*text));
  }
  Stmt& bind(std::int64_t v) {
    ok(sqlite3_bind_int64(s_, next_++, v));
    return *this;
  }
  // SQLite integers are signed 64-bit; the cast here and the opposite one in `u64` bring the same
  // value back.
  Stmt& bind(std::uint64_t v) { return bind(static_cast<std::int64_t>(v)); }
  Stmt& bind(const std::vector<std::uint8_t>& blob) {
    ok(sqlite3_bind_blob(s_, next_++, blob.data(), static_cast<int>(blob.size()),
                         SQLITE_TRANSIENT));
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(fmt::format("database step failed: {}", sqlite3_errmsg(db_)));
  }
  void run() {
    while (step()) {
    }
  }
  std::string text(int col) const {
    // The text is fetched before its length, since fetching may convert the value and the length
    // must be that of the converted form. A NULL column comes back as an empty string; use
    // `opt_text` where the difference matters.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  std::optional<std::string> opt_text(int col) const {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  std::uint64_t u64(int col) const { return static_cast<std::uint64_t>(i64(col)); }

 private:
  void ok(int rc) {
    if (rc != SQLITE_OK) throw DbError(fmt::format("cannot bind: {}", sqlite3_errmsg(db_)));
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int next_ = 1;
};

struct Service::Db {
  sqlite3* h = nullptr;
  // Statements by their text's address: each query is a literal of this file.
  std::map<const char*, std::unique_ptr<Stmt>> stmts;

  ~Db() {
    // Statements must be finalized before their connection closes, and the members would otherwise
    // be destroyed only after this body. Closing a null handle does nothing.
    stmts.clear();
    sqlite3_close_v2(h);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "unknown error";
      sqlite3_free(err);
      throw DbError(text);
    }
  }
  // Statements left on a row would keep a read transaction open past the commit.
  void reset_all() {
    for (auto& [text, s] : stmts) s->reset();
  }
  // Asking for the same literal again rewinds the one cached statement and loses the row it stood
  // on. Code that reads one query while running another must therefore use a different literal for
  // each, as `answer` does, or copy the columns out first.
  Stmt& sql(const char* text) {
    auto& s = stmts[text];
    if (!s) s = std::make_unique<Stmt>(h, text);
    return s->start();
  }
};

namespace {

struct Group {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::string organizer;
};

// One transaction per request: everything a request changes is kept, or none of it.
class Tx {
 public:
  // Deferred: a request that only reads writes nothing to the log. One connection behind
  // the service's mutex, so a later write never meets another writer.
  explicit Tx(Service::Db& db) : db_(db) { db_.exec("BEGIN"); }
  ~Tx() {
    // Reached with `done_` false when a refusal or an error left the scope, or when COMMIT itself
    // failed. Exceptions are swallowed because this may run during unwinding, where a second one
    // would end the process; ROLLBACK can fail if SQLite has already rolled back.
    if (!done_) {
      try {
        db_.reset_all();
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void commit() {
    db_.reset_all();
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Service::Db& db_;
  bool done_ = false;
};

class Handler {
 public:
  // Holds references to the connection and the options, so it lives for one request only. Its
  // methods expect an open Tx around them and a `machine` whose signature has been verified.
  Handler(Service::Db& db, const Options& o, std::uint64_t now) : db_(db), o_(o), now_(now) {}

  std::string create(const Input& in, const std::string& machine) {
    auto name = in.name("name");
    auto me = in.name("me");
    auto relays = in.list("relays", max_relays, max_relay);
    std::string code;
    do {
      code = random_code(5, 5);
    } while (group_by_code(code));
    db_.sql("INSERT INTO groups(code, name, organizer, created) VALUES (?, ?, ?, ?)")
        .bind(code)
        .bind(name)
        .bind(machine)
        .bind(now_)
        .run();
    // The row id must be read before `add_member` and `issue` insert rows of their own, which
    // would replace it.
    Group g{sqlite3_last_insert_rowid(db_.h), code, name, machine};
    add_member(g, machine, me, relays);
    // The credential leaves the service in clear only in the answers to create and join; later it
    // exists here as a hash.
    return answer(g, machine, issue(g, machine));
  }

  std::string join(const Input& in, const std::string& machine) {
    auto code = in.text("family", max_name);
    auto invite = in.text("invite", max_name);
    auto relays = in.list("relays", max_relays, max_relay);
    auto g = group_by_code(code);
    if (!g) throw Refusal{404, "unknown family code"};
    auto& q = db_.sql("SELECT name, expires, used_by FROM invitations WHERE grp = ? AND code = ?")
                  .bind(g->id)
                  .bind(invite);
    if (!q.step()) throw Refusal{404, "unknown invitation code"};
    // The columns are copied out before the next statements run. The member's name comes from the
    // invitation, as the organizer wrote it, not from the joining computer.
    auto name = q.text(0);
    auto expires = q.u64(1);
    auto used = q.opt_text(2);
    // A used invitation answers 409 even when it has also expired. Expiry includes the second
    // itself: one made at 1000 with the default lifetime of 604800 works at 605799 and gives 410
    // at 605800.
    if (used) throw Refusal{409, "this invitation has already been used"};
    if (expires <= now_) throw Refusal{410, "this invitation has expired"};
    // Marking the invitation and adding the member share one transaction under the writer's lock,
    // so two computers cannot both redeem it, and a failure further on leaves it unused.
    db_.sql("UPDATE invitations SET used_by = ? WHERE grp = ? AND code = ?")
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
    auto& q = db_.sql("SELECT relays, shares, seen FROM members WHERE grp = ? AND machine = ?")
                  .bind(g.id)
                  .bind(machine);
    // With `seen` at 1000, a request at 1059 is still the same and one at 1060 writes. The `<=`
    // test comes before the subtraction because the values are unsigned: a stored time ahead of
    // `now_` would wrap round, and is treated as a change instead.
    const bool same = q.step() && q.text(0) == relays_text && q.text(1) == shares_text &&
                      q.u64(2) <= now_ && now_ - q.u64(2) < seen_precision;
    if (!same && read_only) return std::nullopt;
    if (!same) {
      db_.sql("UPDATE members SET relays = ?, shares = ?, seen = ? WHERE grp = ? AND machine = ?")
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
      // A blank address counts as none given; otherwise an "@" is the only thing asked of it.
      email = trimmed(in.text("email", max_email));
      if (email->empty()) {
        email.reset();
      } else if (email->find('@') == std::string::npos) {
        throw Refusal{400, "invalid e-mail address"};
      }
    }
    auto g = organized(code, machine, "only the organizer may invite");
    std::string invite;
    // The code only has to be new within this group, matching the table's key of group and code.
    // Used and expired invitations keep their rows, so their codes are not handed out again while
    // those exist.
    do {
      invite = random_code(4, 4);
    } while (db_.sql("SELECT 1 FROM invitations WHERE grp = ? AND code = ?")
                 .bind(g.id)
                 .bind(invite)
                 .step());
    db_.sql(
           "INSERT INTO invitations(grp, code, name, email, created, expires) "
           "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(g.id)
        .bind(invite)
        .bind(name)
        .bind_opt(email)
        .bind(now_)
        .bind(now_ + o_.invite_lifetime)
        .run();
    json::Ordered out = json::Ordered::object();
    out["family"] = g.code;
    out["invite"] = invite;
    out["link"] = fmt::format("{}#{}/{}", o_.link_base, g.code, invite);
    // The address is kept with the invitation; this service sends no mail itself.
    out["mail_error"] = email ? json::Ordered("this directory sends no e-mail: share the link")
                              : json::Ordered(nullptr);
    return out.dump();
  }

  std::string leave(const Input& in, const std::string& machine) {
    auto key = in.text("key", max_key);
    auto g = admitted(key, machine);
    // The organizer's departure ends the group for everyone: the cascades in the schema delete its
    // members, credentials and invitations. For another member only the membership row goes, which
    // is enough to make `admitted` refuse the credential.
    if (g.organizer == machine) {
      db_.sql("DELETE FROM groups WHERE id = ?").bind(g.id).run();
    } else {
      db_.sql("DELETE FROM members WHERE grp = ? AND machine = ?").bind(g.id).bind(machine).run();
    }
    return "null";
  }

  std::string remove(const Input& in, const std::string& machine) {
    auto code = in.text("family", max_name);
    auto invite = in.text("invite", max_name);
    auto member = in.text("member", max_name);
    // Either field may be empty, but not both. When both are filled, both must succeed: a 404 for
    // the invitation also undoes the member's removal, because the exception prevents the commit.
    if (invite.empty() && member.empty()) throw Refusal{400, "nothing to remove"};
    auto g = organized(code, machine, "only the organizer may remove members or invitations");
    if (!member.empty()) {
      if (member == g.organizer) {
        throw Refusal{400, "the organizer cannot be removed; delete the group instead"};
      }
      db_.sql("DELETE FROM members WHERE grp = ? AND machine = ?").bind(g.id).bind(member).run();
      // sqlite3_changes speaks of the latest completed change on the connection, so it has to be
      // read straight after the DELETE.
      if (sqlite3_changes(db_.h) == 0) throw Refusal{404, "no such member in this family group"};
    }
    if (!invite.empty()) {
      // The field is matched against the invited person's name, not the invitation code; the
      // invitations listed by `answer` show names and no codes. All unused invitations under that
      // name go at once, expired ones included.
      db_.sql("DELETE FROM invitations WHERE grp = ? AND name = ? AND used_by IS NULL")
          .bind(g.id)
          .bind(invite)
          .run();
      if (sqlite3_changes(db_.h) == 0) throw Refusal{404, "no such pending invitation"};
    }
    return "null";
  }

 private:
  std::optional<Group> group_by_code(std::string_view code) {
    auto& q = db_.sql("SELECT id, code, name, organizer FROM groups WHERE code = ?").bind(code);
    if (!q.step()) return std::nullopt;
    return Group{q.i64(0), q.text(1), q.text(2), q.text(3)};
  }

  bool is_member(const Group& g, std::string_view machine) {
    return db_.sql("SELECT 1 FROM members WHERE grp = ? AND machine = ?")
        .bind(g.id)
        .bind(machine)
        .step();
  }

  // The group a credential admits `machine` to; 404 when it names no group (any more),
  // 403 when it is not this computer's or the computer is no longer a member.
  Group admitted(std::string_view key, std::string_view machine) {
    auto& q = db_.sql(
                     "SELECT g.id, g.code, g.name, g.organizer, c.machine FROM credentials c "
                     "JOIN groups g ON g.id = c.grp WHERE c.hash = ?")
                  .bind(credential_hash(key));
    if (!q.step()) throw Refusal{404, "unknown family group"};
    // The group is copied out before `is_member` runs. Membership is checked on each request,
    // since a credential's row stays behind when its member leaves or is removed.
    Group g{q.i64(0), q.text(1), q.text(2), q.text(3)};
    if (q.text(4) != machine) throw Refusal{403, "this credential belongs to another computer"};
    if (!is_member(g, machine)) {
      throw Refusal{403, "this computer is no longer a member of the family group"};
    }
    return g;
  }

  Group organized(std::string_view code, std::string_view machine, std::string_view refusal) {
    auto g = group_by_code(code);
    if (!g) throw Refusal{404, "unknown family code"};
    // Membership is tested before the organizer's role, so outsiders get the same 403 text
    // whatever they asked for, and `refusal` is seen only by members.
    if (!is_member(*g, machine)) {
      throw Refusal{403, "this computer is not a member of the family group"};
    }
    if (g->organizer != machine) throw Refusal{403, std::string(refusal)};
    return *g;
  }

  void add_member(const Group& g, std::string_view machine, std::string_view name,
                  const std::vector<std::string>& relays) {
    // A computer that joins again keeps its row: name, relays and `seen` are replaced, while
    // `shares` and `joined` stay, so it also keeps its place in the member list. A new row starts
    // with an empty share list until its first members request.
    db_.sql(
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

  std::string issue(const Group& g, std::string_view machine) {
    auto key = new_credential();
    db_.sql("INSERT INTO credentials(hash, grp, machine, created) VALUES (?, ?, ?, ?)")
        .bind(credential_hash(key))
        .bind(g.id)
        .bind(machine)
        .bind(now_)
        .run();
    return key;
  }

  std::string answer(const Group& g, std::string_view machine, std::optional<std::string> key) {
    const bool organizer = g.organizer == machine;
    auto str = [](const std::string& t) { return json::Value(t).dump(); };
    std::string out = "{";
    // Without a key, as in answers to members requests, the field is left out altogether rather
    // than sent as null.
    if (key) out += fmt::format(R"("key":{},)", str(*key));
    out += fmt::format(R"("name":{},"code":{},"organizer":{},"members":[)", str(g.name),
                       str(g.code), organizer);
    // The stored lists are JSON we wrote ourselves: they go into the answer as they are.
    auto& q = db_.sql(
                     "SELECT machine, name, relays, shares, seen FROM members WHERE grp = ? "
                     "ORDER BY joined, rowid")
                  .bind(g.id);
    bool first = true;
    while (q.step()) {
      // `first` is true only for the first row, so commas fall between entries and an empty list
      // stays "[]".
      if (!std::exchange(first, false)) out.push_back(',');
      const auto node = q.text(0);
      out += fmt::format(R"({{"name":{},"node":{},"relays":{},"shares":{},"seen":{},)"
                         R"("organizer":{}}})",
                         str(q.text(1)), str(node), q.text(2), q.text(3), q.u64(4),
                         node == g.organizer);
    }
    out += R"(],"invites":[)";
    // Pending invitations carry names and addresses: only the organizer sees them.
    if (organizer) {
      auto& iq = db_.sql(
                        "SELECT name, expires, email FROM invitations WHERE grp = ? AND "
                        "used_by IS NULL AND expires > ? ORDER BY created, rowid")
                     .bind(g.id)
                     .bind(now_);
      // The pending test `expires > now` mirrors the one in `join`: an invitation shown here can
      // still be redeemed at this same moment.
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

  Service::Db& db_;
  const Options& o_;
  std::uint64_t now_;
};

// Run at each start, so it must leave existing tables alone. The key on group and machine is what
// the upsert in `add_member` conflicts on, a NULL `used_by` marks an invitation as pending, and
// the index on credentials spares a full scan when a group's deletion cascades.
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

enum class Op { create, join, members, invite, leave, remove };

// Matches the whole path, without its leading slash: "family/join" is found, "family/join/" is
// not.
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

// Expects the header as decimal seconds, a dot, then 128 hex digits for the 64-byte signature. The
// node id in `machine` is what the signature is checked against, so a request proves itself
// without any stored account.
void verify(std::string_view header, std::string_view method, std::string_view path,
            std::string_view body, const std::string& machine, std::uint64_t now,
            std::uint64_t skew) {
  p2p::NodeId id;
  try {
    id = p2p::NodeId::parse(machine);
  } catch (const std::exception&) {
    throw Refusal{400, "invalid `machine`: expected a node id"};
  }
  if (header.empty()) throw Refusal{401, "missing request signature"};
  auto dot = header.find('.');
  auto time = number(header.substr(0, dot));
  // Without a dot the substring before it is the whole header, but the missing signature alone is
  // enough for refusal.
  auto sig = dot == std::string_view::npos ? std::nullopt : core::unhex(header.substr(dot + 1));
  // The length is settled before the copy below, which writes as many bytes as were decoded into a
  // fixed-size signature.
  if (!time || !sig || sig->size() != 64) throw Refusal{401, "invalid request signature"};
  // The smaller time is subtracted from the larger to keep the unsigned difference from wrapping.
  // With a skew of 300 and `now` at 1000, times from 700 to 1300 pass.
  if ((*time > now ? *time - now : now - *time) > skew) {
    throw Refusal{401, "request signature expired"};
  }
  p2p::Signature s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  auto text = signed_text(method, path, *time, body);
  if (!p2p::verify(id, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, s)) {
    throw Refusal{401, "invalid request signature"};
  }
}

}  // namespace

namespace {

// SQLite's own locking is turned off for the connection, so one thread at a time may use it: `mu_`
// ensures that for the writer and the pool for the readers. On failure the Db still owns any
// handle SQLite returned and closes it.
std::unique_ptr<Service::Db> open_db(const std::filesystem::path& path) {
  auto db = std::make_unique<Service::Db>();
  if (sqlite3_open_v2(path.c_str(), &db->h,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string why = db->h ? sqlite3_errmsg(db->h) : "out of memory";
    throw core::Error(fmt::format("cannot open {}: {}", path.string(), why));
  }
  try {
    sqlite3_busy_timeout(db->h, 5000);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    // Off unless asked for, and set per connection: without it the cascades would not run and
    // deleting a group would leave its rows behind.
    db->exec("PRAGMA foreign_keys = ON");
  } catch (const DbError& e) {
    throw core::context("cannot use " + path.string(), e);
  }
  return db;
}

}  // namespace

Service::Service(const std::filesystem::path& db, Options options)
    : path_(db), options_(std::move(options)) {
  // Comes first because credentials, codes and hashes all rely on libsodium. A positive result
  // means it was already initialised and is no failure.
  if (sodium_init() < 0) throw core::Error("libsodium could not be initialised");
  db_ = open_db(path_);
  try {
    db_->exec(schema);
  } catch (const DbError& e) {
    throw core::context("cannot use " + path_.string(), e);
  }
}

std::unique_ptr<Service::Db> Service::reader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto db = std::move(readers_.back());
      readers_.pop_back();
      return db;
    }
  }
  // Opened outside the lock, so a slow open does not hold up other readers. The pool grows to the
  // largest number of connections in use together, and `query_only` makes SQLite reject a write
  // attempted on them.
  auto db = open_db(path_);
  db->exec("PRAGMA query_only = ON");
  return db;
}

void Service::give_back(std::unique_ptr<Db> db) {
  std::lock_guard lock(readers_mu_);
  readers_.push_back(std::move(db));
}

Service::~Service() = default;

Reply Service::handle(std::string_view method, std::string_view target, std::string_view signature,
                      std::string_view body, std::uint64_t now) {
  try {
    if (target.empty() || target.front() != '/') throw Refusal{404, "not found"};
    const auto path = target.substr(1);
    auto op = route(path);
    if (!op) throw Refusal{404, "not found"};
    if (method != "POST") throw Refusal{405, "only POST is served here"};
    json::Value v;
    try {
      // Parsing precedes verification because the signer's id is inside the body. The signature is
      // still checked over the raw bytes received, not over the parsed value.
      v = json::parse(body);
    } catch (const std::exception& e) {
      throw Refusal{400, "malformed JSON: " + core::chain(e)};
    }
    if (!v.is_object()) throw Refusal{400, "the request body must be a JSON object"};
    try {
      Input in{v};
      auto machine = in.text("machine", max_name);
      verify(signature, method, path, body, machine, now, options_.max_skew);
      if (*op == Op::members) {
        // The common case reads only: served beside the writer, without its lock.
        auto db = reader();
        std::optional<std::string> out;
        {
          // The inner scope ends the transaction before the connection returns to the pool. If the
          // request is refused here, the exception closes the connection instead of giving it
          // back.
          Tx tx(*db);
          out = Handler(*db, options_, now).members(in, machine, true);
          tx.commit();
        }
        give_back(std::move(db));
        // With no answer the request must write, so it starts again on the writing connection.
        // Admission and comparison are repeated there, as the data may have changed between the
        // two transactions.
        if (out) return {200, std::move(*out)};
      }
      std::lock_guard lock(mu_);
      Tx tx(*db_);
      Handler h(*db_, options_, now);
      std::string out;
      switch (*op) {
        case Op::create:
          out = h.create(in, machine);
          break;
        case Op::join:
          out = h.join(in, machine);
          break;
        case Op::members:
          // Always holds a value, since `members` returns nothing only when told to read only.
          out = *h.members(in, machine, false);
          break;
        case Op::invite:
          out = h.invite(in, machine);
          break;
        case Op::leave:
          out = h.leave(in, machine);
          break;
        case Op::remove:
          out = h.remove(in, machine);
          break;
      }
      tx.commit();
      return {200, std::move(out)};
    } catch (const core::Error& e) {
      // The request's fields: a wrong type, a missing key.
      throw Refusal{400, core::chain(e)};
    }
  } catch (const Refusal& r) {
    return {r.status, r.text};
  } catch (const std::exception& e) {
    logger()->error("base de données : {}", core::chain(e));
    return {500, "the directory is unavailable, try again later"};
  }
}

}  // namespace lumora::directory

/*
 * Reads, checks, changes and writes the registry of shares, invitations and family groups, and
 * keeps the node's secret key beside it in the data folder. Registry::parse tries the strict
 * QuickReader first and falls back to the from_json functions, while saving goes through the
 * to_json functions, so a field has to agree in all three. The operations on Registry change
 * memory only; a caller makes them last by saving through Home. Stamps let a reload skip a file
 * that has not changed, and two process-wide mutexes order the writers and the creation of the
 * key.
 */
#include "registry.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>

#include "core/blake3.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace lumora::registry {

namespace json = core::json;
using core::Error;
using core::ErrorKind;

namespace {

constexpr std::string_view registry_file = "registry.json";
constexpr std::string_view key_file = "host.key";
constexpr std::string_view denied_text = "access denied: unknown, revoked or expired invitation";

// Serialises every load-change-save and every save of this process: they share one
// temporary file name, and a save that overlaps a load-change-save would undo its change.
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

// Two threads creating the key at once must agree on one key.
std::mutex& key_mutex() {
  // This covers the threads of one process; between processes, the exclusive creation in
  // create_key_file decides whose key stands.
  static std::mutex m;
  return m;
}

void random_bytes(std::span<std::uint8_t> out) {
  // sodium_init returns 1 when the library is already initialised, so calling it each time is fine
  // and only a negative result is a failure.
  if (sodium_init() < 0) throw Error("libsodium cannot be initialised");
  randombytes_buf(out.data(), out.size());
}

// The key's value when it is present, null meaning a null value; nullptr when absent.
const json::Value* present(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::vector<std::string> texts(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(json::as_text(e, key));
  return out;
}

template <class T>
std::vector<T> records(const json::Value& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(T::from_json(e));
  return out;
}

// The keys of `obj` outside `known`, kept for writing back.
Unknown unknown_keys(const json::Value& obj, std::initializer_list<std::string_view> known) {
  Unknown out = Unknown::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
    out[it.key()] = Unknown(it.value());
  }
  return out;
}

// Writes the unknown keys after the known ones; a record without any is written as before.
void put_unknown(json::Ordered& o, const Unknown& unknown) {
  for (auto it = unknown.begin(); it != unknown.end(); ++it) o[it.key()] = it.value();
}

// Node ids are compared as text, in the lower-case form that node ids are written in; a
// text of 64 hexadecimal digits in another case names the same node.
std::string canonical_node(std::string text) {
  // Text of another length, or with a character that is not a hexadecimal digit, is returned
  // unchanged. Both readers normalise stored nodes this way, but member() and sees() compare them
  // with the caller's text as given, so that text must already be in lower case.
  bool hex =
      text.size() == 2 * p2p::NodeId::size &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (hex) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// A key that may be absent; when it is present, null is a wrong type like any other.
std::vector<std::string> texts_or_empty(const json::Value& obj, const json::Fields& f,
                                        std::string_view key) {
  return present(obj, key) ? texts(f.array(key), key) : std::vector<std::string>{};
}

template <class T>
std::vector<T> records_or_empty(const json::Value& obj, const json::Fields& f,
                                std::string_view key) {
  return present(obj, key) ? records<T>(f.array(key)) : std::vector<T>{};
}

json::Ordered text_list(const std::vector<std::string>& list) {
  auto out = json::Ordered::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <class T>
json::Ordered record_list(const std::vector<T>& list) {
  auto out = json::Ordered::array();
  for (const auto& r : list) out.push_back(r.to_json());
  return out;
}

// `families` takes a list of groups, one group, or null.
std::vector<Family> one_or_many(const json::Value& v) {
  // Any Error raised inside a group is dropped and replaced by the single message below, so a
  // wrong field deep in a member is not named. A value of another type, such as a string or a
  // number, falls through to the same message.
  try {
    if (v.is_null()) return {};
    if (v.is_object()) return {Family::from_json(v)};
    if (v.is_array()) {
      std::vector<Family> out;
      for (const auto& e : v) out.push_back(Family::from_json(e));
      return out;
    }
  } catch (const Error&) {
  }
  throw Error("data did not match any variant of untagged enum Any", ErrorKind::invalid_data);
}

// Finds the one record that `key` names by id or name, in the wording the user sees.
template <class T>
std::size_t find_unique(const std::vector<T>& list, std::string_view key, std::string_view what) {
  // Ids and names share one search: a key that is the id of one record and the name of another
  // matches both and is refused as ambiguous.
  auto matches = [&](const T& r) { return r.id == key || r.name == key; };
  auto first = std::find_if(list.begin(), list.end(), matches);
  if (first == list.end()) {
    throw Error(fmt::format("{} not found: {}", what, key), ErrorKind::not_found);
  }
  // The search resumes after the first match, so a record whose id and name both equal the key
  // counts once. Two shares named "photos" make the name unusable, and either can then be reached
  // only by its id.
  if (std::find_if(std::next(first), list.end(), matches) != list.end()) {
    throw Error(fmt::format("several {}s are named \"{}\", use the identifier", what, key));
  }
  return static_cast<std::size_t>(first - list.begin());
}

// Reads the file form this version writes straight into the records, without a document in
// between: registry.json is read at every snapshot and every reload. It gives up, by
// throwing Unexpected, on anything outside that form (an unknown or repeated key, a null, a
// \u escape, a number other than a plain unsigned integer, a wrong type, bad text), and
// the general reader then reads the same text, so every file that is refused, and every
// file of another version, gets exactly the general reader's result and error.
class QuickReader {
 public:
  struct Unexpected {};

  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Registry registry() {
    // No key is required at this level, so there is no call to all(): what the file leaves out
    // keeps the default of a fresh Registry.
    Registry r;
    unsigned seen = 0;
    object([&](std::string_view key) {
      if (key == "relays") {
        once(seen, 0);
        r.relays = texts();
      } else if (key == "webapp") {
        once(seen, 1);
        r.webapp = text();
      } else if (key == "stun") {
        once(seen, 2);
        r.stun = texts();
      } else if (key == "shares") {
        once(seen, 3);
        array([&] { r.shares.push_back(zadud()); });
      } else if (key == "invites") {
        once(seen, 4);
        array([&] { r.invites.push_back(invite()); });
      } else if (key == "families") {
        once(seen, 5);
        r.families = families();
      } else {
        // The old singular "family" key also ends here, which leaves its handling to
        // Registry::from_json.
        throw Unexpected{};
      }
    });
    skip_space();
    // Anything but white space after the closing brace makes the whole text unexpected, even
    // though the object itself was read in full.
    if (p_ != end_) throw Unexpected{};
    return r;
  }

 private:
  // A key given twice is the general reader's error to report.
  static void once(unsigned& seen, unsigned bit) {
    // Each key owns one bit of `seen`. With seen at 0b0111, once(seen, 3) raises it to 0b1111; a
    // second call with 3 finds the bit set and gives up.
    if (seen & (1u << bit)) throw Unexpected{};
    seen |= 1u << bit;
  }
  // Every required key was given.
  static void all(unsigned seen, unsigned required) {
    if ((seen & required) != required) throw Unexpected{};
  }

  Zadud zadud() {
    Zadud z;
    unsigned seen = 0;
    object([&](std::string_view key) {
      if (key == "id") {
        once(seen, 0);
        z.id = text();
      } else if (key == "name") {
        once(seen, 1);
        z.name = text();
      } else if (key == "path") {
        once(seen, 2);
        z.path = text();
      } else if (key == "created_at") {
        once(seen, 3);
        z.created_at = u64();
      } else if (key == "family") {
        once(seen, 4);
        z.family = boolean();
      } else if (key == "groups") {
        once(seen, 5);
        z.groups = texts();
      } else {
        throw Unexpected{};
      }
    });
    // Bits 0 to 3 are id, name, path and created_at. The bits of family and groups are left out of
    // the mask because Zadud::from_json accepts a share without them.
    all(seen, 0b1111);
    return z;
  }

  Invite invite() {
    Invite i;
    unsigned seen = 0;
    object([&](std::string_view key) {
      if (key == "id") {
        once(seen, 0);
        i.id = text();
      } else if (key == "zadud") {
        once(seen, 1);
        i.zadud = text();
      } else if (key == "name") {
        once(seen, 2);
        i.name = text();
      } else if (key == "secret_hash") {
        once(seen, 3);
        i.secret_hash = text();
      } else if (key == "browse") {
        once(seen, 4);
        i.browse = boolean();
      } else if (key == "download") {
        once(seen, 5);
        i.download = boolean();
      } else if (key == "created_at") {
        once(seen, 6);
        i.created_at = u64();
      } else if (key == "expires_at") {
        once(seen, 7);
        // null() consumes the word when it is there, which leaves expires_at empty: an invitation
        // without an end. Otherwise the cursor has only passed white space and u64() reads the
        // number.
        if (!null()) i.expires_at = u64();
      } else {
        throw Unexpected{};
      }
    });
    // The mask covers bits 0 to 6; bit 7, expires_at, may be missing here and then stays empty.
    all(seen, 0b111'1111);
    return i;
  }

  Member member() {
    Member m;
    unsigned seen = 0;
    object([&](std::string_view key) {
      if (key == "name") {
        once(seen, 0);
        m.name = text();
      } else if (key == "node") {
        once(seen, 1);
        // The node must get the same treatment here as in Member::from_json, or the same file
        // would give different members depending on which reader took it.
        m.node = canonical_node(text());
      } else if (key == "relays") {
        once(seen, 2);
        m.relays = texts();
      } else if (key == "shares") {
        once(seen, 3);
        m.shares = texts();
      } else if (key == "seen") {
        once(seen, 4);
        m.seen = u64();
      } else if (key == "organizer") {
        once(seen, 5);
        m.organizer = boolean();
      } else {
        throw Unexpected{};
      }
    });
    all(seen, 0b11'1111);
    return m;
  }

  Family family() {
    Family f;
    unsigned seen = 0;
    object([&](std::string_view key) {
      if (key == "name") {
        once(seen, 0);
        f.name = text();
      } else if (key == "code") {
        once(seen, 1);
        f.code = text();
      } else if (key == "organizer") {
        once(seen, 2);
        f.organizer = boolean();
      } else if (key == "members") {
        once(seen, 3);
        array([&] { f.members.push_back(member()); });
      } else {
        throw Unexpected{};
      }
    });
    all(seen, 0b1111);
    return f;
  }

  // A list of groups, one group, or null.
  std::vector<Family> families() {
    std::vector<Family> out;
    // null() has to be tried before array(), which would give up on the word. A lone object
    // becomes a list of one group.
    if (null()) return out;
    skip_space();
    if (p_ != end_ && *p_ == '{') {
      out.push_back(family());
    } else {
      array([&] { out.push_back(family()); });
    }
    return out;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    array([&] { out.push_back(text()); });
    return out;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void expect(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) throw Unexpected{};
    ++p_;
  }

  // Whether the next value is null, which is then consumed.
  bool null() {
    skip_space();
    // Only four characters are compared, so "nullx" passes here; the caller then meets the x where
    // it needs a comma or a closing bracket and gives up. boolean() relies on the same later
    // check.
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  bool boolean() {
    skip_space();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "true") {
      p_ += 4;
      return true;
    }
    if (end_ - p_ >= 5 && std::string_view(p_, 5) == "false") {
      p_ += 5;
      return false;
    }
    throw Unexpected{};
  }

  std::uint64_t u64() {
    skip_space();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') throw Unexpected{};
    // A leading zero before more digits is a syntax error.
    if (*p_ == '0' && end_ - p_ > 1 && p_[1] >= '0' && p_[1] <= '9') throw Unexpected{};
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // v at 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes; a
      // digit of 6 lowers the limit to 1844674407370955160 and is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw Unexpected{};
      v = v * 10 + digit;
      ++p_;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) throw Unexpected{};
    return v;
  }

  std::string text() {
    expect('"');
    std::string out;
    // Set once a byte of 0x80 or above turns up. Pure ASCII is valid UTF-8 and the escapes
    // accepted below yield ASCII only, so most of the time the check at the end can be skipped.
    bool wide = false;
    for (;;) {
      // Plain bytes are gathered as a run and appended in one go; the loop stops at a quote, a
      // backslash or a control character. For a\nb written with an escape, the runs are "a" and
      // "b", with the line break added between them by the switch.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        wide |= static_cast<unsigned char>(*p_) >= 0x80;
        ++p_;
      }
      out.append(run, p_);
      // Running out of input means an unclosed string, and a raw control character must be escaped
      // in JSON.
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) throw Unexpected{};
      if (*p_ == '"') break;
      // Steps over the backslash and makes sure a character follows, because the switch reads it
      // without a check of its own.
      if (++p_ == end_) throw Unexpected{};
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          throw Unexpected{};
      }
    }
    ++p_;
    if (wide && !core::valid_utf8(out)) throw Unexpected{};
    return out;
  }

  // Calls on_key(key) for each member, with the cursor before the member's value.
  template <class F>
  void object(F&& on_key) {
    // The callback has to consume exactly one value and leave the cursor just behind it, as the
    // loop then looks for a comma or the closing brace. It throws for a key it does not know, so
    // no code for skipping a value is needed.
    expect('{');
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') throw Unexpected{};
      // Keys are plain names: one with an escape is left to the general reader.
      const char* start = ++p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_ || *p_ != '"') throw Unexpected{};
      // The key is a view into the source text, not a copy, so it holds as long as that text does.
      std::string_view key(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      expect(':');
      on_key(key);
      skip_space();
      if (p_ == end_) throw Unexpected{};
      if (*p_ == '}') {
        ++p_;
        return;
      }
      if (*p_ != ',') throw Unexpected{};
      // After a comma the loop insists on another quoted key, so a trailing comma as in {"a":1,}
      // is given up.
      ++p_;
    }
  }

  template <class F>
  void array(F&& on_item) {
    // The empty list is handled before the loop, because on_item always needs a value. For the
    // same reason a trailing comma as in ["a",] fails inside on_item.
    expect('[');
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      on_item();
      skip_space();
      if (p_ == end_) throw Unexpected{};
      if (*p_ == ']') {
        ++p_;
        return;
      }
      if (*p_ != ',') throw Unexpected{};
      ++p_;
    }
  }

  // Both pointers refer to the caller's text, which must outlive the reader. p_ only moves forward
  // and every read of it is preceded by a comparison with end_.
  const char* p_;
  const char* end_;
};

Stamp stamp_of(const struct stat& st) {
  Stamp s;
  s.exists = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are folded into one number: 5 s and 7 ns become 5000000007. Two writes
  // within the same second can therefore still give different stamps.
  s.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return s;
}

// Creates host.key exclusively: false when it appeared meanwhile. A partly written file is
// removed, so a failed creation never leaves a key that reads as corrupted.
bool create_key_file(const std::filesystem::path& path,
                     const std::array<std::uint8_t, p2p::SecretKey::size>& key) {
  // O_EXCL makes the kernel decide between competing creators: exactly one open succeeds, and the
  // others get EEXIST, which is reported as false rather than as an error.
  core::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) {
    if (errno == EEXIST) return false;
    throw core::from_errno(errno);
  }
  try {
    // The umask can clear bits of the mode given to open, whereas fchmod sets exactly 0600.
    if (::fchmod(f.get(), 0600) != 0) throw core::from_errno(errno);
    core::write_all(f.get(), std::as_bytes(std::span(key)));
    if (::fsync(f.get()) != 0) throw core::from_errno(errno);
    // Ownership is given up before closing, so the destructor of `f` cannot close the same
    // descriptor again, and the result of close can still be checked.
    int fd = f.release();
    if (::close(fd) != 0) throw core::from_errno(errno);
  } catch (const Error&) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

}  // namespace

std::string_view default_webapp() {
  return "https://zadud.lumora.io";
}

std::vector<std::string> default_stun() {
  return {"stun:stun.l.google.com:19302"};
}

// Whole seconds of Unix time, the unit of created_at and of the `now` that expiry times are
// compared with.
std::uint64_t now() {
  return core::unix_seconds();
}

// ---- records ----

bool Zadud::visible_to(std::string_view group) const {
  // An empty group list means every group, not none. With family false the list does not matter:
  // the share is hidden from all groups.
  return family &&
         (groups.empty() || std::find(groups.begin(), groups.end(), group) != groups.end());
}

Zadud Zadud::from_json(const json::Value& v) {
  json::Fields f(v, "struct Zadud");
  Zadud z;
  z.id = f.text("id");
  z.name = f.text("name");
  z.path = f.text("path");
  z.created_at = f.u64("created_at");
  if (present(v, "family")) z.family = f.boolean("family");
  z.groups = texts_or_empty(v, f, "groups");
  // This list must name every key read above. A key left out would be kept as unknown too, and
  // put_unknown, which runs last in to_json, would write its old value over the field's current
  // one.
  z.unknown = unknown_keys(v, {"id", "name", "path", "created_at", "family", "groups"});
  return z;
}

json::Ordered Zadud::to_json() const {
  // A Unix path may hold any bytes, but JSON text must be UTF-8. The exception stops the whole
  // registry from being encoded, not just this share.
  if (!core::valid_utf8(path.native())) throw Error("path contains invalid UTF-8 characters");
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["path"] = path.native();
  o["created_at"] = created_at;
  o["family"] = family;
  // Left out when empty, which both readers turn back into an empty list, so nothing is lost on
  // the way through the file.
  if (!groups.empty()) o["groups"] = text_list(groups);
  put_unknown(o, unknown);
  return o;
}

Invite Invite::from_json(const json::Value& v) {
  json::Fields f(v, "struct Invite");
  Invite i;
  i.id = f.text("id");
  i.zadud = f.text("zadud");
  i.name = f.text("name");
  i.secret_hash = f.text("secret_hash");
  i.browse = f.boolean("browse");
  i.download = f.boolean("download");
  i.expires_at = f.opt_u64("expires_at");
  i.created_at = f.u64("created_at");
  i.unknown = unknown_keys(
      v, {"id", "zadud", "name", "secret_hash", "browse", "download", "expires_at", "created_at"});
  return i;
}

json::Ordered Invite::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["zadud"] = zadud;
  o["name"] = name;
  o["secret_hash"] = secret_hash;
  o["browse"] = browse;
  o["download"] = download;
  // A missing expiry is written as an explicit null, the one null that QuickReader takes inside a
  // record.
  o["expires_at"] = expires_at ? json::Ordered(*expires_at) : json::Ordered(nullptr);
  o["created_at"] = created_at;
  put_unknown(o, unknown);
  return o;
}

Member Member::from_json(const json::Value& v) {
  json::Fields f(v, "struct Member");
  Member m;
  m.name = f.text("name");
  m.node = canonical_node(f.text("node"));
  m.relays = texts(f.array("relays"), "relays");
  m.shares = texts(f.array("shares"), "shares");
  m.seen = f.u64("seen");
  m.organizer = f.boolean("organizer");
  m.unknown = unknown_keys(v, {"name", "node", "relays", "shares", "seen", "organizer"});
  return m;
}

json::Ordered Member::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["node"] = node;
  o["relays"] = text_list(relays);
  o["shares"] = text_list(shares);
  o["seen"] = seen;
  o["organizer"] = organizer;
  put_unknown(o, unknown);
  return o;
}

Family Family::from_json(const json::Value& v) {
  json::Fields f(v, "struct Family");
  Family fam;
  fam.name = f.text("name");
  fam.code = f.text("code");
  fam.organizer = f.boolean("organizer");
  fam.members = records<Member>(f.array("members"));
  fam.unknown = unknown_keys(v, {"name", "code", "organizer", "members"});
  return fam;
}

json::Ordered Family::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["code"] = code;
  o["organizer"] = organizer;
  o["members"] = record_list(members);
  put_unknown(o, unknown);
  return o;
}

Registry Registry::from_json(const json::Value& v) {
  json::Fields f(v, "struct Registry");
  Registry r;
  r.relays = texts_or_empty(v, f, "relays");
  // An absent key leaves the default that Registry already holds; the same goes for stun, whereas
  // an empty stun list in the file is kept as empty.
  if (present(v, "webapp")) r.webapp = f.text("webapp");
  if (present(v, "stun")) r.stun = texts(f.array("stun"), "stun");
  r.shares = records_or_empty<Zadud>(v, f, "shares");
  r.invites = records_or_empty<Invite>(v, f, "invites");
  const auto* families = present(v, "families");
  const auto* family = present(v, "family");
  // The old singular key is the same field: giving both is giving it twice.
  if (families && family) throw Error("duplicate field `families`", ErrorKind::invalid_data);
  // Either spelling fills the same field. As "family" is also listed as known below and to_json
  // writes only "families", an old file changes to the new key at its next save.
  if (const auto* g = families ? families : family) r.families = one_or_many(*g);
  r.unknown =
      unknown_keys(v, {"relays", "webapp", "stun", "shares", "invites", "families", "family"});
  return r;
}

json::Ordered Registry::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["relays"] = text_list(relays);
  o["webapp"] = webapp;
  o["stun"] = text_list(stun);
  o["shares"] = record_list(shares);
  o["invites"] = record_list(invites);
  o["families"] = record_list(families);
  put_unknown(o, unknown);
  return o;
}

std::string Registry::to_text() const {
  return json::dump(to_json(), 2);
}

Registry Registry::parse(std::string_view text) {
  try {
    // A field added to to_json but not to QuickReader still loads, but every read then pays for
    // both readers. The half-filled Registry of a failed quick attempt is discarded, and the
    // general reader starts again from the beginning of the text.
    return QuickReader(text).registry();
  } catch (const QuickReader::Unexpected&) {
  }
  try {
    return from_json(json::parse(text));
  } catch (const std::exception& e) {
    throw core::context("invalid registry.json", e);
  }
}

// ---- operations ----

Zadud Registry::add_zadud(const std::filesystem::path& folder, std::optional<std::string> name) {
  // canonical resolves symbolic links and relative parts and requires the path to exist, so the
  // stored path does not depend on the current directory. The error_code form lets the failure be
  // worded with the folder as the caller gave it.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) throw core::from_errno(ec.value()).context("folder not found: " + folder.string());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    throw core::from_errno(errno).context("folder not found: " + folder.string());
  }
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("{} is not a folder", canonical.string()));

  Zadud z;
  std::array<std::uint8_t, 6> id{};
  random_bytes(id);
  z.id = core::base58(id);
  if (name) {
    z.name = std::move(*name);
  } else {
    // The root folder "/" has no last component, hence the fallback name. Only the name is
    // converted to UTF-8; the path keeps its bytes, and to_json refuses it when they are not
    // valid.
    auto last = canonical.filename().native();
    z.name = last.empty() ? std::string("partage") : core::utf8_lossy(last);
  }
  z.path = std::move(canonical);
  z.created_at = registry::now();
  shares.push_back(z);
  return z;
}

const Zadud& Registry::zadud(std::string_view key) const {
  // The reference points into the vector, so adding or removing a share can leave it dangling.
  // Callers that change `shares` copy the record first.
  return shares[find_unique(shares, key, "zadud")];
}

Zadud Registry::remove_zadud(std::string_view key) {
  // A copy is needed here: erase_if shifts the elements, and both predicates still compare with
  // removed.id while that happens.
  Zadud removed = zadud(key);
  std::erase_if(shares, [&](const Zadud& z) { return z.id == removed.id; });
  // Invitations to the share go with it; left behind, they would point at an id that no longer
  // exists.
  std::erase_if(invites, [&](const Invite& i) { return i.zadud == removed.id; });
  return removed;
}

NewInvite Registry::create_invite(const p2p::NodeId& node, std::string_view key,
                                  std::optional<std::string> name, bool download,
                                  std::optional<std::uint64_t> expires_at) {
  // This reference stays valid to the end because only `invites` grows below, never `shares`.
  const Zadud& share = zadud(key);
  proto::Ticket ticket;
  random_bytes(ticket.invite);
  random_bytes(ticket.secret);
  ticket.node = node.bytes();
  ticket.relays = relays;

  Invite inv;
  inv.id = core::base58(ticket.invite);
  inv.zadud = share.id;
  // The id must be set first, since it stands in for a name that was not given.
  inv.name = name ? std::move(*name) : inv.id;
  // The registry keeps only the BLAKE3 hash, as 64 hexadecimal digits. The secret itself leaves
  // with the returned ticket and cannot be read back from the registry, so a lost ticket means a
  // new invitation.
  inv.secret_hash = core::hex(core::blake3(ticket.secret));
  inv.browse = true;
  inv.download = download;
  inv.expires_at = expires_at;
  inv.created_at = registry::now();
  // A copy goes into the list, because the original is moved into the result on the next line.
  invites.push_back(inv);
  return NewInvite{std::move(inv), std::move(ticket)};
}

Invite Registry::revoke(std::string_view key) {
  // As in remove_zadud, the record is copied before erasing, while the comparison still needs its
  // id.
  Invite removed = invites[find_unique(invites, key, "invitation")];
  std::erase_if(invites, [&](const Invite& i) { return i.id == removed.id; });
  return removed;
}

bool Registry::is_valid(std::string_view id, std::uint64_t now) const {
  return std::any_of(invites.begin(), invites.end(), [&](const Invite& i) {
    if (i.id != id) return false;
    // The expiry second itself is already too late: with expires_at 1000, an invitation is valid
    // at 999 and invalid at 1000. authorize uses the same boundary. An empty expires_at never runs
    // out.
    if (i.expires_at && now >= *i.expires_at) return false;
    // An invitation counts only while its share exists. No secret is checked in this method;
    // authorize does that.
    return std::any_of(shares.begin(), shares.end(),
                       [&](const Zadud& z) { return z.id == i.zadud; });
  });
}

Admission Registry::authorize(std::span<const std::uint8_t, 8> invite,
                              std::span<const std::uint8_t, 32> secret, std::uint64_t now) const {
  // Every refusal below throws this same text and kind, so an unknown id, a wrong secret and an
  // expired invitation look alike to the caller.
  auto refuse = [] { return Error(std::string(denied_text), ErrorKind::permission_denied); };
  auto id = core::base58(invite);
  auto inv =
      std::find_if(invites.begin(), invites.end(), [&](const Invite& i) { return i.id == id; });
  if (inv == invites.end()) throw refuse();
  if (inv->secret_hash.size() != 64) throw refuse();
  auto stored = core::unhex(inv->secret_hash);
  // The length must be settled before the comparison, which reads actual.size() bytes from both
  // buffers and would run past the end of a shorter stored hash.
  if (!stored || stored->size() != core::Blake3Hash{}.size()) throw refuse();
  auto actual = core::blake3(secret);
  // Constant time, so the comparison does not tell a guest how much of a guess was right.
  if (sodium_memcmp(actual.data(), stored->data(), actual.size()) != 0) throw refuse();
  if (inv->expires_at && *inv->expires_at <= now) throw refuse();
  auto share = std::find_if(shares.begin(), shares.end(),
                            [&](const Zadud& z) { return z.id == inv->zadud; });
  if (share == shares.end()) throw refuse();
  return Admission{*share, *inv};
}

// The first match in file order wins, so a node listed in several groups is returned as its first
// group's record. Use sees() for access to a share, since it looks at every group.
std::optional<Member> Registry::member(std::string_view node) const {
  for (const auto& f : families) {
    for (const auto& m : f.members) {
      if (m.node == node) return m;
    }
  }
  return std::nullopt;
}

bool Registry::sees(std::string_view node, const Zadud& share) const {
  if (!share.family) return false;
  return std::any_of(families.begin(), families.end(), [&](const Family& f) {
    // Both conditions must hold for the same group. A share limited to code "A" stays hidden from
    // a node that is only in group "B", and a node in both sees it through "A". Groups are matched
    // by code, not by name.
    if (!share.groups.empty() &&
        std::find(share.groups.begin(), share.groups.end(), f.code) == share.groups.end()) {
      return false;
    }
    return std::any_of(f.members.begin(), f.members.end(),
                       [&](const Member& m) { return m.node == node; });
  });
}

std::optional<Zadud> Registry::family_zadud(std::string_view node, std::string_view id) const {
  for (const auto& z : shares) {
    // An id that does not exist and a share this node may not see give the same empty result.
    if (z.id == id && sees(node, z)) return z;
  }
  return std::nullopt;
}

std::vector<Zadud> Registry::family_shares(std::string_view node) const {
  std::vector<Zadud> out;
  for (const auto& z : shares) {
    if (sees(node, z)) out.push_back(z);
  }
  return out;
}

// ---- diagnostic text forms ----

namespace {

std::string quote_text(std::string_view s) {
  return fmt::format("\"{}\"", core::escape_control(s));
}

std::string quoted_list(const std::vector<std::string>& list) {
  std::vector<std::string> q;
  for (const auto& s : list) q.push_back(quote_text(s));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

template <class T>
std::string record_texts(const std::vector<T>& list) {
  std::vector<std::string> out;
  // Each record is printed by its own stream operator, which is how a Registry nests its families
  // and a Family its members.
  for (const auto& r : list) {
    std::ostringstream os;
    os << r;
    out.push_back(os.str());
  }
  return fmt::format("[{}]", fmt::join(out, ", "));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Zadud& z) {
  return os << fmt::format(
             "Zadud {{ id: {}, name: {}, path: {}, created_at: {}, family: {}, groups: {} }}",
             quote_text(z.id), quote_text(z.name), quote_text(z.path.native()), z.created_at,
             z.family, quoted_list(z.groups));
}

// An expiry of 1000 prints as Some(1000), a missing one as None.
std::ostream& operator<<(std::ostream& os, const Invite& i) {
  return os << fmt::format(
             "Invite {{ id: {}, zadud: {}, name: {}, secret_hash: {}, browse: {}, download: {}, "
             "expires_at: {}, created_at: {} }}",
             quote_text(i.id), quote_text(i.zadud), quote_text(i.name), quote_text(i.secret_hash),
             i.browse, i.download, i.expires_at ? fmt::format("Some({})", *i.expires_at) : "None",
             i.created_at);
}

std::ostream& operator<<(std::ostream& os, const Member& m) {
  return os << fmt::format(
             "Member {{ name: {}, node: {}, relays: {}, shares: {}, seen: {}, organizer: {} }}",
             quote_text(m.name), quote_text(m.node), quoted_list(m.relays), quoted_list(m.shares),
             m.seen, m.organizer);
}

std::ostream& operator<<(std::ostream& os, const Family& f) {
  return os << fmt::format("Family {{ name: {}, code: {}, organizer: {}, members: {} }}",
                           quote_text(f.name), quote_text(f.code), f.organizer,
                           record_texts(f.members));
}

// Unknown keys kept from the file are not printed, here or in the records, so two registries that
// differ only in those look the same in this form.
std::ostream& operator<<(std::ostream& os, const Registry& r) {
  return os << fmt::format(
             "Registry {{ relays: {}, webapp: {}, stun: {}, shares: {}, invites: {}, families: {} "
             "}}",
             quoted_list(r.relays), quote_text(r.webapp), quoted_list(r.stun),
             record_texts(r.shares), record_texts(r.invites), record_texts(r.families));
}

// ---- the data folder ----

Home Home::open(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw core::from_errno(ec.value()).context("creating " + dir.string());
  // Creating the directories succeeds when they already exist, so the mode is set in either case
  // and a folder made earlier also becomes private to its owner.
  if (::chmod(dir.c_str(), 0700) != 0) throw core::from_errno(errno);
  return Home(std::move(dir));
}

Registry Home::load() const {
  return load_stamped().registry;
}

Loaded Home::load_stamped() const {
  // A FIFO put in its place would hold the start, or the reload, in open() for ever.
  auto file = core::read_kept(dir_ / registry_file, max_registry_size);
  // No file is not an error: the caller gets a default registry with a default stamp, the same
  // stamp load_if_changed uses for a missing file.
  if (!file) return Loaded{};
  Loaded out;
  // The stamp is taken from the status that came with the bytes. A separate stat could see a file
  // replaced in between and pair its stamp with the old text, and load_if_changed would then miss
  // the change.
  out.stamp = stamp_of(file->st);
  out.registry = Registry::parse(file->bytes);
  return out;
}

std::optional<Loaded> Home::load_if_changed(const Stamp& last) const {
  auto path = dir_ / registry_file;
  struct stat st {};
  // Stays at its default when the file is missing. A file still missing therefore equals the last
  // stamp and gives nothing, while a deleted one differs and loads as a default registry.
  Stamp now;
  if (::stat(path.c_str(), &st) == 0) {
    now = stamp_of(st);
  } else if (errno != ENOENT) {
    throw core::from_errno(errno);
  }
  if (now == last) return std::nullopt;
  // The file may change again after the stat above, so the new stamp is the one load_stamped
  // returns with its text, not `now`.
  return load_stamped();
}

// The mutex is not recursive. Code that holds a WriterLock across its load, change and save must
// finish with write(), because save() would try to lock again on the same thread.
Home::WriterLock::WriterLock() {
  writer_mutex().lock();
}
Home::WriterLock::~WriterLock() {
  writer_mutex().unlock();
}

void Home::save(const Registry& registry) const {
  WriterLock lock;
  write(registry);
}

// Takes no lock itself, so the caller must already hold the WriterLock.
void Home::write(const Registry& registry) const {
  // Encoding first: a path that is not UTF-8 fails before any file is touched.
  auto text = registry.to_text();
  core::save_atomic(dir_ / registry_file, text, 0600);
}

p2p::SecretKey Home::secret_key() const {
  auto path = dir_ / key_file;
  // Held over reading and creating together, so a second thread waits and then reads the key the
  // first one wrote.
  std::lock_guard lock(key_mutex());
  // Another process may create the file between our read and our creation; then its key
  // is the one to use, so read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Any length but 32 is refused, so a large file is not taken into memory first.
    if (auto bytes = core::read_file(path, 4096)) {
      if (bytes->size() != p2p::SecretKey::size) {
        // The buffer is wiped even though its length is wrong, since it may still hold part of a
        // key. A damaged file is reported and never replaced, as a new key would give this
        // computer another node id.
        sodium_memzero(bytes->data(), bytes->size());
        throw Error("corrupted host.key", ErrorKind::invalid_data);
      }
      p2p::SecretKey key(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
      sodium_memzero(bytes->data(), bytes->size());
      return key;
    }
    std::array<std::uint8_t, p2p::SecretKey::size> seed{};
    random_bytes(seed);
    p2p::SecretKey key(seed);
    // False means another process created the file first. The key made here is then dropped, and
    // the next turn reads the one on disk.
    bool created = create_key_file(path, seed);
    sodium_memzero(seed.data(), seed.size());
    if (created) return key;
  }
  // Reached only when all three turns found no file to read and yet could not create one because
  // it had appeared by then.
  throw Error("host.key keeps appearing and disappearing");
}

}  // namespace lumora::registry

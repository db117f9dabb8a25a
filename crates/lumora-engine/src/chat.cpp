/*
 * Keeps the chat history in memory and mirrors it to one JSON file. Writing, receiving, reading
 * and delivering append or replace entries under mu_, then call changed, which trims the list,
 * raises the revision and has write_loop posted to the saves executor. The loop copies the list of
 * pointers under the lock and encodes it outside, so callers do not wait for the disk. Comparing
 * changes_, tried_ and saved_ tells what still has to be written, and flush waits on them. A store
 * must be owned by a shared_ptr, since the posted work and the coroutines take shared_from_this.
 */
#include "chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"

namespace lumora::chat {

namespace json = core::json;

namespace {

// Decodes the UTF-8 sequence starting at `p` (at most `n` bytes); 0 length for an invalid one.
std::pair<char32_t, std::size_t> decode(const unsigned char* p, std::size_t n) {
  // The first byte is read unchecked, so n must be at least 1; both callers see to that.
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || len > n) return {0, 0};
  // The mask keeps the payload bits of the lead byte. For E2 80 89, len is 3 and the mask 0x0F, so
  // cp goes 0x2, 0x80, 0x2009, a space that white_space accepts.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, len};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white space character that ends at `end`, or 0.
std::size_t white_before(const unsigned char* begin, const unsigned char* end) {
  for (std::size_t len = 1; len <= 4 && len <= static_cast<std::size_t>(end - begin); ++len) {
    const unsigned char* p = end - len;
    // A continuation byte cannot start a character, so the search steps one byte further back, up
    // to the four bytes of the longest sequence.
    if ((*p & 0xC0) == 0x80) continue;
    auto [cp, n] = decode(p, len);
    // The decoded length must reach exactly to the end: a space followed by a stray 0x80 decodes
    // to 1 byte where len is 2, and gives 0.
    return n == len && white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do. Trimming stops at
// invalid UTF-8 as at visible text; a text of white space alone comes back empty.
std::string_view trim(std::string_view text) {
  auto begin = reinterpret_cast<const unsigned char*>(text.data());
  auto end = begin + text.size();
  while (begin < end) {
    auto [cp, n] = decode(begin, static_cast<std::size_t>(end - begin));
    if (n == 0 || !white_space(cp)) break;
    begin += n;
  }
  while (begin < end) {
    auto n = white_before(begin, end);
    if (n == 0) break;
    end -= n;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

bool valid_text(std::string_view text) {
  return text.size() <= max_text && !trim(text).empty();
}

json::Ordered Msg::to_json() const {
  json::Ordered j;
  j["id"] = id;
  j["from"] = from;
  j["group"] = group;
  j["with"] = with;
  j["text"] = text;
  j["at"] = at;
  if (!pending.empty()) j["pending"] = pending;
  j["read"] = read;
  return j;
}

Msg Msg::from_json(const json::Value& v) {
  json::Fields f(v, "struct Msg");
  Msg m;
  m.id = f.u64("id");
  m.from = f.text("from");
  m.group = f.text("group");
  m.with = f.text("with");
  m.text = f.text("text");
  m.at = f.u64("at");
  if (const auto* p = f.opt_array("pending")) {
    for (const auto& n : *p) m.pending.push_back(json::as_text(n, "pending"));
  }
  m.read = f.opt_bool("read").value_or(false);
  return m;
}

std::vector<Msg> parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v.is_array())
    throw core::Error("expected an array of messages", core::ErrorKind::invalid_data);
  std::vector<Msg> out;
  out.reserve(v.size());
  for (const auto& m : v) out.push_back(Msg::from_json(m));
  return out;
}

Parsed parse_lenient(std::string_view text) {
  auto v = json::parse(text);
  if (!v.is_array())
    throw core::Error("expected an array of messages", core::ErrorKind::invalid_data);
  Parsed out;
  out.msgs.reserve(v.size());
  std::size_t n = 0;
  for (const auto& m : v) {
    // Counted before decoding, so that failures keep their place: if the second of three messages
    // is bad, two are kept and the reason reads "message 2: ...".
    ++n;
    try {
      out.msgs.push_back(Msg::from_json(m));
    } catch (const std::exception& e) {
      out.skipped.push_back(fmt::format("message {}: {}", n, core::chain(e)));
    }
  }
  return out;
}

std::string to_text(const std::vector<Msg>& msgs) {
  json::Ordered a = json::Ordered::array();
  for (const auto& m : msgs) a.push_back(m.to_json());
  return json::dump(a);
}

std::shared_ptr<Chats> Chats::create(std::filesystem::path path, asio::any_io_executor saves) {
  if (!saves) saves = core::blocking_pool().get_executor();
  return std::make_shared<Chats>(Key{}, std::move(path), std::move(saves));
}

Chats::Chats(Key, std::filesystem::path path, asio::any_io_executor saves)
    : path_(std::move(path)), saves_(std::move(saves)) {
  const auto name = path_.filename().string();
  try {
    if (auto text = core::read_file(path_, max_file_size)) {
      auto parsed = parse_lenient(*text);
      for (const auto& why : parsed.skipped) {
        fmt::print(stderr, "messages : {} illisible, ignoré : {}\n", name, why);
      }
      keep_aside_ = !parsed.skipped.empty();
      msgs_.reserve(parsed.msgs.size());
      for (auto& m : parsed.msgs)
        msgs_.push_back(std::make_shared<const Entry>(Entry{std::move(m), {}}));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "messages : {} illisible, historique vide : {}\n", name, core::chain(e));
    // The exception may come after some entries were listed; clearing them keeps the store truly
    // empty, as the report says.
    msgs_.clear();
    keep_aside_ = true;
  }
  // Own ids keep rising across restarts even when the clock went back meanwhile.
  for (const auto& e : msgs_) {
    if (e->msg.from.empty()) last_own_ = std::max(last_own_, e->msg.id);
  }
}

// When the last write failed, tried_ equals changes_ and nothing is tried again here. The list is
// read without mu_ because no other owner is left.
Chats::~Chats() {
  // No write runs any more (each holds the store); one that was queued and dropped, at the
  // end of the program, leaves changes that only this write keeps.
  if (changes_ != tried_) write_file(msgs_);
}

// With last_own_ at 1000, a clock at 900 gives 1001 and a clock at 5000 gives 5000.
std::uint64_t Chats::next_id(std::uint64_t now) {
  // Strictly increasing, so that a clock stepped back or two messages in one microsecond
  // never give a receiver an id it already has (it would drop the message as a duplicate,
  // and it would stay pending here for ever).
  last_own_ = std::max(now, last_own_ + 1);
  return last_own_;
}

void Chats::changed() {
  // New messages go to the back, so the front holds the oldest. They are dropped even if a
  // recipient is still pending.
  if (msgs_.size() > max_messages) {
    msgs_.erase(msgs_.begin(),
                msgs_.begin() + static_cast<std::ptrdiff_t>(msgs_.size() - max_messages));
  }
  rev_.fetch_add(1);
  ++changes_;
  start_writing();
}

void Chats::start_writing() {
  if (writing_) return;
  writing_ = true;
  // The captured pointer keeps the store alive until the loop has ended.
  asio::post(saves_, [self = shared_from_this()] { self->write_loop(); });
}

void Chats::write_loop() {
  for (;;) {
    Entries entries;
    std::uint64_t upto = 0;
    {
      std::lock_guard lock(mu_);
      // Copies pointers, not messages; upto is read under the same lock, so it counts exactly the
      // changes this snapshot holds.
      entries = msgs_;
      upto = changes_;
    }
    bool ok = write_file(entries);
    bool again = false;
    {
      std::lock_guard lock(mu_);
      tried_ = upto;
      if (ok) saved_ = upto;
      ++writes_;
      // Decided under the same lock that clears writing_, so no change is missed: a later one
      // finds writing_ false and posts a new loop. If the snapshot held change 5 and two more
      // came, 7 differs from 5 and the loop runs again.
      again = changes_ != upto;
      if (!again) writing_ = false;
    }
    written_.notify_all();
    if (!again) return;
  }
}

bool Chats::write_file(const Entries& entries) {
  try {
    if (keep_aside_.load()) {
      // The file did not read cleanly: what it held that the store could not read stays
      // under another name instead of being replaced.
      std::error_code ec;
      if (std::filesystem::symlink_status(path_, ec).type() !=
          std::filesystem::file_type::not_found) {
        auto kept = core::keep_aside(path_);
        fmt::print(stderr, "messages : {} conservé sous {}\n", path_.filename().string(),
                   kept.filename().string());
      }
      // Reached only once the old file is kept or absent. If keeping it throws, the flag stays set
      // and the file is not overwritten.
      keep_aside_ = false;
    }
    std::vector<std::string_view> pieces;
    // Enough for two brackets, n texts and n - 1 commas: three entries make 7 pieces, 8 are
    // reserved.
    pieces.reserve(2 * entries.size() + 2);
    pieces.emplace_back("[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = *entries[i];
      // An empty text means not encoded yet. Unchanged entries reuse theirs in later writes, and
      // the pieces point into them, which is sound while `entries` holds the entries.
      if (e.text.empty()) e.text = json::dump(e.msg.to_json());
      if (i > 0) pieces.emplace_back(",");
      pieces.emplace_back(e.text);
    }
    pieces.emplace_back("]");
    auto temp = path_;
    temp.replace_extension("json.tmp");
    core::save_atomic(path_, pieces, std::nullopt, temp);
    return true;
  } catch (const std::exception& e) {
    fmt::print(stderr, "messages : {}\n", core::chain(e));
    return false;
  }
}

// Raising changes_ after a failure makes the retry visible to the waiter: with changes_ and tried_
// at 4 and saved_ at 3, want becomes 5, which only a new write can reach. The lock is released
// before the wait.
core::Task<bool> Chats::flush() {
  auto self = shared_from_this();
  std::uint64_t want = 0;
  {
    std::lock_guard lock(mu_);
    if (saved_ == changes_) co_return true;
    // The last write failed and none runs: the disk gets another chance.
    if (!writing_ && tried_ == changes_) ++changes_;
    want = changes_;
    start_writing();
  }
  auto ended = [this, want] {
    std::lock_guard lock(mu_);
    return tried_ >= want;
  };
  do {
    co_await written_.wait_until(ended);
  } while (!ended());
  std::lock_guard lock(mu_);
  // A later write holds the earlier changes too, so saved_ beyond want is also a success.
  co_return saved_ >= want;
}

std::uint64_t Chats::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

Chats::Written Chats::write(std::string_view group, const std::vector<std::string>& members,
                            std::string_view self, const std::optional<std::string>& to,
                            std::string_view text) {
  auto body = trim(text);
  // Measured after trimming, unlike in valid_text: 16,390 bytes ending in ten spaces pass here.
  if (body.empty() || body.size() > max_text) return Written::invalid_text;
  std::vector<std::string> recipients;
  for (const auto& m : members) {
    // When `to` is not among the members, or is `self`, no recipient remains and the result is
    // nobody.
    if (m == self || (to && m != *to)) continue;
    recipients.push_back(m);
  }
  if (recipients.empty()) return Written::nobody;

  std::lock_guard lock(mu_);
  // Taken under the lock, so ids rise in list order.
  const std::uint64_t now = core::unix_micros();
  Msg m;
  m.id = next_id(now);
  m.group = std::string(group);
  m.with = to.value_or(std::string());
  m.text = std::string(body);
  m.at = now / 1'000'000;
  m.pending = std::move(recipients);
  // A message written here must not count in unread.
  m.read = true;
  msgs_.push_back(std::make_shared<const Entry>(Entry{std::move(m), {}}));
  changed();
  return Written::written;
}

bool Chats::receive(std::string_view from, const proto::Chat& chat) {
  std::lock_guard lock(mu_);
  bool known = std::any_of(msgs_.begin(), msgs_.end(), [&](const auto& e) {
    return e->msg.id == chat.id && e->msg.from == from;
  });
  if (known) return false;
  Msg m;
  m.id = chat.id;
  m.from = std::string(from);
  m.group = chat.group;
  // For the receiver, the other side of a one-to-one conversation is the author.
  if (chat.direct) m.with = std::string(from);
  m.text = chat.text;
  // An author's clock that runs ahead cannot date a message in the future.
  m.at = std::min(chat.at, core::unix_seconds());
  m.read = false;
  msgs_.push_back(std::make_shared<const Entry>(Entry{std::move(m), {}}));
  changed();
  return true;
}

std::unordered_set<std::string> Chats::waiting() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (const auto& e : msgs_) out.insert(e->msg.pending.begin(), e->msg.pending.end());
  return out;
}

// Marks a delivery to one member as running for as long as it lives.
class Chats::Busy {
 public:
  Busy(std::shared_ptr<Chats> store, std::string member)
      : store_(std::move(store)), member_(std::move(member)) {
    std::lock_guard lock(store_->busy_mu_);
    // The insertion fails when the member is already present; only the holder that inserted it may
    // remove it.
    taken_ = store_->busy_.insert(member_).second;
  }
  ~Busy() {
    if (!taken_) return;
    std::lock_guard lock(store_->busy_mu_);
    store_->busy_.erase(member_);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

  bool taken() const { return taken_; }

 private:
  std::shared_ptr<Chats> store_;
  std::string member_;
  bool taken_ = false;
};

core::Task<void> Chats::deliver(std::string member, Send send) {
  Busy busy(shared_from_this(), member);
  if (!busy.taken()) co_return;

  // Copied out because mu_ must not be held across a send. Messages added later wait for the next
  // delivery.
  std::vector<proto::Chat> todo;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : msgs_) {
      const auto& m = e->msg;
      if (std::find(m.pending.begin(), m.pending.end(), member) == m.pending.end()) continue;
      todo.push_back(proto::Chat{m.id, m.group, !m.with.empty(), m.text, m.at});
    }
  }
  for (auto& c : todo) {
    const std::uint64_t id = c.id;
    co_await send(std::move(c));
    std::lock_guard lock(mu_);
    // The list may have changed during the send, so the message is looked up again; a received one
    // may bear the same id, hence the test on `from`.
    auto it = std::find_if(msgs_.begin(), msgs_.end(),
                           [&](const auto& e) { return e->msg.from.empty() && e->msg.id == id; });
    if (it != msgs_.end()) {
      // The copy starts with no encoded text, so the next write encodes the shorter pending list.
      auto copy = std::make_shared<Entry>(Entry{(*it)->msg, {}});
      std::erase(copy->msg.pending, member);
      *it = std::move(copy);
    }
    changed();
  }
}

std::optional<Listing> Chats::list(std::uint64_t rev) const {
  // Read before the list: a change in between yields newer messages under an older revision, and
  // the caller simply lists again.
  auto now = rev_.load();
  if (now == rev) return std::nullopt;
  std::lock_guard lock(mu_);
  Listing out{now, {}};
  out.msgs.reserve(msgs_.size());
  for (const auto& e : msgs_) out.msgs.push_back(e->msg);
  return out;
}

void Chats::read(std::string_view key) {
  std::lock_guard lock(mu_);
  bool any = std::any_of(msgs_.begin(), msgs_.end(),
                         [&](const auto& e) { return !e->msg.read && e->msg.key() == key; });
  // Without this, opening a conversation already read would raise the revision and rewrite the
  // file.
  if (!any) return;
  for (auto& e : msgs_) {
    if (e->msg.read || e->msg.key() != key) continue;
    auto copy = std::make_shared<Entry>(Entry{e->msg, {}});
    copy->msg.read = true;
    e = std::move(copy);
  }
  changed();
}

std::size_t Chats::unread() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(msgs_.begin(), msgs_.end(), [](const auto& e) { return !e->msg.read; }));
}

}  // namespace lumora::chat

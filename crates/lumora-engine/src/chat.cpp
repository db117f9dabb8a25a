/*
 * Keeps a list of chat messages in memory, writes it to a JSON file after each change and sends
 * own messages to their recipients. An own message has an empty `from` and starts with its
 * recipients in `pending`; `deliver` removes a member once the send to it returns, and `receive`
 * adds what others sent. The methods that alter the list hold `mu_` while they do so and end in
 * `changed`, which trims, raises the revision and saves. Readers poll `list` with the last
 * revision they saw. `busy_`, under its own mutex, keeps deliveries to one member from
 * overlapping.
 */
#include "chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/error.hpp"
#include "core/file.hpp"

namespace lumora::chat {

namespace json = core::json;

namespace {

// Decodes the UTF-8 sequence starting at `p` (at most `n` bytes); 0 length for an invalid one.
std::pair<char32_t, std::size_t> decode(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || len > n) return {0, 0};
  // The shift leaves just the payload bits of the lead byte: for E3 80 80, len is 3, the mask 0x0F
  // gives 3, and two continuation bytes of zero bits make it 0x3000.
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
  // Steps back over continuation bytes to the nearest lead byte, at most four bytes. For C2 A0, A0
  // is skipped and C2 decodes to U+00A0 with length 2, so 2 is returned. The length must match
  // exactly, or a stray continuation byte after a letter would be taken as part of it.
  for (std::size_t len = 1; len <= 4 && len <= static_cast<std::size_t>(end - begin); ++len) {
    const unsigned char* p = end - len;
    if ((*p & 0xC0) == 0x80) continue;
    auto [cp, n] = decode(p, len);
    return n == len && white_space(cp) ? len : 0;
  }
  return 0;
}

std::uint64_t unix_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace

// Returns a view into `text`, so the caller's buffer must outlive it. Invalid UTF-8 at either end
// stops the trimming there and is kept.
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
  // The limit counts bytes, not characters, and applies before trimming.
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
  // Left out when empty; `from_json` reads a missing key as nobody pending.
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
  // One message that cannot be read throws and rejects the whole list.
  for (const auto& m : v) out.push_back(Msg::from_json(m));
  return out;
}

std::string to_text(const std::vector<Msg>& msgs) {
  json::Ordered a = json::Ordered::array();
  for (const auto& m : msgs) a.push_back(m.to_json());
  return json::dump(a);
}

std::shared_ptr<Chats> Chats::create(std::filesystem::path path) {
  // `deliver` calls `shared_from_this`, which needs the object to be owned by a shared pointer.
  return std::make_shared<Chats>(std::move(path));
}

Chats::Chats(std::filesystem::path path) : path_(std::move(path)) {
  try {
    // `msgs_` is assigned after the whole text has parsed, so a failure leaves an empty list, not
    // a partial one.
    if (auto text = core::read_file(path_)) msgs_ = parse(*text);
  } catch (const std::exception&) {
    msgs_.clear();
  }
  // Own ids keep rising across restarts even when the clock went back meanwhile.
  for (const auto& m : msgs_) {
    if (m.from.empty()) last_own_ = std::max(last_own_, m.id);
  }
}

std::uint64_t Chats::next_id(std::uint64_t now) {
  // Strictly increasing, so that a clock stepped back or two messages in one microsecond
  // never give a receiver an id it already has (it would drop the message as a duplicate,
  // and it would stay pending here for ever).
  last_own_ = std::max(now, last_own_ + 1);
  return last_own_;
}

// Must be called with `mu_` held, after the list was altered. A failed save is only printed: the
// change stays in memory and the next change writes the full list again.
void Chats::changed() {
  if (msgs_.size() > max_messages) {
    // New messages are appended, so the front holds those added first, and they go even if still
    // pending.
    msgs_.erase(msgs_.begin(),
                msgs_.begin() + static_cast<std::ptrdiff_t>(msgs_.size() - max_messages));
  }
  rev_.fetch_add(1);
  try {
    auto temp = path_;
    // Turns a name such as `a.json` into `a.json.tmp` in the same folder.
    temp.replace_extension("json.tmp");
    core::save_atomic(path_, to_text(msgs_), std::nullopt, temp);
  } catch (const std::exception& e) {
    fmt::print(stderr, "messages : {}\n", core::chain(e));
  }
}

Chats::Written Chats::write(std::string_view group, const std::vector<std::string>& members,
                            std::string_view self, const std::optional<std::string>& to,
                            std::string_view text) {
  auto body = trim(text);
  if (body.empty() || body.size() > max_text) return Written::invalid_text;
  std::vector<std::string> recipients;
  for (const auto& m : members) {
    // Without `to`, everyone but the sender gets the message. A `to` that is not among the
    // members, or is the sender, leaves no recipients and gives `nobody`.
    if (m == self || (to && m != *to)) continue;
    recipients.push_back(m);
  }
  if (recipients.empty()) return Written::nobody;

  std::lock_guard lock(mu_);
  const std::uint64_t now = unix_micros();
  Msg m;
  m.id = next_id(now);
  m.group = std::string(group);
  m.with = to.value_or(std::string());
  m.text = std::string(body);
  // The id is in microseconds, but `at` is in whole seconds.
  m.at = now / 1'000'000;
  m.pending = std::move(recipients);
  // Own messages count as read, so they never show up in `unread`.
  m.read = true;
  msgs_.push_back(std::move(m));
  changed();
  return Written::written;
}

bool Chats::receive(std::string_view from, const proto::Chat& chat) {
  std::lock_guard lock(mu_);
  // Ids are unique per sender only, so both fields are compared. A message sent again after a lost
  // confirmation is found here and returns false without a save.
  bool known = std::any_of(msgs_.begin(), msgs_.end(),
                           [&](const Msg& m) { return m.id == chat.id && m.from == from; });
  if (known) return false;
  Msg m;
  m.id = chat.id;
  m.from = std::string(from);
  m.group = chat.group;
  // The sender becomes the other side of a direct conversation, while `write` stores the recipient
  // there.
  if (chat.direct) m.with = std::string(from);
  m.text = chat.text;
  // A sender whose clock runs ahead cannot date a message later than this computer's present time.
  m.at = std::min(chat.at, unix_micros() / 1'000'000);
  m.read = false;
  msgs_.push_back(std::move(m));
  changed();
  return true;
}

std::unordered_set<std::string> Chats::waiting() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> out;
  for (const auto& m : msgs_) out.insert(m.pending.begin(), m.pending.end());
  return out;
}

// Marks a delivery to one member as running for as long as it lives.
class Chats::Busy {
 public:
  Busy(std::shared_ptr<Chats> store, std::string member)
      : store_(std::move(store)), member_(std::move(member)) {
    std::lock_guard lock(store_->busy_mu_);
    // The insertion fails when another delivery to this member holds the mark; the destructor then
    // leaves that mark alone.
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
  // Shared ownership keeps the store alive until the mark is removed, even if a suspended delivery
  // outlives its other owners.
  std::shared_ptr<Chats> store_;
  std::string member_;
  bool taken_ = false;
};

// Sends the member's pending messages one by one in list order. If `send` throws, the coroutine
// ends, and that message and those after it stay pending for a later call. A call made while
// another runs for the same member returns at once.
core::Task<void> Chats::deliver(std::string member, Send send) {
  Busy busy(shared_from_this(), member);
  if (!busy.taken()) co_return;

  std::vector<proto::Chat> todo;
  {
    // Copies the work so that `mu_` is free during the sends; holding it across a suspension would
    // block the other methods and might unlock it on a different thread.
    std::lock_guard lock(mu_);
    for (const auto& m : msgs_) {
      if (std::find(m.pending.begin(), m.pending.end(), member) == m.pending.end()) continue;
      todo.push_back(proto::Chat{m.id, m.group, !m.with.empty(), m.text, m.at});
    }
  }
  for (auto& c : todo) {
    // Saved first because `c` is moved into the send.
    const std::uint64_t id = c.id;
    co_await send(std::move(c));
    std::lock_guard lock(mu_);
    auto it = std::find_if(msgs_.begin(), msgs_.end(),
                           [&](const Msg& m) { return m.from.empty() && m.id == id; });
    // The message may have been trimmed from the list while the send was running.
    if (it != msgs_.end()) std::erase(it->pending, member);
    changed();
  }
}

std::optional<Listing> Chats::list(std::uint64_t rev) const {
  // Read before the lock on purpose: a change slipping in between gives newer messages under the
  // older number, so the caller merely fetches them again next time. The opposite order could
  // label old messages with a new revision and hide the change.
  auto now = rev_.load();
  if (now == rev) return std::nullopt;
  std::lock_guard lock(mu_);
  return Listing{now, msgs_};
}

void Chats::read(std::string_view key) {
  std::lock_guard lock(mu_);
  bool any = std::any_of(msgs_.begin(), msgs_.end(),
                         [&](const Msg& m) { return !m.read && m.key() == key; });
  // Without this, opening a conversation already read would raise the revision and rewrite the
  // file for nothing.
  if (!any) return;
  for (auto& m : msgs_) {
    if (m.key() == key) m.read = true;
  }
  changed();
}

std::size_t Chats::unread() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(msgs_.begin(), msgs_.end(), [](const Msg& m) { return !m.read; }));
}

}  // namespace lumora::chat

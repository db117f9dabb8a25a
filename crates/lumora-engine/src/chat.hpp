// The family chat of this computer: messages written here and waiting for their
// recipients, messages received from members, what was read, and messages.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "proto.hpp"

namespace lumora::chat {

// The longest message text, in bytes.
inline constexpr std::size_t max_text = 16384;
// The store keeps the newest messages up to this count.
inline constexpr std::size_t max_messages = 5000;

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim(std::string_view text);
// A text that may be sent: something visible, and at most max_text bytes as given.
bool valid_text(std::string_view text);

// One chat message. `from` and `id` together identify it.
struct Msg {
  std::uint64_t id = 0;  // the author's time of writing in microseconds
  std::string from;      // the author's node id; empty for a message written here
  std::string group;     // the family code it was written in
  std::string with;      // one-to-one: the other member's node id; empty for the group
  std::string text;
  std::uint64_t at = 0;              // Unix seconds
  std::vector<std::string> pending;  // recipients that have not acknowledged it yet
  bool read = false;

  // The conversation: `with` for a one-to-one message, else the group's code.
  const std::string& key() const { return with.empty() ? group : with; }

  // {"id":..,"from":..,"group":..,"with":..,"text":..,"at":..,"pending":[..],"read":..};
  // `pending` is left out when empty.
  core::json::Ordered to_json() const;
  // `pending` defaults to empty and `read` to false; the other keys are required.
  static Msg from_json(const core::json::Value& v);
  friend bool operator==(const Msg&, const Msg&) = default;
};

// Sends one message to a member and completes when the member has acknowledged it.
using Send = std::function<core::Task<void>(proto::Chat)>;

// What the store holds, for a caller that had an older revision.
struct Listing {
  std::uint64_t rev = 0;
  std::vector<Msg> msgs;
};

// The chat store. Created once per run on the path of messages.json; every operation may
// be called from any thread. Each change rewrites the file under the list's mutex, so saves
// never overlap and each writes a whole state; a failed save is reported on standard error
// and the change stays in memory.
class Chats : public std::enable_shared_from_this<Chats> {
 public:
  enum class Written { invalid_text, nobody, written };

  // An unreadable, invalid or missing file gives an empty store.
  static std::shared_ptr<Chats> create(std::filesystem::path path);

  // A message written here, to the group's members except `self`, or to `to` alone.
  Written write(std::string_view group, const std::vector<std::string>& members,
                std::string_view self, const std::optional<std::string>& to, std::string_view text);
  // False when the author's message with this id is already stored.
  bool receive(std::string_view from, const proto::Chat& chat);
  // The members that some message still waits for.
  std::unordered_set<std::string> waiting() const;
  // Sends the messages waiting for `member`, oldest first, each acknowledgement recorded as
  // it comes; stops at the first failed send and rethrows it. While a delivery to a member
  // runs, another one to the same member returns at once, sending nothing.
  core::Task<void> deliver(std::string member, Send send);
  // Nothing when `rev` is the current revision.
  std::optional<Listing> list(std::uint64_t rev) const;
  // Marks the conversation `key` read.
  void read(std::string_view key);
  std::size_t unread() const;

  std::uint64_t revision() const { return rev_.load(); }
  const std::filesystem::path& path() const { return path_; }

  explicit Chats(std::filesystem::path path);

 private:
  // With mu_ held: cuts the list to max_messages, counts the revision, saves.
  void changed();
  // With mu_ held: the id of a message written at `now` (Unix microseconds).
  std::uint64_t next_id(std::uint64_t now);

  class Busy;

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<Msg> msgs_;
  std::uint64_t last_own_ = 0;
  std::atomic<std::uint64_t> rev_{1};
  std::mutex busy_mu_;
  std::unordered_set<std::string> busy_;
};

// Reads the store file's text: a JSON array of Msg objects.
std::vector<Msg> parse(std::string_view text);
// The store file's text: compact, in store order.
std::string to_text(const std::vector<Msg>& msgs);

}  // namespace lumora::chat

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
#include "core/sync.hpp"
#include "core/task.hpp"
#include "proto.hpp"

namespace lumora::chat {

// The longest message text, in bytes.
inline constexpr std::size_t max_text = 16384;
// The store keeps the newest messages up to this count.
inline constexpr std::size_t max_messages = 5000;
// The largest messages.json read: above what the store can write (5,000 texts of 16 KiB,
// every byte a control character written as a six-byte escape), far below what would
// exhaust the memory of the computer.
inline constexpr std::uint64_t max_file_size = std::uint64_t{512} << 20;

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
// be called from any thread. A change is made in memory under the list's mutex and the
// file is written afterwards on the blocking pool, never by the caller: changes made while
// a write runs join the next one, so a burst of changes costs a few writes, each of a whole
// state. A failed write is reported on standard error and the change stays in memory.
class Chats : public std::enable_shared_from_this<Chats> {
  struct Key {};

 public:
  enum class Written { invalid_text, nobody, written };

  // A missing file gives an empty store. A message that cannot be read is left out, and a
  // file that cannot be read at all gives an empty store; either is reported on standard
  // error, and the file is kept aside (core::keep_aside) before the first write replaces
  // it. `saves` runs the writes: the shared blocking pool unless a test names another.
  static std::shared_ptr<Chats> create(std::filesystem::path path,
                                       asio::any_io_executor saves = {});

  // A message written here, to the group's members except `self`, or to `to` alone.
  Written write(std::string_view group, const std::vector<std::string>& members,
                std::string_view self, const std::optional<std::string>& to, std::string_view text);
  // False when the author's message with this id is already stored.
  bool receive(std::string_view from, const proto::Chat& chat);
  // Completes once every change made before the call is in the file: true, or false when
  // the write that was to hold it failed. After a failure it asks for another write, so a
  // sender's retry tries the disk again.
  core::Task<bool> flush();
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
  // How many writes of the file have ended, successful or not.
  std::uint64_t writes() const;

  Chats(Key, std::filesystem::path path, asio::any_io_executor saves);
  // Writes what no write holds yet, so a change made just before the program ends is kept.
  ~Chats();
  Chats(const Chats&) = delete;
  Chats& operator=(const Chats&) = delete;

 private:
  // One stored message. Never changed once listed: a change lists a new entry, so a write
  // can take the list by reference counts and encode it without the mutex.
  struct Entry {
    Msg msg;
    // Its text in the file, made by the one write running, which alone touches it.
    mutable std::string text;
  };
  using Entries = std::vector<std::shared_ptr<const Entry>>;

  // With mu_ held: cuts the list to max_messages, counts the revision, asks for a write.
  void changed();
  // With mu_ held: starts a write unless one runs; it goes on while changes keep coming.
  void start_writing();
  // On the writes' executor: writes until no change is left unwritten.
  void write_loop();
  // Writes `entries` as the whole file; false (reported) when it failed.
  bool write_file(const Entries& entries);
  // With mu_ held: the id of a message written at `now` (Unix microseconds).
  std::uint64_t next_id(std::uint64_t now);

  class Busy;

  std::filesystem::path path_;
  asio::any_io_executor saves_;
  mutable std::mutex mu_;
  Entries msgs_;
  std::uint64_t last_own_ = 0;
  std::atomic<std::uint64_t> rev_{1};
  // Counted under mu_: changes made, the changes the last ended write held, the changes the
  // last successful write held, and the writes ended.
  std::uint64_t changes_ = 0;
  std::uint64_t tried_ = 0;
  std::uint64_t saved_ = 0;
  std::uint64_t writes_ = 0;
  bool writing_ = false;
  // The file on disk did not read cleanly: a copy is kept before it is first replaced. Set
  // at the start; cleared by the one write running once the copy is kept.
  std::atomic<bool> keep_aside_{false};
  core::WaiterList written_;
  std::mutex busy_mu_;
  std::unordered_set<std::string> busy_;
};

// What a lenient read of the store file kept, and why each left-out message was left out.
struct Parsed {
  std::vector<Msg> msgs;
  std::vector<std::string> skipped;  // "message N: reason", N counted from 1
};

// Reads the store file's text: a JSON array of Msg objects; any bad message is an error.
std::vector<Msg> parse(std::string_view text);
// The same, leaving out each message that does not read; only a text that is no JSON array
// is an error.
Parsed parse_lenient(std::string_view text);
// The store file's text: compact, in store order.
std::string to_text(const std::vector<Msg>& msgs);

}  // namespace lumora::chat

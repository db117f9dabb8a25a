// The family client's state on this computer: credentials of the groups, the download
// queue, the cached member indexes, the open member connections and the flags that drive
// the family loop, with the files they live in (family, family-queue.json, family-cache).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chat.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "family_index.hpp"
#include "guest.hpp"
#include "p2p/endpoint.hpp"
#include "proto.hpp"
#include "registry.hpp"

namespace lumora::blobs {
class Blobs;
struct BlobInfo;
}  // namespace lumora::blobs

namespace lumora::family {

// The operator's directory service; `Service::url` is the setting.
inline constexpr std::string_view default_directory_url = "https://annuaire.lumora-zadud.net";

// Where the directory service is and what one exchange with it may take.
struct Service {
  std::string url{default_directory_url};  // directory_url: https, no trailing "/"
  // Certificates trusted besides the system's (a self-hosted service with its own).
  std::vector<std::string> extra_pem;
  std::chrono::milliseconds timeout{15'000};
};

enum class Step { waiting, running, done, failed };
std::string_view to_text(Step s);
// Throws core::Error (invalid_data) for any other text.
Step step_from_text(std::string_view text);

// One entry of the download queue.
struct Item {
  std::uint64_t id = 0;
  std::string node;
  std::string member;
  std::string zadud;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::filesystem::path dest;
  Step state = Step::waiting;
  std::uint64_t done = 0;
  std::string error;
  bool changed = false;

  proto::Version version() const { return {size, mtime_ns}; }
  static Item from_json(const core::json::Value& v);
  // Throws "path contains invalid UTF-8 characters" for such a `dest`.
  core::json::Ordered to_json() const;
  friend bool operator==(const Item&, const Item&) = default;
};

// One cached share index of a member: family-cache/<node>/<share id>.json.
struct Cached {
  std::string name;
  std::uint64_t at = 0;
  Index index;

  static Cached from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
};

// A pending invitation of a group, as the directory service lists it.
struct PendingInvite {
  std::string name;
  std::uint64_t expires = 0;
  std::optional<std::string> email;
  std::optional<std::uint64_t> mailed;

  static PendingInvite from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
  friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// The directory service's credential for one group (the file `family` holds a list).
struct Stored {
  std::string key;
  std::string code;
  std::vector<PendingInvite> invites;

  static Stored from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// A value behind its own mutex; locked only for short work, never across a wait.
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value;
};

// The changes a transfer makes to its queue item.
namespace change {
struct Running {};
struct Done {};
struct Failed {
  std::string error;  // the error chain
};
struct Waiting {};
struct WaitingError {
  std::string error;
};
struct Version {
  proto::Version version;
};
}  // namespace change
using Change = std::variant<change::Running, change::Done, change::Failed, change::Waiting,
                            change::WaitingError, change::Version>;
// Applies `c` to the first item with `id` of `items`; nothing when there is none.
void apply_change(std::vector<Item>& items, std::uint64_t id, const Change& c);

class Directory;
struct Loop;

// Shows a desktop notification with a text; handed to member visits and download workers.
using Notifier = std::function<void(std::string)>;

using CacheKey = std::pair<std::string, std::string>;  // (member node, share id)

class Family : public std::enable_shared_from_this<Family> {
 public:
  // Loads the queue and the caches of `dir`; never fails and writes nothing.
  static std::shared_ptr<Family> create(asio::any_io_executor ex, std::filesystem::path dir,
                                        Service service = {});

  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  // Writes a queue change still waiting for its save.
  ~Family();

  const std::filesystem::path dir;
  const Service service;
  const std::shared_ptr<chat::Chats> chats;
  Guarded<std::map<std::string, std::shared_ptr<guest::Guest>>> conns;
  Guarded<std::map<std::string, bool>> online;
  Guarded<std::map<std::string, std::uint64_t>> synced;
  Guarded<std::map<CacheKey, Cached>> caches;
  Guarded<std::vector<Item>> queue;
  std::atomic<std::uint64_t> next_id{1};
  Guarded<std::set<std::string>> busy;
  Guarded<std::set<std::uint64_t>> cancelled_ids;
  core::Notify wake;
  std::atomic<std::uint64_t> last_directory{0};
  std::atomic<std::uint64_t> last_changed{0};
  Guarded<std::map<std::string, std::string>> chat_errors;
  core::OnceCell<std::shared_ptr<blobs::Blobs>> blob_store;
  std::atomic<bool> forced{true};
  // Files from this size on are fetched as blobs when the blob store is open; smaller ones
  // are read directly.
  std::uint64_t multi_source_from = std::uint64_t{1} << 20;
  // How many items of one member a worker has in flight at once, and how many of them may be
  // files of multi_source_from bytes or more: small files then cost their round trips and
  // fsyncs side by side rather than one after the other, and a few large ones overlap the
  // member's preparation of one with the transfer of another.
  std::size_t window = 32;
  std::size_t large_window = 4;
  // The queue's pending save (save_queue_soon).
  std::atomic<bool> queue_dirty{false};
  std::atomic<bool> queue_saving{false};

  // Applies `c` to the first item with `id` and saves the queue, under the queue lock.
  void update(std::uint64_t id, const Change& c);
  // Asks for a directory exchange and a new index exchange with every member.
  void refresh();
  // Drops every kept member connection, then refresh().
  void reconnect();
  // The kept connection to `member` while it is open, else a new one checked with one
  // shares exchange, within 10 s ("timeout").
  core::Task<std::shared_ptr<guest::Guest>> connect(std::shared_ptr<p2p::Endpoint> endpoint,
                                                    registry::Member member);
  // Removes the item (and its part file) after its transfer stopped on a cancellation.
  void drop_item(std::uint64_t id);

  // Directory client; blocking calls (HTTPS and files), run on the blocking pool.
  // True when the service refused a group's credential and the group was forgotten.
  bool directory();
  // `read_at`: the removal count (stored_removals) when the caller read the credential
  // `key`; the answer is dropped when that credential was removed since.
  void apply(const Directory& answer, std::string_view key,
             std::optional<std::uint64_t> read_at = std::nullopt);
  void wipe(std::string_view key);

  // Chat delivery (family_chat.cpp). push_chat starts one detached delivery per member
  // that some message waits for; deliver_chat sends a member's waiting messages on `conn`
  // and prints each distinct failure once ("messages pour {} : {}").
  void push_chat(std::shared_ptr<p2p::Endpoint> endpoint);
  core::Task<void> deliver_chat(registry::Member member, std::shared_ptr<guest::Guest> conn);

  static void save_queue(const std::filesystem::path& dir, const std::vector<Item>& items);
  static std::vector<Stored> stored(const std::filesystem::path& dir);
  static void save_stored(const std::filesystem::path& dir, const std::vector<Stored>& list);
  // The cache file of (node, share id); nothing when either is not of its own form (a node
  // id of 64 lower-case hex digits, a share id in base58 of 6 bytes), so that a name from
  // outside can never reach another path.
  static std::optional<std::filesystem::path> cache_path(const std::filesystem::path& dir,
                                                         std::string_view node,
                                                         std::string_view zadud);

  // The family loop's member pass and index exchange (family_loop.cpp).
  // One visit of every other member of `registry`, each within the loop's visit limit, then
  // the offline workers; returns when every visit has ended.
  core::Task<void> visit(std::shared_ptr<p2p::Endpoint> endpoint, registry::Registry registry,
                         std::shared_ptr<const Loop> loop);
  // The share list and the changed indexes of `member`, into the caches and their files.
  core::Task<void> sync(const registry::Member& member, guest::Guest& conn,
                        std::function<std::uint64_t()> now);

  // The download queue and its transfers (family_queue.cpp).
  // Family::update for the transfers: the change at once, the save on the blocking pool;
  // changes made while a save runs join the next one, so the runtime's threads never wait
  // for a rewrite of the queue file and a folder of many files does not rewrite it per file.
  void change_soon(std::uint64_t id, const Change& c);
  void save_queue_soon();
  // The queue written now, under its lock: a download the user asked for is on disk
  // before the command answers.
  void save_queue_now();
  // The first waiting item of `node`, in queue order.
  std::optional<std::uint64_t> waiting(std::string_view node);
  // The first waiting item of `node` made running, when there is one and it is not a large
  // file while `large_room` is false; `large` tells whether there was a large one in the way.
  std::optional<std::uint64_t> claim(std::string_view node, bool large_room, bool& large);
  // Queues the files of the cached index of (node, share) that `path` names under `root`
  // (the folder "Lumora Zadud" of the download folder); the count queued.
  std::uint64_t enqueue(const std::filesystem::path& root, std::string_view node,
                        std::string_view zadud, std::string_view path);
  // Removes an item, or asks its running transfer to stop.
  void cancel(std::uint64_t id);
  // The destination of a done item.
  std::optional<std::filesystem::path> finished(std::uint64_t id);
  // The worker of one reachable member: its waiting items in queue order, up to `window` of
  // them in flight at once; it ends once none waits and every started one has ended, and
  // starts no new one after an item found the connection lost.
  core::Task<void> visit_member(registry::Member member, std::shared_ptr<guest::Guest> conn,
                                Notifier notify);
  // One item; false when the member's connection was lost.
  core::Task<bool> work(std::uint64_t id, const registry::Member& member,
                        std::shared_ptr<guest::Guest> conn, const Notifier& notify);
  // One item's transfer; the destination's file name.
  core::Task<std::string> download(std::uint64_t id, std::shared_ptr<guest::Guest> conn);

  // Multi-source fetch and the offline worker (family_fetch.cpp).
  // Every reachable member (and the owner when asked), each once, in random order.
  std::vector<p2p::Addr> sources(std::string_view owner, bool include_owner);
  core::Task<std::string> fetch(std::shared_ptr<p2p::Endpoint> endpoint, std::uint64_t id,
                                std::string remote, proto::Version version, Item item,
                                blobs::BlobInfo info, bool include_owner);
  // The worker of a member the last visit could not reach: its files from members that
  // hold a copy.
  core::Task<void> work_offline(registry::Member member, std::shared_ptr<p2p::Endpoint> endpoint,
                                Notifier notify);

 private:
  Family(asio::any_io_executor ex, std::filesystem::path dir, Service service);
};

// The part file of a direct read: the destination's name followed by ".lumora-part".
std::filesystem::path part_path(const std::filesystem::path& dest);
// Whether the item's file stands whole under its name: no part file, and a regular file of
// the item's size and modification time at its destination (a download carries its
// version's time). A program stopped between that rename and the next save of the queue
// finds its finished files that way instead of fetching them again.
bool landed(const Item& item);

// Writes `value` compactly to `path` through a temporary file (its extension "tmp") made
// with mode 0600, fsynced, then renamed over it.
void write_json(const std::filesystem::path& path, const core::json::Ordered& value);

bool valid_node(std::string_view node);

// A member's or share's name as one folder name: no separator, control or reserved
// character, no blank or dot at either end, never empty ("_").
std::string safe_name(std::string_view name);
// A share's '/'-separated path as a relative path, or nothing when any part could leave the
// folder or name something else (empty, ".", "..", ':', '\\', a control character).
std::optional<std::filesystem::path> safe_rel(std::string_view path);

// What the family loop runs on; the clock and the intervals are settings for tests.
struct Loop {
  std::function<std::uint64_t()> now = registry::now;
  std::uint64_t directory_every = 300;  // seconds between directory exchanges
  std::uint64_t sync_every = 900;       // seconds between index exchanges with a member
  std::chrono::steady_clock::duration wait = std::chrono::seconds(120);
  // One member's visit (connection, chat, index exchange) may take this long; a member that
  // stalls beyond it no longer holds the turn back.
  std::chrono::steady_clock::duration visit_limit = std::chrono::seconds(120);
  // The running node's endpoint, or nothing while the node is down.
  std::function<core::Task<std::shared_ptr<p2p::Endpoint>>()> endpoint;
  Notifier notify;
  // Hands a member the chat messages waiting for it; optional.
  std::function<core::Task<void>(std::shared_ptr<Family>, registry::Member,
                                 std::shared_ptr<guest::Guest>)>
      deliver_chat;
  // The directory exchange; Family::directory when unset. True when a group was dropped.
  std::function<bool(Family&)> directory;
};

// The family loop; never returns.
core::Task<void> run(std::shared_ptr<Family> family, std::shared_ptr<const Loop> loop);
// One turn of it, without the wait.
core::Task<void> turn(std::shared_ptr<Family> family, std::shared_ptr<const Loop> loop);

// The three queue commands as the page calls them. `downloads` is the user's download
// folder (nothing when none is known); errors are thrown with the text the page shows.
std::uint64_t family_download(Family& family, const std::optional<std::filesystem::path>& downloads,
                              std::string_view node, std::string_view zadud, std::string_view path);
void family_cancel(Family& family, std::uint64_t id);
void family_open(Family& family, std::uint64_t id,
                 const std::function<void(const std::filesystem::path&)>& open);
bool valid_share_id(std::string_view id);

// The writer lock of the file `family`: every read-change-save of the credentials holds it
// (before the registry's own writer lock when both are taken).
std::unique_lock<std::mutex> lock_stored();
// How many times a credential was removed from the file `family`; read and changed only
// with lock_stored() held.
std::uint64_t& stored_removals(const std::unique_lock<std::mutex>& held);
// The writer lock of family-queue.json, taken by every save after the queue lock (when
// both are held), so that saves reach the file in the order of the states they copy.
std::unique_lock<std::recursive_mutex> lock_queue_file();

}  // namespace lumora::family

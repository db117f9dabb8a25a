// The blobs this computer keeps in the content-addressed store for the family: its own
// shared files imported for members and copies fetched from members, with blobs.json,
// trimming, who may fetch what from this computer, and the fetch of one blob from several
// members in turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity.hpp"
#include "blobstore/store.hpp"
#include "blobstore/transfer.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "fs.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/key.hpp"
#include "p2p/router.hpp"
#include "proto.hpp"
#include "registry.hpp"

namespace lumora::blobs {

// The transfer protocol's identifier on the router.
inline constexpr std::string_view alpn = blobstore::alpn;

// Every tag this program makes begins so.
inline constexpr std::string_view tag_prefix = "lumora-";
// Entries kept after a trim.
inline constexpr std::size_t max_items = 500;
// The largest blobs.json read: 500 entries of long paths and many groups fit many times.
inline constexpr std::uint64_t max_list_size = std::uint64_t{64} << 20;
// An incomplete copy is kept this long after its last use, so a download can resume.
inline constexpr std::uint64_t incomplete_lifetime = 604800;
// How long a source member may take to accept a connection.
inline constexpr std::chrono::seconds connect_timeout{10};
// Part of it a dial of a member's known direct address may take before its relay is tried.
inline constexpr std::chrono::seconds direct_dial_timeout{3};
// How often the store collects what no tag protects.
inline constexpr std::chrono::seconds gc_interval{300};

inline constexpr std::string_view no_copy_text = "file not kept here";
inline constexpr std::string_view not_visible_text = "zadud not visible to the family";
inline constexpr std::string_view not_file_text = "not a file";
inline constexpr std::string_view changed_text = "file changed on the owner's computer";
inline constexpr std::string_view unreachable_text = "member unreachable";
inline constexpr std::string_view cancelled_text = "download cancelled";
inline constexpr std::string_view no_member_text = "no member could send the file";
inline constexpr std::string_view no_source_text = "no source";

// Groups, hash and size of one blob: what Response::Blob carries.
struct BlobInfo {
  std::vector<std::string> groups;
  proto::Bytes32 hash{};
  std::uint64_t size = 0;
  friend bool operator==(const BlobInfo&, const BlobInfo&) = default;
};

// One entry of the list. An empty `owner` marks a file of this computer's own shares.
struct Item {
  std::string tag;
  proto::Bytes32 hash{};
  std::uint64_t size = 0;
  std::optional<std::filesystem::path> file;
  proto::Version seen;  // of `file` when the store took it over; 0/0 for a copy not exported
  std::string owner;
  std::string path;  // share id, '/', path inside the share
  proto::Version version;
  std::vector<std::string> groups;  // family codes
  bool complete = false;
  std::uint64_t used = 0;
  // Keys this program does not know, as read: written back after the known ones, so a
  // newer program's fields survive this one's saves.
  core::json::Ordered extra = core::json::Ordered::object();

  // Complete, and its file (when it has one) still has the size and time it had.
  bool fresh() const;
  // Whether the member `node` may receive this entry under `registry`.
  bool visible_to(const registry::Registry& registry, std::string_view node) const;
  BlobInfo info() const { return BlobInfo{groups, hash, size}; }

  core::json::Ordered to_json() const;
  // Every key but `file` is required; `hash` is exactly 32 numbers.
  static Item from_json(const core::json::Ordered& v);
  friend bool operator==(const Item&, const Item&) = default;
};

// "lumora-" followed by 16 lower-case hexadecimal digits of a secure random number.
std::string new_tag();

// The address of a member: its node id and relays, no direct address. Throws "invalid
// member identity" or "invalid relay URL" over the parse error.
p2p::Addr member_addr(std::string_view node, const std::vector<std::string>& relays);
// The same addresses in a uniformly random order.
std::vector<p2p::Addr> shuffled(std::vector<p2p::Addr> addrs);

// Told the bytes of the blob held locally; false cancels the fetch.
using Progress = std::function<bool(std::uint64_t)>;

// The router's handler for the transfer protocol: the store's provider, whose questions the
// list answers.
class Provider : public p2p::ProtocolHandler {
 public:
  explicit Provider(std::shared_ptr<blobstore::Provider> inner) : inner_(std::move(inner)) {}
  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;
  // "Provider(" the wrapped handler's text ")".
  std::string debug() const;

 private:
  std::shared_ptr<blobstore::Provider> inner_;
};

// Shows one accepted request of `member` among the connected peers while it runs, counts
// the bytes sent from its progress reports and, when it completes, a finished transfer of
// `label`.
core::Task<void> report_transfer(std::shared_ptr<activity::Activity> activity, std::string member,
                                 std::string label,
                                 std::shared_ptr<blobstore::TransferUpdates> updates);

class Blobs : public std::enable_shared_from_this<Blobs> {
 public:
  // Opens (creating with parents) <data_dir>/blobs, its store at blobs/blobs.db with garbage
  // collection every 300 s, reads blobs/blobs.json, deletes the store's tags of this program
  // that no entry owns, and trims once, which also saves. A missing list is an empty one; an
  // entry that cannot be read is left out and its tag kept; a list that cannot be read at
  // all is an empty one whose tags all stay. Either is reported on standard error, and the
  // file is kept aside (core::keep_aside) before the save replaces it. Throws core::Error
  // when the folder cannot be made or the store cannot be opened.
  static std::shared_ptr<Blobs> open(const std::filesystem::path& data_dir,
                                     blobstore::StoreOptions options = {});
  // The provider registered under `alpn` on a node's router; its event task ends when the
  // provider is dropped.
  static std::shared_ptr<p2p::ProtocolHandler> protocol(
      std::shared_ptr<Blobs> blobs, std::shared_ptr<activity::Activity> activity);

  Blobs(std::shared_ptr<blobstore::Store> store, std::filesystem::path data_dir,
        std::vector<Item> items);
  ~Blobs();

  // Writes blobs.json atomically; a failure is logged, never thrown.
  void save();
  // Replaces any entry with the item's tag and appends the item; does not save.
  void add(Item item);
  // Drops incomplete entries unused for seven days, complete ones no longer fresh and the
  // least recently used beyond 500; saves; then deletes their tags. Waits for the store, so
  // it is never called on the store's own threads.
  void trim(std::uint64_t now);

  // Imports the file open in `opened` (found again at `file` by reference, copied when
  // `photos`) under a new tag and adds its entry. The file must keep its identity from
  // opening to the end of hashing; otherwise, as on every failure, the tag is deleted.
  core::Task<BlobInfo> prepare(std::string path, proto::Version version, fs::ForImport opened,
                               std::filesystem::path file, std::vector<std::string> groups,
                               bool photos);

  // The first fresh copy of `owner`'s file at that version that `node` may see.
  std::optional<BlobInfo> find(std::string_view owner, std::string_view path,
                               const proto::Version& version, std::string_view node);
  // The first fresh entry of this computer's own file at that version; marks it used.
  std::optional<BlobInfo> mine(std::string_view path, const proto::Version& version);
  // Marks every entry of `hash` used now and saves.
  void touch(const proto::Bytes32& hash);
  // The path inside the share of the first entry of `hash`; empty when none.
  std::string label(const proto::Bytes32& hash);
  // Whether the member `node` may fetch `hash` from this computer; marks it used when so.
  bool allowed(const proto::Bytes32& hash, std::string_view node);

  // Fetches what is missing of the blob from the sources, one connection at a time, all
  // dialled at once, and records the copy as `owner`'s file.
  core::Task<void> fetch(std::shared_ptr<p2p::Endpoint> endpoint, std::vector<p2p::Addr> sources,
                         BlobInfo info, std::string owner, std::string path, proto::Version version,
                         Progress progress);
  // Writes the complete blob to `target`. By reference the copy's entries then refer to the
  // target; by copy they leave the list and their tags are deleted. With `mtime_ns` the
  // target carries that modification time. (`export` is a keyword.)
  core::Task<void> export_(proto::Bytes32 hash, std::filesystem::path target, bool reference = true,
                           std::optional<std::uint64_t> mtime_ns = std::nullopt);

  // A copy of the list, in list order.
  std::vector<Item> items() const;
  const std::shared_ptr<blobstore::Store>& store() const { return store_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path list_path() const { return folder_ / "blobs.json"; }

 private:
  void save_locked();
  void delete_tags(const std::vector<std::string>& tags);
  std::optional<registry::Registry> load_registry() const;

  std::shared_ptr<blobstore::Store> store_;
  registry::Home home_;
  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
  // blobs.json did not read cleanly: a copy is kept before the next save replaces it.
  bool keep_aside_ = false;
};

// The text form of blobs.json, and its reading (throws on any fault).
std::string to_text(const std::vector<Item>& items);
std::vector<Item> parse(std::string_view text);

// What a lenient read of blobs.json kept, and what it left out.
struct Parsed {
  std::vector<Item> items;
  std::vector<std::string> skipped;    // "entry N: reason", N counted from 1
  std::vector<std::string> kept_tags;  // the tags that left-out entries named
};
// The same leaving out each entry that does not read; only a text that is no JSON array is
// an error.
Parsed parse_lenient(std::string_view text);

}  // namespace lumora::blobs

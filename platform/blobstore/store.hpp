// The content-addressed blob store: blobs named by their BLAKE3 hash in a folder with its
// database "blobs.db", tags that protect them from the periodic garbage collection, import
// from an open descriptor by reference or by copy, export, partial blobs filled by verified
// transfers, and what the store holds of a hash.
#pragma once

#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blobstore/encoding.hpp"
#include "blobstore/tree.hpp"
#include "core/task.hpp"

namespace lumora::p2p {
class Connection;
}

namespace lumora::sqlite {
class Database;
}

namespace lumora::blobstore {

// Which file a descriptor or path names, and in which state: a referenced file counts as
// the blob only while all four are unchanged.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity of(const struct stat& st);
  // fstat of `fd`; throws core::Error.
  static FileIdentity of_fd(int fd);
};

enum class ImportMode {
  reference,  // the user's file is used in place; its identity is checked at every use
  copy,       // the store copies the bytes and owns them
};

enum class ExportMode {
  copy,       // the target gets a copy
  reference,  // the store may move its own data to the target and then refers to it
};

// What the store holds of one hash.
struct BlobStatus {
  bool complete = false;
  // Known once the store holds the blob or a verified part with the last group.
  std::optional<std::uint64_t> size;
  std::uint64_t bytes_held = 0;
  RangeSet ranges;  // bytes held
};

struct Tag {
  std::string name;
  Hash hash;
  bool operator==(const Tag&) const = default;
};

struct GcStats {
  std::uint64_t blobs_removed = 0;
  std::uint64_t files_removed = 0;
};

struct StoreOptions {
  // Zero: no periodic collection (gc_now still works).
  std::chrono::seconds gc_interval{300};
  // Threads of the store's own io_context.
  unsigned threads = 4;
  // Threads hashing one import (0: the hardware threads).
  unsigned hash_threads = 0;
};

// One fetch's outcome; errors (network, verification, refusal) are thrown instead.
struct FetchResult {
  std::uint64_t bytes_received = 0;  // group data received and verified in this fetch
  bool complete = false;             // the store now holds the whole blob
  bool stopped = false;              // the progress callback asked to stop
};

// Called with the cumulative bytes of group data received in this fetch; false stops it.
using FetchProgress = std::function<bool(std::uint64_t)>;

class Provider;

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens (creating them when missing) the folder and its database "blobs.db". Throws
  // core::Error when the folder is a file, the database is not a blob database, or either
  // cannot be created. Other files of the folder are never touched.
  static std::shared_ptr<Store> open(std::filesystem::path folder, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The store's own executor; its operations run there.
  asio::any_io_executor executor() { return ctx_->get_executor(); }

  // Imports the file open on `fd` (which must name `expected`; the call duplicates it) as
  // one blob and sets `tag` to its hash. By reference, `path` is where the file is found
  // again later and must name the same file.
  core::Task<Hash> import_file(int fd, FileIdentity expected, ImportMode mode, std::string tag,
                               std::filesystem::path path = {});

  core::Task<void> set_tag(std::string name, Hash hash);
  // Deleting a tag that does not exist succeeds.
  core::Task<void> delete_tag(std::string name);
  // Tags whose name begins with `prefix`, by name.
  core::Task<std::vector<Tag>> tags(std::string prefix = {});

  core::Task<BlobStatus> info(Hash hash);

  // Writes the complete blob to `target`, replacing it atomically. By reference, data the
  // store owns may be moved there, after which the store refers to the target; a user's
  // file the store refers to is only ever copied. With `mtime_ns`, the target carries that
  // modification time from the moment it appears under its name.
  core::Task<void> export_to(Hash hash, std::filesystem::path target, ExportMode mode,
                             std::optional<std::uint64_t> mtime_ns = std::nullopt);

  // Removes every blob no tag protects and nothing uses: its rows, its data and outboard;
  // referenced files stay.
  core::Task<GcStats> gc_now();

  // Requests what the store lacks of `hash` over `conn` (on a new stream), verifies and
  // keeps every group as it arrives, so a fetch that ends early resumes later. Cancelling
  // the awaiting task stops it too; what was verified is kept.
  core::Task<FetchResult> fetch(std::shared_ptr<p2p::Connection> conn, Hash hash,
                                FetchProgress progress = {});

  // Stops the garbage collection and the store's threads; the destructor calls it.
  void close();

  // The pieces the transfer code works with.
  struct Entry;
  class Writer;
  class Reader;
  std::shared_ptr<Entry> lease(const Hash& hash);
  // What is held, with referenced files checked.
  BlobStatus status(const Hash& hash);
  // A source for the encoder over what the store holds; nullptr when nothing usable is.
  std::unique_ptr<Reader> open_reader(const Hash& hash);
  // Groups of a partial blob that the store owns.
  RangeSet held_groups(const Hash& hash);

 private:
  Store(std::filesystem::path folder, StoreOptions options);
  template <class F>
  auto on_store(F fn) -> core::Task<std::invoke_result_t<F&>>;
  Hash import_blocking(int fd, FileIdentity expected, ImportMode mode, const std::string& tag,
                       const std::filesystem::path& path);
  void export_blocking(const Hash& hash, const std::filesystem::path& target, ExportMode mode,
                       std::optional<std::uint64_t> mtime_ns);
  GcStats gc_blocking();
  core::Task<void> gc_loop();
  std::filesystem::path data_path(const Hash& hash) const;
  std::filesystem::path outboard_path(const Hash& hash) const;

  std::filesystem::path folder_;
  std::filesystem::path data_dir_;
  StoreOptions options_;
  std::mutex db_mu_;
  std::unique_ptr<sqlite::Database> db_;
  std::mutex live_mu_;
  std::map<Hash, std::weak_ptr<Entry>> live_;
  // Shared with the threads, so that the last handle may be dropped on one of them.
  std::shared_ptr<asio::io_context> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<asio::steady_timer> gc_timer_;
  bool closed_ = false;

  friend class Writer;
  friend class Reader;
};

// A blob's state in memory while something works on it; the garbage collection leaves a
// blob alone while its entry lives.
struct Store::Entry {
  Hash hash;
  std::mutex mu;  // serialises changes of the blob's rows and owned files
  std::atomic<bool> complete{false};
};

// Writes verified groups of a partial blob and records them once they are on disk. The
// writes, syncs and records run on a thread of the writer's own, so a fetch goes on
// receiving and verifying while the disk works; at most a few batches wait for it.
class Store::Writer {
 public:
  Writer(Store& store, std::shared_ptr<Entry> entry);
  // Waits for the write in progress; what was not committed is not recorded as held.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Keeps a verified group and its chaining value; writes are gathered. `last` says the
  // group is the blob's last, which proves `size`. Waits while the disk is behind, and
  // rethrows what the writing thread met.
  void group(std::uint64_t g, std::span<const std::uint8_t> data, const Cv& cv,
             std::optional<std::uint64_t> proven_size);
  // Hands what is gathered to the writing thread, which writes it, syncs it, then records
  // the groups as held; once every group is held, builds the outboard, checks the root and
  // marks the blob complete. Does not wait.
  void commit_later();
  // commit_later, then waits for it; rethrows what the writing thread met.
  void commit();
  // Bytes of groups kept since the last commit.
  std::uint64_t pending_bytes() const { return pending_bytes_; }

 private:
  struct Batch;
  struct Queue;
  void hand_over(bool commit);
  void run();
  void write(Batch& b);
  void record();
  Store& store_;
  std::shared_ptr<Entry> entry_;
  int data_fd_ = -1;
  int direct_fd_ = -1;  // the same file opened for direct writes, when the file system allows
  int outboard_fd_ = -1;
  std::unique_ptr<Batch> filling_;
  std::uint64_t pending_bytes_ = 0;
  // Touched by the writing thread only.
  std::optional<std::uint64_t> size_;
  RangeSet pending_;
  std::vector<std::uint8_t> cv_buf_;
  std::unique_ptr<Queue> queue_;
  std::thread thread_;
};

// Reads a held blob for the encoder. Groups of a referenced file are checked against the
// outboard before they are given out.
class Store::Reader : public Source {
 public:
  ~Reader() override;
  std::uint64_t size() const override { return size_; }
  Cv node(std::uint64_t index) override;
  std::span<const std::uint8_t> group(std::uint64_t g) override;
  const RangeSet& groups() const { return groups_; }

 private:
  friend class Store;
  Reader() = default;
  std::shared_ptr<Entry> entry_;
  Hash hash_;
  std::uint64_t size_ = 0;
  RangeSet groups_;
  int data_fd_ = -1;
  int outboard_fd_ = -1;
  bool verify_ = false;
  std::vector<std::uint8_t> outboard_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_len_ = 0;
};

}  // namespace lumora::blobstore

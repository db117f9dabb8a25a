/*
 * Keeps blobs addressed by hash in one folder: a .data file for the bytes, an .obao file for the
 * tree nodes, and a SQLite database for sizes, held groups, references to users' files and tags.
 * Coroutine methods pass their blocking work through on_store to a small thread pool, while a
 * Writer has a thread of its own fed by a queue. Imports and writers sync their files before
 * changing the row that vouches for them. Holding an Entry from lease shields a blob from
 * collection. Locks nest in the order entry mutex, live_mu_, db_mu_.
 */
#include "blobstore/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include "core/bytes.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "sqlite/sqlite.hpp"

namespace lumora::blobstore {

namespace fs = std::filesystem;

namespace {

constexpr const char* log_target = "lumora_blobstore";
// "LZbs": tells our database from another program's SQLite file.
constexpr std::int64_t application_id = 0x4c5a6273;
constexpr std::size_t window = 1 << 20;  // bytes read at once; a multiple of a group

enum Owned : std::int64_t { none = 0, partial = 1, complete = 2 };

using core::Fd;

Fd open_fd(const fs::path& path, int flags, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw core::from_errno(errno, fmt::format("cannot open {}", path.string()));
  return Fd(fd);
}

// Fills the whole buffer or throws. Reaching the end of the file early is an error, not a short
// result, which is how a file truncated during hashing or reading shows up.
void pread_all(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw core::from_errno(errno, "read failed");
    if (n == 0) throw core::Error("file shorter than expected", core::ErrorKind::invalid_data);
    buf += n;
    len -= static_cast<std::size_t>(n);
    off += static_cast<std::uint64_t>(n);
  }
}

void pwrite_all(int fd, const std::uint8_t* buf, std::size_t len, std::uint64_t off) {
  core::with_context("write failed", [&] { core::pwrite_all(fd, {buf, len}, off); });
}

void sync_fd(int fd) {
  if (::fdatasync(fd) != 0) throw core::from_errno(errno, "sync failed");
}

// Makes a rename in this folder durable. It is best effort: a folder that cannot be opened is
// skipped, because the rename itself has already succeeded.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string random_hex() {
  std::random_device rd;
  std::uint64_t v = (std::uint64_t{rd()} << 32) | rd();
  return fmt::format("{:016x}", v);
}

// Hashes `size` bytes of `fd` from offset 0 on several threads, each reading its own
// windows: reading (unlike a mapping) cannot crash when the file shrinks meanwhile.
Tree hash_fd(int fd, std::uint64_t size, unsigned threads) {
  // Worker threads may outlive one call and keep their thread_local window, so each call takes a
  // number to tell its windows from those of an earlier file. Numbers start at 1, which leaves 0
  // free to mean "nothing loaded".
  static std::atomic<std::uint64_t> calls{0};
  std::uint64_t call = ++calls;
  struct Window {
    std::uint64_t call = 0;
    std::uint64_t start = 0;
    std::uint64_t len = 0;
    std::vector<std::uint8_t> buf;
  };
  return hash_tree(
      size,
      [fd, size, call](std::uint64_t g) -> std::span<const std::uint8_t> {
        thread_local Window w;
        std::uint64_t at = g * group_size;
        std::uint64_t len = group_length(size, g);
        // The last test catches a group past the loaded bytes. A window is a whole number of
        // groups and starts on a multiple of its own size, so a group lies entirely inside one
        // window.
        if (w.call != call || at < w.start || at + len > w.start + w.len) {
          // Cleared before the read and set after it: if pread_all throws, the half-filled buffer
          // is not taken for valid data by the next group on this thread.
          w.call = 0;
          // Rounds down to a window boundary. With 1 MiB windows, a group at 2.5 MiB loads from 2
          // MiB; in a file of 2.75 MiB the length is then cut to 0.75 MiB.
          w.start = at / window * window;
          w.len = std::min<std::uint64_t>(window, size - w.start);
          w.buf.resize(window);
          pread_all(fd, w.buf.data(), w.len, w.start);
          w.call = call;
        }
        return {w.buf.data() + (at - w.start), len};
      },
      threads);
}

// Two big-endian 64-bit numbers per range, start then end. The set [0,5) and [8,9) takes 32 bytes.
// This is the stored form of blobs.held, so changing it makes existing rows unreadable.
core::Bytes encode_set(const RangeSet& set) {
  core::Bytes out;
  out.reserve(16 * set.ranges().size());
  for (const auto& r : set.ranges()) {
    core::put_be64(out, r.start);
    core::put_be64(out, r.end);
  }
  return out;
}

RangeSet decode_set(std::span<const std::uint8_t> in) {
  RangeSet out;
  // Reads whole 16-byte pairs; a shorter remainder at the end is ignored, so 24 bytes give one
  // range. Going through add lets RangeSet restore its canonical order.
  for (std::size_t at = 0; at + 16 <= in.size(); at += 16) {
    out.add(core::get_be64(in.subspan(at)), core::get_be64(in.subspan(at + 8)));
  }
  return out;
}

struct Row {
  std::optional<std::uint64_t> size;
  std::int64_t owned = none;
  RangeSet held;  // groups, while partial
};

struct Ref {
  fs::path path;
  FileIdentity id;
};

// Returns nothing when the hash has no row. A row without a size is a different case: the blob is
// known, but its last group has not yet proven the size. The caller holds db_mu_.
std::optional<Row> read_row(sqlite::Database& db, const Hash& h) {
  auto q = db.query("SELECT size, owned, held FROM blobs WHERE hash = ?1");
  q.bind(h.bytes);
  if (!q.step()) return std::nullopt;
  Row r;
  if (!q.is_null(0)) r.size = static_cast<std::uint64_t>(q.integer(0));
  r.owned = q.integer(1);
  if (!q.is_null(2)) r.held = decode_set(q.blob(2));
  return r;
}

std::vector<Ref> read_refs(sqlite::Database& db, const Hash& h) {
  auto q = db.query("SELECT path, dev, ino, size, mtime_ns FROM refs WHERE hash = ?1");
  q.bind(h.bytes);
  std::vector<Ref> out;
  while (q.step()) {
    auto p = q.blob(0);
    Ref r{fs::path(std::string(p.begin(), p.end())),
          {static_cast<std::uint64_t>(q.integer(1)), static_cast<std::uint64_t>(q.integer(2)),
           static_cast<std::uint64_t>(q.integer(3)), static_cast<std::uint64_t>(q.integer(4))}};
    out.push_back(std::move(r));
  }
  return out;
}

// Returns a view into the path's own string, so the path must outlive the span. Paths are stored
// as blobs because a file name on Linux is any run of bytes and need not be valid text.
std::span<const std::uint8_t> path_bytes(const fs::path& p) {
  const std::string& s = p.native();
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key is hash and path together, so adding the same path again replaces its recorded identity,
// while one blob may have several paths. Unsigned fields pass through a signed column and
// read_refs casts them back, which keeps values above the signed maximum intact.
void add_ref(sqlite::Database& db, const Hash& h, const fs::path& path, const FileIdentity& id) {
  db.query(
        "INSERT OR REPLACE INTO refs (hash, path, dev, ino, size, mtime_ns) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(h.bytes)
      .bind(path_bytes(path))
      .bind(static_cast<std::int64_t>(id.dev))
      .bind(static_cast<std::int64_t>(id.ino))
      .bind(static_cast<std::int64_t>(id.size))
      .bind(static_cast<std::int64_t>(id.mtime_ns))
      .run();
}

// Creates the row when missing; the size is set when given.
void ensure_row(sqlite::Database& db, const Hash& h, std::optional<std::uint64_t> size) {
  // Ignoring an existing row keeps its owned and held columns. A plain replace here would forget
  // the groups already recorded.
  db.query("INSERT OR IGNORE INTO blobs (hash, size, owned) VALUES (?1, NULL, 0)")
      .bind(h.bytes)
      .run();
  if (size) {
    db.query("UPDATE blobs SET size = ?2 WHERE hash = ?1")
        .bind(h.bytes)
        .bind(static_cast<std::int64_t>(*size))
        .run();
  }
}

// Replacing moves an existing name to the new hash. The blob it named before becomes collectable
// if no other tag holds it.
void put_tag(sqlite::Database& db, const std::string& name, const Hash& h) {
  db.query("INSERT OR REPLACE INTO tags (name, hash) VALUES (?1, ?2)")
      .bind(name)
      .bind(h.bytes)
      .run();
}

void check_tag_name(const std::string& name) {
  if (name.empty()) throw core::Error("empty tag name", core::ErrorKind::invalid_data);
}

// Follows symbolic links, and gives nothing for a missing path or anything but a regular file. An
// empty result compares unequal to any recorded identity, so callers can compare directly.
std::optional<FileIdentity> identity_of_path(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity::of(st);
}

// Writes a new file beside `target` through `fill`, syncs it and renames it over the target.
void replace_file(const fs::path& target, const std::function<void(int fd)>& fill) {
  // Built with fmt: GCC 12 at -O3 warns falsely about chains of string operator+.
  fs::path temp = target.parent_path() /
                  fmt::format(".{}.lumora-{}.tmp", target.filename().string(), random_hex());
  // The temporary file sits beside the target because rename works just within one file system.
  // O_EXCL turns a clash of random names into an error instead of overwriting another job's file.
  Fd out = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  try {
    fill(out.get());
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // bytes had not reached the disk.
    if (::fsync(out.get()) != 0) throw core::from_errno(errno, "sync failed");
    out.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) throw core::from_errno(errno, "rename failed");
  } catch (...) {
    out.reset();
    ::unlink(temp.c_str());
    // On any failure up to the rename, the old target is untouched and the temporary file is
    // removed, so callers see either the former content or the complete new one.
    throw;
  }
  sync_dir(target.parent_path());
}

void copy_range(int in, int out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    // Null offsets make the kernel use and advance the position of each descriptor, so both must
    // stand at 0 on entry. Positioned reads such as those of Reader do not move it.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Stops on any error as well as at the end of the input. The loop below takes over from done,
    // and a real fault then surfaces there as an exception; a source that has become too short
    // fails in pread_all.
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  // Some file systems refuse copy_file_range: copy the rest by hand.
  std::vector<std::uint8_t> buf(window);
  // Explicit offsets carry on from what the kernel copied. If 1 MiB of 3 MiB was done, this makes
  // two rounds, at 1 MiB and at 2 MiB.
  while (done < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    pread_all(in, buf.data(), n, done);
    pwrite_all(out, buf.data(), n, done);
    done += n;
  }
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Times before 1970
  // become 0 below, since the field is unsigned.
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns < 0 ? 0 : static_cast<std::uint64_t>(ns)};
}

FileIdentity FileIdentity::of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw core::from_errno(errno, "cannot read file metadata");
  return of(st);
}

// --- opening ------------------------------------------------------------------------------

std::shared_ptr<Store> Store::open(fs::path folder, StoreOptions options) {
  // The store must be owned by a shared_ptr, because on_store calls shared_from_this to stay alive
  // while a job runs.
  return std::shared_ptr<Store>(new Store(std::move(folder), options));
}

Store::Store(fs::path folder, StoreOptions options)
    : folder_(std::move(folder)), data_dir_(folder_ / "data"), options_(options) {
  auto where = fmt::format("cannot open blob store {}", folder_.string());
  std::error_code ec;
  if (fs::exists(folder_, ec) && !fs::is_directory(folder_, ec)) {
    throw core::Error("not a folder").context(where);
  }
  try {
    fs::create_directories(data_dir_);
  } catch (const std::exception& e) {
    throw core::context(where, e);
  }
  fs::path file = folder_ / "blobs.db";
  try {
    db_ = std::make_unique<sqlite::Database>(file);
    std::int64_t id = 0, tables = 0;
    {
      // Finished before the schema is set: a statement left running holds a transaction.
      auto q = db_->query("PRAGMA application_id");
      if (q.step()) id = q.integer(0);
      auto t = db_->query("SELECT count(*) FROM sqlite_master");
      if (t.step()) tables = t.integer(0);
    }
    // Accepts a database with our id, or a brand new one with id 0 and no tables. Id 0 with three
    // tables belongs to someone else and is refused, as is any other id even when the database is
    // empty. The test must precede the schema, which would otherwise be written into a foreign
    // file.
    if (id != application_id && (id != 0 || tables != 0)) {
      throw core::Error("not a blob database", core::ErrorKind::invalid_data);
    }
    // With WAL and synchronous NORMAL a power cut may lose the latest commits but leaves the
    // database consistent. A lost row costs work already done, not correctness. WITHOUT ROWID
    // keeps rows directly under their hash key, and tags_by_hash serves lookups of tags by blob.
    db_->exec(
        "PRAGMA journal_mode = WAL;"
        "PRAGMA synchronous = NORMAL;"
        "CREATE TABLE IF NOT EXISTS blobs (hash BLOB PRIMARY KEY, size INTEGER,"
        " owned INTEGER NOT NULL, held BLOB) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS refs (hash BLOB NOT NULL, path BLOB NOT NULL,"
        " dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,"
        " mtime_ns INTEGER NOT NULL, PRIMARY KEY (hash, path)) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS tags (name TEXT PRIMARY KEY, hash BLOB NOT NULL);"
        "CREATE INDEX IF NOT EXISTS tags_by_hash ON tags (hash);");
    db_->exec(fmt::format("PRAGMA application_id = {}", application_id));
  } catch (const std::exception& e) {
    throw core::context(where, core::context(fmt::format("database {}", file.string()), e));
  }
  // Imports that a crash interrupted left their temporary files.
  for (const auto& f : fs::directory_iterator(data_dir_, ec)) {
    // The names replace_file makes for outboards in this folder end in .tmp too, so they are swept
    // as well. This runs before the pool starts, when no import of this store can have a temporary
    // file open.
    if (f.path().extension() == ".tmp") fs::remove(f.path(), ec);
  }
  ctx_ = std::make_shared<asio::io_context>();
  // The work guard keeps run() from returning while no job is queued; close() drops it.
  work_.emplace(ctx_->get_executor());
  for (unsigned i = 0; i < std::max(1u, options_.threads); ++i) {
    // Each thread holds its own reference to the context, which therefore outlives the Store for a
    // thread that close() had to detach.
    threads_.emplace_back([ctx = ctx_] {
      core::name_this_thread("blob-store");
      ctx->run();
    });
  }
  // An interval of zero or less means no periodic collection; gc_now still works.
  if (options_.gc_interval.count() > 0) {
    gc_timer_ = std::make_shared<asio::steady_timer>(*ctx_);
    core::spawn(ctx_->get_executor(), gc_loop(), log_target, "blob gc");
  }
}

Store::~Store() {
  close();
}

void Store::close() {
  {
    std::lock_guard lock(live_mu_);
    // Makes a second call harmless: the destructor calls close() again after an explicit one.
    if (closed_) return;
    closed_ = true;
  }
  if (gc_timer_) asio::post(*ctx_, [t = gc_timer_] { t->cancel(); });
  work_.reset();
  // Jobs still queued are not started after this; one that is already running finishes before its
  // thread is joined.
  ctx_->stop();
  for (auto& t : threads_) {
    // The last reference to the store can be dropped by a job on the pool, which runs this on one
    // of its own threads. A thread cannot join itself, so that one is detached.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// Runs fn on the pool and hands its result or exception to the awaiting coroutine, so file and
// database calls do not block the caller's executor. The captured self keeps the Store alive until
// fn returns; that is why callers can capture a plain this.
template <class F>
auto Store::on_store(F fn) -> core::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Not a coroutine itself: the work and what it captured live in the spawned frame.
  return asio::co_spawn(
      ctx_->get_executor(),
      [self = shared_from_this(), fn = std::move(fn)]() mutable -> core::Task<R> {
        co_return fn();
      },
      asio::use_awaitable);
}

core::Task<void> Store::gc_loop() {
  auto timer = gc_timer_;
  for (;;) {
    timer->expires_after(options_.gc_interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // An error in one pass is logged and the loop goes on; letting it escape would end collection
    // for the life of the store.
    try {
      auto stats = gc_blocking();
      if (stats.blobs_removed > 0) {
        core::log::get(log_target)->info("{} blobs non protégés supprimés", stats.blobs_removed);
      }
    } catch (const std::exception& e) {
      core::log::get(log_target)->warn("nettoyage des blobs : {}", core::chain(e));
    }
  }
}

fs::path Store::data_path(const Hash& h) const {
  return data_dir_ / (h.hex() + ".data");
}

fs::path Store::outboard_path(const Hash& h) const {
  return data_dir_ / (h.hex() + ".obao");
}

// Gives everyone working on a hash the same Entry, and so the same mutex. The map holds weak
// pointers: the entry lives as long as someone uses it, and an expired slot gets a fresh one. Do
// not call this with db_mu_ held, since gc_blocking takes live_mu_ first and then db_mu_, and the
// two could deadlock.
std::shared_ptr<Store::Entry> Store::lease(const Hash& hash) {
  std::lock_guard lock(live_mu_);
  auto& slot = live_[hash];
  auto e = slot.lock();
  if (!e) {
    e = std::make_shared<Entry>();
    e->hash = hash;
    slot = e;
  }
  return e;
}

// --- tags and status --------------------------------------------------------------------

core::Task<void> Store::set_tag(std::string name, Hash hash) {
  return on_store([this, name, hash] {
    check_tag_name(name);
    std::lock_guard lock(db_mu_);
    put_tag(*db_, name, hash);
  });
}

core::Task<void> Store::delete_tag(std::string name) {
  return on_store([this, name] {
    std::lock_guard lock(db_mu_);
    db_->query("DELETE FROM tags WHERE name = ?1").bind(name).run();
  });
}

core::Task<std::vector<Tag>> Store::tags(std::string prefix) {
  return on_store([this, prefix] {
    std::lock_guard lock(db_mu_);
    // substr compares bytes of the prefix exactly, where LIKE would read wildcards.
    auto q = db_->query(
        "SELECT name, hash FROM tags WHERE substr(name, 1, length(?1)) = ?1 ORDER BY name");
    q.bind(prefix);
    std::vector<Tag> out;
    while (q.step()) {
      Tag t{q.text(0), {}};
      auto b = q.blob(1);
      // A stored hash of the wrong length leaves the tag with a default hash instead of writing
      // past the array.
      if (b.size() == t.hash.bytes.size()) std::copy(b.begin(), b.end(), t.hash.bytes.begin());
      out.push_back(std::move(t));
    }
    return out;
  });
}

// A blob is complete if we own all of it, or if at least one referenced path still has the
// identity recorded for it. The file checks run after db_mu_ is released, so a slow disk does not
// hold up the database. This compares metadata alone; Reader checks the content.
BlobStatus Store::status(const Hash& hash) {
  std::optional<Row> row;
  std::vector<Ref> refs;
  {
    std::lock_guard lock(db_mu_);
    row = read_row(*db_, hash);
    if (row) refs = read_refs(*db_, hash);
  }
  BlobStatus s;
  if (!row) return s;
  s.size = row->size;
  bool whole = row->owned == complete;
  for (const auto& r : refs) {
    // One valid copy is enough, so the remaining paths are not examined.
    if (whole) break;
    whole = identity_of_path(r.path) == r.id;
  }
  if (whole && row->size) {
    s.complete = true;
    s.bytes_held = *row->size;
    s.ranges = RangeSet::single(0, *row->size);
    return s;
  }
  if (row->owned == partial) {
    // Until the last group proves the size, every held group is a whole one.
    s.ranges = bytes_of_groups(row->held, row->size.value_or(UINT64_MAX));
    s.bytes_held = s.ranges.count();
  }
  return s;
}

RangeSet Store::held_groups(const Hash& hash) {
  std::lock_guard lock(db_mu_);
  auto row = read_row(*db_, hash);
  return row && row->owned == partial ? row->held : RangeSet{};
}

core::Task<BlobStatus> Store::info(Hash hash) {
  return on_store([this, hash] { return status(hash); });
}

// --- import -------------------------------------------------------------------------------

core::Task<Hash> Store::import_file(int fd, FileIdentity expected, ImportMode mode, std::string tag,
                                    fs::path path) {
  // The job may outlive a caller that gives up, so it works on its own descriptor.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto own = std::make_shared<Fd>(dup);
  int err = errno;
  return on_store([this, own, err, expected, mode, tag, path] {
    // A failed duplication is reported here, inside the job, so the caller gets it from the
    // awaited task like any other import error.
    if (own->get() < 0) throw core::from_errno(err, "cannot import file");
    // Checked before the import starts: hashing a large file merely to refuse its tag would be
    // wasted.
    check_tag_name(tag);
    return import_blocking(own->get(), expected, mode, tag, path);
  });
}

Hash Store::import_blocking(int fd, FileIdentity expected, ImportMode mode, const std::string& tag,
                            const fs::path& path) {
  return core::with_context("cannot import file", [&] {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw core::from_errno(errno, "cannot read file metadata");
    if (!S_ISREG(st.st_mode)) throw core::Error("not a regular file");
    // The caller's expected identity ties the import to the file it looked at earlier. The same
    // comparison is repeated after the bytes are read, so a change of size or modification time in
    // between fails the import.
    if (FileIdentity::of(st) != expected) throw core::Error("file changed before import");
    if (mode == ImportMode::reference) {
      if (path.empty() || !path.is_absolute())
        throw core::Error("reference needs an absolute path");
      // The descriptor gives the bytes but the path is what gets recorded, so both must lead to
      // the same device, inode, size and time.
      if (identity_of_path(path) != expected) throw core::Error("path names another file");
      Tree tree = hash_fd(fd, expected.size, options_.hash_threads);
      if (FileIdentity::of_fd(fd) != expected) throw core::Error("file changed during import");
      // The hash is known just now, so the lease cannot be taken earlier. From here on gc_blocking
      // leaves the blob alone, and the entry mutex keeps an export or a writer's record step on
      // the same blob from interleaving.
      auto entry = lease(tree.root);
      std::lock_guard hold(entry->mu);
      // A blob without tree nodes to store has an empty outboard and gets no file; open_reader
      // then expects none either.
      if (!tree.outboard.empty()) {
        fs::path ob = outboard_path(tree.root);
        replace_file(
            ob, [&](int out) { pwrite_all(out, tree.outboard.data(), tree.outboard.size(), 0); });
      }
      std::lock_guard lock(db_mu_);
      // Row, reference and tag appear together. The owned column is left as it is, so a copy we
      // already hold stays ours beside the new reference.
      sqlite::Database::Transaction tx(*db_);
      ensure_row(*db_, tree.root, expected.size);
      add_ref(*db_, tree.root, path, expected);
      put_tag(*db_, tag, tree.root);
      tx.commit();
      return tree.root;
    }
    // By copy: stream the bytes into a file of our own, then hash what we hold.
    fs::path temp = data_dir_ / fmt::format("import-{}.tmp", random_hex());
    // Created in the data folder so that the final rename stays within one file system.
    Fd out = open_fd(temp, O_RDWR | O_CREAT | O_EXCL, 0644);
    try {
      std::vector<std::uint8_t> buf(window);
      std::uint64_t done = 0;
      for (;;) {
        // Reads from the descriptor's current position, which a duplicate shares with the
        // original. A non-empty file not positioned at 0 yields too few bytes and fails the size
        // check below.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw core::from_errno(errno, "read failed");
        if (n == 0) break;
        pwrite_all(out.get(), buf.data(), static_cast<std::size_t>(n), done);
        done += static_cast<std::uint64_t>(n);
        // Stops soon after the source exceeds its expected size, so a file that keeps growing
        // cannot fill the disk.
        if (done > expected.size) break;
      }
      if (done != expected.size || FileIdentity::of_fd(fd) != expected) {
        throw core::Error("file changed during import");
      }
      if (::fsync(out.get()) != 0) throw core::from_errno(errno, "sync failed");
      // Hashes our copy rather than the source, so the hash describes exactly the bytes that will
      // be served.
      Tree tree = hash_fd(out.get(), done, options_.hash_threads);
      auto entry = lease(tree.root);
      std::lock_guard hold(entry->mu);
      if (!tree.outboard.empty()) {
        replace_file(outboard_path(tree.root),
                     [&](int o) { pwrite_all(o, tree.outboard.data(), tree.outboard.size(), 0); });
      }
      out.reset();
      // Replacing an existing .data file is fine: readers that have the old one open keep their
      // inode. The outboard is already in place, so the row below never names a blob without its
      // nodes.
      if (::rename(temp.c_str(), data_path(tree.root).c_str()) != 0) {
        throw core::from_errno(errno, "rename failed");
      }
      sync_dir(data_dir_);
      std::lock_guard lock(db_mu_);
      sqlite::Database::Transaction tx(*db_);
      ensure_row(*db_, tree.root, done);
      // held is cleared because a complete blob has no need of a list of groups.
      db_->query("UPDATE blobs SET owned = ?2, held = NULL WHERE hash = ?1")
          .bind(tree.root.bytes)
          .bind(std::int64_t{complete})
          .run();
      put_tag(*db_, tag, tree.root);
      tx.commit();
      // Tells a Writer sharing this entry to stop: its group() and write() return at once when
      // they see this.
      entry->complete = true;
      return tree.root;
    } catch (...) {
      // If the rename has already happened, the temporary name is gone and the unlink does
      // nothing. A .data file left by a failed transaction is removed by gc_blocking when no row
      // names it.
      out.reset();
      ::unlink(temp.c_str());
      throw;
    }
  });
}

// --- reading held blobs ---------------------------------------------------------------------

Store::Reader::~Reader() {
  if (data_fd_ >= 0) ::close(data_fd_);
  if (outboard_fd_ >= 0) ::close(outboard_fd_);
}

// Nodes are stored in order, 32 bytes each, so node 3 occupies bytes 96 to 127. They come from
// memory when open_reader loaded the outboard, and otherwise from one small read per call.
Cv Store::Reader::node(std::uint64_t index) {
  Cv cv;
  if (!outboard_.empty()) {
    if (32 * index + 32 > outboard_.size()) throw core::Error("outboard too short");
    std::memcpy(cv.data(), outboard_.data() + 32 * index, 32);
  } else {
    pread_all(outboard_fd_, cv.data(), 32, 32 * index);
  }
  return cv;
}

// The returned span points into the window and is valid until the next call. Reading groups in
// ascending order costs one disk read per window.
std::span<const std::uint8_t> Store::Reader::group(std::uint64_t g) {
  std::uint64_t at = g * group_size;
  std::uint64_t len = group_length(size_, g);
  if (window_.empty() || at < window_start_ || at + len > window_start_ + window_len_) {
    std::uint64_t start = at / window * window;
    std::uint64_t n = std::min<std::uint64_t>(window, size_ - start);
    window_.resize(window);
    // Zero until the read succeeds, so that after an exception the next call loads again rather
    // than using a mix of old and new bytes.
    window_len_ = 0;
    pread_all(data_fd_, window_.data(), static_cast<std::size_t>(n), start);
    window_start_ = start;
    window_len_ = n;
  }
  std::span<const std::uint8_t> data(window_.data() + (at - window_start_), len);
  // Set for users' files, which may be edited while open. Each group is compared with its stored
  // value at node 2g, so group 3 is checked against node 6. A blob of one group has no nodes, and
  // the hash itself is the expected value.
  if (verify_) {
    bool root = group_count(size_) == 1;
    Cv expected;
    if (root) {
      std::copy(hash_.bytes.begin(), hash_.bytes.end(), expected.begin());
    } else {
      expected = node(2 * g);
    }
    if (group_cv(data, g, root) != expected) {
      throw core::Error(fmt::format("referenced file changed: group {} differs", g),
                        core::ErrorKind::invalid_data);
    }
  }
  return data;
}

// Returns null, without throwing, when the blob is unknown, its size is unproven, no full copy can
// be opened or the outboard is missing. The reader keeps the lease, so the blob is not collected
// while it is open.
std::unique_ptr<Store::Reader> Store::open_reader(const Hash& hash) {
  std::optional<Row> row;
  std::vector<Ref> refs;
  {
    std::lock_guard lock(db_mu_);
    row = read_row(*db_, hash);
    if (row) refs = read_refs(*db_, hash);
  }
  if (!row || !row->size) return nullptr;
  std::unique_ptr<Reader> r(new Reader());
  r->entry_ = lease(hash);
  r->hash_ = hash;
  r->size_ = *row->size;
  r->groups_ = RangeSet::single(0, group_count(r->size_));
  if (row->owned == complete) {
    int fd = ::open(data_path(hash).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) r->data_fd_ = fd;
  }
  for (const auto& ref : refs) {
    // Our own file comes first, as it needs no verification; references are tried in turn only
    // when it could not be opened.
    if (r->data_fd_ >= 0) break;
    Fd fd(::open(ref.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so the file that was checked is
    // the file that will be read even if the path is replaced afterwards.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || FileIdentity::of(st) != ref.id) {
      continue;
    }
    r->data_fd_ = fd.release();
    r->verify_ = true;
  }
  if (r->data_fd_ < 0) return nullptr;
  std::uint64_t ob = outboard_size(r->size_);
  if (ob > 0) {
    Fd fd(::open(outboard_path(hash).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    // Outboards up to 64 MiB are loaded whole; larger ones stay on disk to bound the memory of one
    // reader.
    if (ob <= (64u << 20)) {
      r->outboard_.resize(ob);
      pread_all(fd.get(), r->outboard_.data(), ob, 0);
    } else {
      r->outboard_fd_ = fd.release();
    }
  }
  return r;
}

// --- writing partial blobs -------------------------------------------------------------------

namespace {

// Group data written at once: a whole number of groups, and of the direct-write alignment.
constexpr std::size_t batch_bytes = 8 << 20;
// Batches that may wait for the disk while the next one fills.
constexpr std::size_t batches_waiting = 4;
// What direct writes need of their offsets, lengths and memory.
constexpr std::size_t direct_align = 4096;
// Both conditions carry the direct writes: a batch holds whole groups, and it starts at a group
// boundary, which is then an aligned file offset too.
static_assert(batch_bytes % group_size == 0 && group_size % direct_align == 0);

// Memory from aligned_alloc must go back through free; the default delete[] would be undefined
// behaviour.
struct FreeAligned {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

// Consecutive verified groups from `first`, with their chaining values.
struct Store::Writer::Batch {
  std::unique_ptr<std::uint8_t[], FreeAligned> data;  // batch_bytes, aligned; none for a commit
  std::size_t len = 0;
  std::uint64_t first = 0;
  std::vector<Cv> cvs;
  std::optional<std::uint64_t> proven_size;
  bool commit = false;  // record what is written once this batch is
};

struct Store::Writer::Queue {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Batch>> todo;
  std::vector<std::unique_ptr<Batch>> spare;
  std::size_t buffers = 0;
  std::uint64_t handed = 0;
  std::uint64_t finished = 0;
  bool stop = false;
  std::exception_ptr failure;
};

Store::Writer::Writer(Store& store, std::shared_ptr<Entry> entry)
    : store_(store), entry_(std::move(entry)), queue_(std::make_unique<Queue>()) {
  auto data = store_.data_path(entry_->hash);
  // Opened without truncation, because the file may hold groups from an earlier, interrupted
  // transfer.
  data_fd_ = open_fd(data, O_RDWR | O_CREAT, 0644).release();
  // Direct writes spare the page cache: filling it with a blob costs more than the disk
  // does, and the data is synced before it counts anyway. File systems without them get
  // ordinary writes.
  direct_fd_ = ::open(data.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  try {
    outboard_fd_ = open_fd(store_.outboard_path(entry_->hash), O_RDWR | O_CREAT, 0644).release();
    // Started last: the thread uses the descriptors, and a failure before this point leaves no
    // thread to join.
    thread_ = std::thread([this] {
      core::name_this_thread("blob-write");
      run();
    });
  } catch (...) {
    ::close(data_fd_);
    if (direct_fd_ >= 0) ::close(direct_fd_);
    if (outboard_fd_ >= 0) ::close(outboard_fd_);
    throw;
  }
}

// Drops batches that are still queued and the one being filled; the batch in progress finishes
// first. Call commit() beforehand to keep them. Groups written but not recorded are simply fetched
// again, since held does not list them. The descriptors are closed after the join because the
// thread writes through them.
Store::Writer::~Writer() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->changed.notify_all();
  thread_.join();
  ::close(data_fd_);
  if (direct_fd_ >= 0) ::close(direct_fd_);
  ::close(outboard_fd_);
}

// Copies a group that the caller has already verified into the current batch. It normally returns
// without touching the disk, but waits when the disk is behind. An error from an earlier batch may
// be thrown here, by a call for an unrelated group.
void Store::Writer::group(std::uint64_t g, std::span<const std::uint8_t> data, const Cv& cv,
                          std::optional<std::uint64_t> proven_size) {
  // Once complete the data may have been handed to a user's file: never write to it again.
  if (entry_->complete) return;
  // A batch is one contiguous write, so a gap or a full buffer closes it. A batch that starts at
  // group 10 and holds three groups accepts just group 13 next.
  if (filling_ && !filling_->cvs.empty() &&
      (g != filling_->first + filling_->cvs.size() || filling_->len + data.size() > batch_bytes)) {
    hand_over(false);
  }
  if (!filling_) {
    std::unique_lock lock(queue_->mu);
    // Holds the caller back when the disk is slower than the source. A new buffer is allowed while
    // at most 4 exist, so there are up to 5 of 8 MiB, or 40 MiB in all. A failure also ends the
    // wait.
    queue_->changed.wait(lock, [&] {
      return queue_->failure || !queue_->spare.empty() || queue_->buffers <= batches_waiting;
    });
    if (queue_->failure) std::rethrow_exception(queue_->failure);
    if (!queue_->spare.empty()) {
      filling_ = std::move(queue_->spare.back());
      queue_->spare.pop_back();
    } else {
      ++queue_->buffers;
      // Allocation happens outside the lock so that the writer thread can go on finishing batches.
      // The buffer has been counted by then.
      lock.unlock();
      filling_ = std::make_unique<Batch>();
      auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(direct_align, batch_bytes));
      if (p == nullptr) throw std::bad_alloc();
      filling_->data.reset(p);
      filling_->cvs.reserve(batch_bytes / group_size);
    }
  }
  if (filling_->cvs.empty()) filling_->first = g;
  std::memcpy(filling_->data.get() + filling_->len, data.data(), data.size());
  filling_->len += data.size();
  filling_->cvs.push_back(cv);
  if (proven_size) filling_->proven_size = proven_size;
  pending_bytes_ += data.size();
}

// Queues the current batch. With nothing to write, a commit still queues an empty batch without a
// buffer as a marker, and a plain hand-over does nothing. Since the queue is first in, first out,
// a commit covers everything handed over before it.
void Store::Writer::hand_over(bool commit) {
  std::unique_ptr<Batch> b;
  if (filling_ && !filling_->cvs.empty()) {
    b = std::move(filling_);
  } else if (commit) {
    b = std::make_unique<Batch>();
  } else {
    return;
  }
  b->commit = commit;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->failure) {
      // The batch is dropped with the failure; keep its buffer for nothing.
      std::rethrow_exception(queue_->failure);
    }
    queue_->todo.push_back(std::move(b));
    ++queue_->handed;
  }
  queue_->changed.notify_all();
}

// Returns before anything is on disk. A failure of the writing or recording shows in a later call
// to group() or commit().
void Store::Writer::commit_later() {
  hand_over(true);
  pending_bytes_ = 0;
}

void Store::Writer::commit() {
  commit_later();
  std::unique_lock lock(queue_->mu);
  // Ends even after a failure, because run() counts the batches it skips as finished. The failure
  // is then rethrown to the caller.
  queue_->changed.wait(lock, [&] { return queue_->finished == queue_->handed; });
  if (queue_->failure) std::rethrow_exception(queue_->failure);
}

void Store::Writer::run() {
  for (;;) {
    std::unique_ptr<Batch> b;
    bool failed = false;
    {
      std::unique_lock lock(queue_->mu);
      queue_->changed.wait(lock, [&] { return queue_->stop || !queue_->todo.empty(); });
      // Tested before the queue, so stopping does not drain what is left.
      if (queue_->stop) return;
      b = std::move(queue_->todo.front());
      queue_->todo.pop_front();
      // After a failure the remaining batches are taken and counted but not written, and no later
      // commit is recorded. Otherwise a row could be updated after some of its data was lost.
      failed = queue_->failure != nullptr;
    }
    std::exception_ptr failure;
    if (!failed) {
      try {
        write(*b);
        if (b->commit) record();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      std::lock_guard lock(queue_->mu);
      if (failure && !queue_->failure) queue_->failure = failure;
      ++queue_->finished;
      // Only batches with a buffer are reused; a commit marker is freed. Clearing keeps the
      // allocated room in cvs and stops an old proven size or commit flag from leaking into the
      // next use.
      if (b->data) {
        b->len = 0;
        b->cvs.clear();
        b->proven_size.reset();
        b->commit = false;
        queue_->spare.push_back(std::move(b));
      }
    }
    queue_->changed.notify_all();
  }
}

void Store::Writer::write(Batch& b) {
  // Checked again here because the blob may have become complete, through an import for example,
  // while the batch waited in the queue.
  if (b.cvs.empty() || entry_->complete) return;
  std::uint64_t at = b.first * group_size;
  const std::uint8_t* p = b.data.get();
  std::size_t done = 0;
  // Direct writes take whole 4096-byte blocks. A batch of 10000 bytes writes 8192 directly and the
  // last 1808 through data_fd_.
  std::size_t aligned = b.len / direct_align * direct_align;
  while (direct_fd_ >= 0 && done < aligned) {
    ssize_t n = ::pwrite(direct_fd_, p + done, aligned - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL) {
      // Refused for this file system or this memory: ordinary writes from now on.
      ::close(direct_fd_);
      direct_fd_ = -1;
      break;
    }
    if (n < 0) throw core::from_errno(errno, "write failed");
    done += static_cast<std::size_t>(n);
    // A short write that ends inside a block leaves an offset direct writes cannot continue from,
    // so the rest goes through the ordinary descriptor.
    if (done % direct_align != 0) break;
  }
  if (done < b.len) pwrite_all(data_fd_, p + done, b.len - done, at + done);
  // The group values sit at the even places of the outboard; the parents between them are
  // computed once the blob is whole, so one write covers the batch.
  cv_buf_.assign(64 * b.cvs.size() - 32, 0);
  for (std::size_t i = 0; i < b.cvs.size(); ++i) {
    std::memcpy(cv_buf_.data() + 64 * i, b.cvs[i].data(), 32);
  }
  // Group g has node 2g, at byte 64g. Three groups from group 5 make 160 bytes at offset 320:
  // nodes 10, 12 and 14 with zeros for 11 and 13. The parent slot between two batches is not
  // touched.
  pwrite_all(outboard_fd_, cv_buf_.data(), cv_buf_.size(), 64 * b.first);
  pending_.add(b.first, b.first + b.cvs.size());
  if (b.proven_size) size_ = b.proven_size;
}

void Store::Writer::record() {
  if (pending_.empty() && !size_) return;
  // Both files must be on disk before the row says the groups are held; after a crash the row
  // could otherwise promise bytes that were lost. Syncing data_fd_ also covers the direct writes,
  // as it is the same file.
  sync_fd(data_fd_);
  sync_fd(outboard_fd_);
  std::lock_guard hold(entry_->mu);
  const Hash& h = entry_->hash;
  std::optional<Row> row;
  {
    std::lock_guard lock(store_.db_mu_);
    ensure_row(*store_.db_, h, size_);
    row = read_row(*store_.db_, h);
  }
  // Someone else completed the blob meanwhile. Going on would turn the row back to partial, so the
  // pending groups are forgotten.
  if (!row || row->owned == complete) {
    pending_ = {};
    pending_bytes_ = 0;
    return;
  }
  RangeSet held = row->held;
  held.add(pending_);
  // Needs a proven size as well as all groups. For a blob of three groups, held [0,2) plus pending
  // [2,3) gives [0,3), which is whole.
  bool whole = row->size && held.covers(RangeSet::single(0, group_count(*row->size)));
  if (whole) {
    std::uint64_t size = *row->size;
    std::uint64_t groups = group_count(size);
    // A blob of one group has no parents to compute: its group was checked against the hash
    // itself.
    if (groups > 1) {
      // Parents come from the group values we verified; a root that differs would mean the
      // files were damaged underneath us, so the blob starts again from nothing.
      std::vector<std::uint8_t> outboard(outboard_size(size));
      pread_all(outboard_fd_, outboard.data(), outboard.size(), 0);
      if (fill_parents(size, outboard) != h) {
        // The row is reset before throwing, so that a new transfer does not build on the damaged
        // groups. The exception then becomes this Writer's lasting failure.
        std::lock_guard lock(store_.db_mu_);
        store_.db_->query("UPDATE blobs SET owned = 0, held = NULL WHERE hash = ?1")
            .bind(h.bytes)
            .run();
        throw core::Error("stored groups do not match the hash", core::ErrorKind::invalid_data);
      }
      // The parents replace the zeros between the group values, and are synced before the row
      // turns complete, because readers rely on them from then on.
      pwrite_all(outboard_fd_, outboard.data(), outboard.size(), 0);
      sync_fd(outboard_fd_);
    }
  }
  std::lock_guard lock(store_.db_mu_);
  store_.db_->query("UPDATE blobs SET owned = ?2, held = ?3 WHERE hash = ?1")
      .bind(h.bytes)
      .bind(std::int64_t{whole ? complete : partial})
      .bind(encode_set(held))
      .run();
  // Set after the row is updated and while the entry mutex is held, so an export that waits for
  // the mutex finds both in agreement.
  if (whole) entry_->complete = true;
  pending_ = {};
  pending_bytes_ = 0;
}

}  // namespace lumora::blobstore

namespace lumora::blobstore {

// --- export and collection -------------------------------------------------------------------

core::Task<void> Store::export_to(Hash hash, fs::path target, ExportMode mode,
                                  std::optional<std::uint64_t> mtime_ns) {
  return on_store(
      [this, hash, target, mode, mtime_ns] { export_blocking(hash, target, mode, mtime_ns); });
}

// In reference mode a blob we own is moved to the target and from then on read there; otherwise
// the target gets a copy. The entry mutex is held throughout, so the .data file cannot be
// completed or moved by another job in between.
void Store::export_blocking(const Hash& hash, const fs::path& target, ExportMode mode,
                            std::optional<std::uint64_t> mtime_ns) {
  core::with_context(fmt::format("cannot export blob to {}", target.string()), [&] {
    auto entry = lease(hash);
    std::lock_guard hold(entry->mu);
    std::optional<Row> row;
    {
      std::lock_guard lock(db_mu_);
      row = read_row(*db_, hash);
    }
    if (!row || !row->size) throw core::Error("blob not in the store", core::ErrorKind::not_found);
    fs::path own = data_path(hash);
    if (mode == ExportMode::reference && row->owned == complete) {
      // Our own bytes become the target; a user's file is never moved.
      if (mtime_ns) core::set_mtime(open_fd(own, O_RDONLY).get(), *mtime_ns);
      if (::rename(own.c_str(), target.c_str()) != 0) {
        // EXDEV means the target is on another file system, where rename cannot work: the bytes
        // are copied and our file is removed after the copy is in place.
        if (errno != EXDEV) throw core::from_errno(errno, "rename failed");
        Fd in = open_fd(own, O_RDONLY);
        replace_file(target, [&](int out) {
          copy_range(in.get(), out, *row->size);
          if (mtime_ns) core::set_mtime(out, *mtime_ns);
        });
        ::unlink(own.c_str());
      }
      sync_dir(target.parent_path());
      // Taken after the modification time is set and the file is in place, so the recorded
      // identity matches what open_reader will later see.
      auto id = identity_of_path(target);
      if (!id) throw core::Error("exported file vanished");
      std::lock_guard lock(db_mu_);
      sqlite::Database::Transaction tx(*db_);
      // The row gives up ownership and gains the reference in one transaction, so the database
      // never shows the blob with neither. The outboard stays in our folder, where open_reader
      // needs it to verify the user's file.
      db_->query("UPDATE blobs SET owned = 0, held = NULL WHERE hash = ?1").bind(hash.bytes).run();
      add_ref(*db_, hash, fs::absolute(target), *id);
      tx.commit();
      return;
    }
    auto reader = open_reader(hash);
    if (!reader) throw core::Error("blob not complete in the store", core::ErrorKind::not_found);
    replace_file(target, [&](int out) {
      // Our own bytes can be copied by the kernel. A referenced file is passed group by group
      // through the reader's check; if one differs, the exception makes replace_file leave the
      // target as it was.
      if (!reader->verify_) {
        copy_range(reader->data_fd_, out, reader->size_);
        if (mtime_ns) core::set_mtime(out, *mtime_ns);
        return;
      }
      std::uint64_t at = 0;
      for (std::uint64_t g = 0; g < group_count(reader->size_); ++g) {
        auto data = reader->group(g);
        pwrite_all(out, data.data(), data.size(), at);
        at += data.size();
      }
      if (mtime_ns) core::set_mtime(out, *mtime_ns);
    });
    if (mode == ExportMode::reference) {
      auto id = identity_of_path(target);
      if (!id) throw core::Error("exported file vanished");
      std::lock_guard lock(db_mu_);
      // The path is made absolute because the working folder may differ when the reference is next
      // opened.
      add_ref(*db_, hash, fs::absolute(target), *id);
    }
  });
}

core::Task<GcStats> Store::gc_now() {
  return on_store([this] { return gc_blocking(); });
}

// Removes blobs that no tag names and nobody is using, then stray files. Users' referenced files
// are not deleted, just the records of them. Both locks are held to the end, so new leases and
// database work wait for it.
GcStats Store::gc_blocking() {
  GcStats stats;
  // Holding the live map keeps anyone from starting on a blob while it goes.
  std::lock_guard live(live_mu_);
  // Expired entries go first, so that being in live_ means being in use for the checks below.
  std::erase_if(live_, [](const auto& kv) { return kv.second.expired(); });
  std::lock_guard lock(db_mu_);
  std::vector<Hash> doomed;
  {
    // The block ends the query before the deletions start their transactions.
    auto q = db_->query("SELECT hash FROM blobs WHERE hash NOT IN (SELECT hash FROM tags)");
    while (q.step()) {
      auto b = q.blob(0);
      if (b.size() != 32) continue;
      Hash h;
      std::copy(b.begin(), b.end(), h.bytes.begin());
      if (!live_.contains(h)) doomed.push_back(h);
    }
  }
  std::error_code ec;
  for (const auto& h : doomed) {
    // Rows go before files. A crash in between leaves files without a row, which the sweep below
    // finds next time; the other order would leave a row naming missing data.
    sqlite::Database::Transaction tx(*db_);
    db_->query("DELETE FROM refs WHERE hash = ?1").bind(h.bytes).run();
    db_->query("DELETE FROM blobs WHERE hash = ?1").bind(h.bytes).run();
    tx.commit();
    ++stats.blobs_removed;
    for (const auto& f : {data_path(h), outboard_path(h)}) {
      if (fs::remove(f, ec)) ++stats.files_removed;
    }
  }
  // Files of ours that no row names (a crash between writing and recording them).
  for (const auto& f : fs::directory_iterator(data_dir_, ec)) {
    auto ext = f.path().extension();
    if (ext != ".data" && ext != ".obao") continue;
    // A name that is not a hash is left alone, and so is a file whose blob is leased: a Writer
    // creates its files before record() makes the row.
    auto h = Hash::from_hex(f.path().stem().string());
    if (!h || live_.contains(*h)) continue;
    auto q = db_->query("SELECT 1 FROM blobs WHERE hash = ?1");
    q.bind(h->bytes);
    if (q.step()) continue;
    if (fs::remove(f.path(), ec)) ++stats.files_removed;
  }
  return stats;
}

}  // namespace lumora::blobstore

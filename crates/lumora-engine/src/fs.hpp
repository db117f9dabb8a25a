// Read-only access to one shared folder that no request path can leave: listing, stat,
// search by name and opening files, resolved beneath the share's directory handle.
//
// Every operation is synchronous and may block on the file system; tasks run them on the
// blocking pool (core::blocking).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/file.hpp"
#include "proto.hpp"

namespace lumora::fs {

// An owned file descriptor.
using File = core::Fd;

// A photo library provider. None is installed by this program.
class Photos {
 public:
  virtual ~Photos() = default;
  // Every photo of the share named `prefix`, by its '/'-path relative to the share.
  virtual std::shared_ptr<const std::vector<proto::Entry>> entries(std::string_view prefix) = 0;
  // A local file holding the photo, of the listed size.
  virtual std::filesystem::path export_file(std::string_view prefix, std::string_view path) = 0;
};

// The process-wide slot for a photo library provider; empty unless one is installed.
class Library {
 public:
  std::shared_ptr<Photos> get() const;
  void set(std::shared_ptr<Photos> photos);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Photos> photos_;
};
extern Library LIBRARY;

// Matching entries of a search; `complete` is false when the limit or the deadline stopped it.
struct Found {
  std::vector<proto::Entry> entries;
  bool complete = false;
};

// An opened file with the version it had when opened.
struct Opened {
  File file;
  proto::Version version;
};

// What one version of a file is: the file itself (device and inode) and its contents as far
// as metadata tells (size and modification time).
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;

  proto::Version version() const { return proto::Version{size, mtime_ns}; }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of the file `fd` is open on.
Identity identity(int fd);

// A file opened for an importer. The importer reads the descriptor, never the path again, so
// a file swapped in at that path afterwards is not what it imports.
struct ForImport {
  File file;
  Identity identity;
};

// A share root: a folder opened so that no path can leave it, or a photo library.
// Immutable once opened; several threads may use one root at once.
class Root {
 public:
  // A share path beginning with "photos:" names a photo library; a path holding a NUL byte
  // is "invalid path", since the system would open it only up to that byte.
  static Root open(const std::filesystem::path& share_path);

  // Folders first, then files, each by the bytes of the name.
  std::vector<proto::Entry> list(std::string_view path) const;
  proto::Entry stat(std::string_view path) const;
  // Names below `folder` whose own name contains `query` (case-insensitive); result names
  // are paths relative to `folder`. Sorted by bytes when complete, in walk order otherwise.
  Found search(std::string_view folder, std::string_view query, std::size_t limit,
               std::chrono::steady_clock::time_point deadline) const;
  // Pipes, devices and folders are refused before they are opened.
  Opened open_file(std::string_view path) const;
  // stat and open_file from what the kernel holds in memory alone, so that a task may call
  // them on its own thread: nullopt, having waited for nothing, when that is not enough (a
  // name not in the kernel's lookup cache, a photo library, the fallback resolver, a file
  // system that may ask a server, another file system mounted inside the share, a path
  // that the waiting call refuses). Otherwise the same answer and errors as the waiting
  // call.
  std::optional<proto::Entry> stat_cached(std::string_view path) const;
  std::optional<Opened> open_file_cached(std::string_view path) const;
  // The same rules as open_file, with the identity of the opened file, for the blob store.
  ForImport open_for_import(std::string_view path) const;
  // The local path of a file; `base` is the share's registered folder.
  std::filesystem::path local_path(const std::filesystem::path& base, std::string_view path) const;

  bool is_photos() const { return std::holds_alternative<PhotoRoot>(kind_); }

 private:
  struct PhotoRoot {
    std::string prefix;
    std::shared_ptr<Photos> library;
  };
  explicit Root(File dir) : kind_(std::move(dir)) {}
  explicit Root(PhotoRoot photos) : kind_(std::move(photos)) {}

  std::variant<File, PhotoRoot> kind_;
  // A folder on a file system that answers cached lookups from memory.
  bool from_memory_ = false;
};

// Accepts a request path that stays inside the share, unchanged, or throws: "invalid path"
// (a control character), "path outside the share" (absolute or '..'), "not found" (a hidden
// name).
std::string_view relative(std::string_view path);
// The accepted path with its named components joined by '/': "./a//b/" is "a/b".
std::string clean(std::string_view path);

// The entry of `path` beneath the folder `dir`, reported as `name`; only folders and
// regular files are accepted.
proto::Entry entry(int dir, std::string_view path, std::string name);
// Size and modification time (nanoseconds, 0 when missing or before 1970).
proto::Version version(std::uint64_t size, std::optional<struct timespec> mtime);
// The error "not a regular file".
core::Error denied();
// The entries of the photo folder `folder` (a cleaned path), all below it when `recursive`.
std::vector<proto::Entry> photo_tree(std::span<const proto::Entry> photos, std::string_view folder,
                                     bool recursive);
// A folder entry: no size, no time.
proto::Entry folder(std::string name);

// Makes every root resolve paths one component at a time, as on kernels without openat2;
// for tests and benchmarks.
void force_fallback_resolver(bool on);

}  // namespace lumora::fs

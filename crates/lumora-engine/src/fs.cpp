#include "fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "core/text.hpp"

namespace lumora::fs {

using core::Error;
using core::ErrorKind;

Library LIBRARY;

std::shared_ptr<Photos> Library::get() const {
  std::shared_lock lock(mu_);
  return photos_;
}

void Library::set(std::shared_ptr<Photos> photos) {
  std::unique_lock lock(mu_);
  photos_ = std::move(photos);
}

namespace {

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// What one entry adds to the compact encoding of a listing.
std::size_t encoded_size(const proto::Entry& e) {
  return varint_size(e.name.size()) + e.name.size() + 1 + varint_size(e.version.size) +
         varint_size(e.version.mtime_ns);
}

// A listing that no frame can carry fails as soon as it outgrows one, with the framing's
// own text, instead of being built whole and refused when it is sent.
class FrameBudget {
 public:
  void add(const proto::Entry& e) {
    bytes_ += encoded_size(e);
    if (bytes_ > proto::max_message) {
      throw Error(fmt::format("message too large ({} bytes)", bytes_),
                  core::ErrorKind::invalid_data);
    }
  }

 private:
  // The answer's variant index and entry count.
  std::size_t bytes_ = 1 + 10;
};

Error not_found() {
  return Error("not found", ErrorKind::not_found);
}

// ---- resolution beneath a directory handle ----

std::atomic<bool> forced_fallback{false};

bool kernel_has_openat2() {
  static const bool available = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // Container filters answer EPERM for system calls they do not know.
    return errno != ENOSYS && errno != EPERM;
  }();
  return available;
}

// How a path is looked up: as far as the file system needs, or from what the kernel holds
// in memory only (no disk read, no network round trip, no other file system mounted inside).
enum class Lookup { may_wait, cached };

// One syscall; the kernel refuses links that are absolute or climb above `dir`, and /proc's
// magic links. A cached lookup that would need more than the kernel's caches gives an empty
// File; so does one that would leave the file system or the folder, which the waiting
// lookup then refuses with its own error.
File open_openat2(int dir, const char* path, int flags, Lookup lookup = Lookup::may_wait) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (lookup == Lookup::cached) how.resolve |= RESOLVE_CACHED | RESOLVE_NO_XDEV;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return File(static_cast<int>(fd));
    if (lookup == Lookup::cached && (errno == EAGAIN || errno == EXDEV)) return File();
    // EAGAIN: a rename raced with the kernel's check of a '..' in a link; it asks to retry.
    if ((errno == EINTR || errno == EAGAIN) && tries < 16) continue;
    throw core::from_errno(errno);
  }
}

void push_front_components(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string read_link(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) throw core::from_errno(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The same rule one component at a time: every component is opened with O_NOFOLLOW relative
// to a handle we hold, links are expanded here, '..' pops a handle and may never pop the
// root, and an absolute link target is refused. EXDEV is what the kernel answers for the same
// escape.
File open_walk(int root, std::string_view path, int flags) {
  std::vector<File> stack;
  std::deque<std::string> todo;
  push_front_components(todo, path);
  int links = 0;
  int races = 0;
  auto cur = [&] { return stack.empty() ? root : stack.back().get(); };
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    if (comp == "..") {
      if (stack.empty()) throw core::from_errno(EXDEV);
      stack.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(cur(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw core::from_errno(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) throw core::from_errno(ELOOP);
      auto target = read_link(cur(), comp);
      if (target.empty()) throw core::from_errno(ENOENT);
      if (target.front() == '/') throw core::from_errno(EXDEV);
      push_front_components(todo, target);
      continue;
    }
    bool last = todo.empty();
    if (!last && !S_ISDIR(st.st_mode)) throw core::from_errno(ENOTDIR);
    int how = last ? flags : (O_PATH | O_DIRECTORY);
    int fd = ::openat(cur(), comp.c_str(), how | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Replaced by a link since the check: look at it again.
      if ((err == ELOOP || err == ENOTDIR) && is_link_at(cur(), comp) && ++races < 8) {
        todo.push_front(std::move(comp));
        continue;
      }
      throw core::from_errno(err);
    }
    File opened(fd);
    if (how & O_PATH) {
      // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
      struct stat got {};
      if (::fstat(fd, &got) != 0) throw core::from_errno(errno);
      if (S_ISLNK(got.st_mode)) {
        if (++races >= 8) throw core::from_errno(ELOOP);
        todo.push_front(std::move(comp));
        continue;
      }
    }
    if (last) return opened;
    stack.push_back(std::move(opened));
  }
  int fd = ::openat(cur(), ".", flags | O_CLOEXEC);
  if (fd < 0) throw core::from_errno(errno);
  return File(fd);
}

bool kernel_resolver() {
  return !forced_fallback.load(std::memory_order_relaxed) && kernel_has_openat2();
}

// Opens the cleaned relative `path` (empty: the folder itself) beneath `dir`. A cached
// lookup needs the kernel's resolver and gives an empty File where open_openat2 does.
File open_beneath(int dir, std::string_view path, int flags, Lookup lookup = Lookup::may_wait) {
  if (kernel_resolver()) {
    std::string p = path.empty() ? std::string(".") : std::string(path);
    return open_openat2(dir, p.c_str(), flags, lookup);
  }
  if (lookup == Lookup::cached) return File();
  return open_walk(dir, path, flags);
}

// File systems whose metadata of a name in the kernel's caches is answered from memory:
// the local disk ones and tmpfs. Network and FUSE file systems may ask their server again.
bool answers_from_memory(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// ---- entries ----

proto::Entry make_entry(const struct stat& st, std::string name) {
  return proto::Entry{std::move(name), S_ISDIR(st.st_mode),
                      version(static_cast<std::uint64_t>(st.st_size), st.st_mtim)};
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append(1, '/').append(b);
  return out;
}

// The entry of `name` in the open folder `dir`, whose cleaned path beneath the root is
// `parent`. Plain names need one fstatat; a link is resolved from the root, so it may lead
// anywhere inside the share and nowhere outside it. None for what a listing leaves out.
std::optional<proto::Entry> child_entry(int root, int dir, const char* name,
                                        std::string_view parent, std::string report) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    try {
      File f = open_beneath(root, join(parent, name), O_PATH);
      if (::fstat(f.get(), &st) != 0) return std::nullopt;
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
  return make_entry(st, std::move(report));
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Names the listing may show: UTF-8 and not hidden.
bool visible_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && (ascii(name) || core::valid_utf8(name));
}

// Reads a folder's entries with large getdents64 batches; `each` returns false to stop.
template <class F>
void read_dir(int fd, std::span<char> buf, F&& each) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::from_errno(errno);
    }
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += e->d_reclen;
      if (!each(*e)) return;
    }
  }
}

constexpr std::size_t dir_buffer = 256 * 1024;

// This thread's getdents64 buffer, allocated once and never cleared: a fresh one per
// listing cost more than reading a small folder. Only the pages a large folder fills are
// ever touched.
std::span<char> dir_buf() {
  thread_local const std::unique_ptr<char[]> buf =
      std::make_unique_for_overwrite<char[]>(dir_buffer);
  return {buf.get(), dir_buffer};
}

void sort_listing(std::vector<proto::Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const proto::Entry& a, const proto::Entry& b) {
                     if (a.is_dir != b.is_dir) return a.is_dir;
                     return a.name < b.name;
                   });
}

void sort_by_name(std::vector<proto::Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const proto::Entry& a, const proto::Entry& b) { return a.name < b.name; });
}

// Unicode default lower-casing (full mapping), with a fast path for ASCII names.
class Lower {
 public:
  Lower() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &status);
    if (U_FAILURE(status))
      throw Error(std::string("case mapping unavailable: ") + u_errorName(status));
  }
  ~Lower() { ucasemap_close(map_); }
  Lower(const Lower&) = delete;
  Lower& operator=(const Lower&) = delete;

  // The lower-cased text, kept in `out` so that its buffer is reused.
  std::string_view operator()(std::string_view s, std::string& out) const {
    if (ascii(s)) {
      out.resize(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      return out;
    }
    out.resize(s.size() * 3 + 8);
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                       static_cast<int32_t>(s.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(n));
        continue;
      }
      if (U_FAILURE(status))
        throw Error(std::string("case mapping failed: ") + u_errorName(status));
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }

 private:
  UCaseMap* map_ = nullptr;
};

// Whether a name contains the lower-cased query, ignoring case.
class Matcher {
 public:
  explicit Matcher(std::string_view query)
      : query_(lower_(query, query_buf_)), ascii_query_(ascii(query_)) {}

  bool operator()(std::string_view name) {
    if (query_.empty()) return true;
    // A lower-cased ASCII name holds no other characters than ASCII.
    if (!ascii_query_ && ascii(name)) return false;
    auto low = lower_(name, name_buf_);
    return ::memmem(low.data(), low.size(), query_.data(), query_.size()) != nullptr;
  }

  std::string_view query() const { return query_; }

 private:
  Lower lower_;
  std::string query_buf_;
  std::string name_buf_;
  std::string_view query_;
  bool ascii_query_;
};

std::string_view last_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- photo roots ----

std::shared_ptr<const std::vector<proto::Entry>> photo_entries(Photos& lib,
                                                               const std::string& prefix) {
  auto entries = lib.entries(prefix);
  if (!entries) return std::make_shared<const std::vector<proto::Entry>>();
  return entries;
}

}  // namespace

void force_fallback_resolver(bool on) {
  forced_fallback.store(on);
}

// ---- path validation ----

std::string_view relative(std::string_view path) {
  if (!core::valid_utf8(path)) throw Error("invalid path", ErrorKind::permission_denied);
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    bool c1 = c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) throw Error("invalid path", ErrorKind::permission_denied);
  }
  if (!path.empty() && path.front() == '/') {
    throw Error("path outside the share", ErrorKind::permission_denied);
  }
  bool hidden = false;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part == "..") throw Error("path outside the share", ErrorKind::permission_denied);
    if (!part.empty() && part != "." && part.front() == '.') hidden = true;
    i = j + 1;
  }
  if (hidden) throw not_found();
  return path;
}

std::string clean(std::string_view path) {
  relative(path);
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

// ---- entries and versions ----

proto::Version version(std::uint64_t size, std::optional<struct timespec> mtime) {
  std::uint64_t ns = 0;
  if (mtime && mtime->tv_sec >= 0) {
    ns = static_cast<std::uint64_t>(mtime->tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(mtime->tv_nsec);
  }
  return proto::Version{size, ns};
}

Error denied() {
  return Error("not a regular file", ErrorKind::permission_denied);
}

namespace {

std::optional<proto::Entry> entry_at(int dir, std::string_view path, std::string& name,
                                     Lookup lookup) {
  File f = open_beneath(dir, path, O_PATH, lookup);
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw core::from_errno(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw Error("special file refused", ErrorKind::permission_denied);
  }
  return make_entry(st, std::move(name));
}

// A regular file opened beneath `root`; none when a cached lookup is not enough.
std::optional<Opened> open_regular(int root, const std::string& c, Lookup lookup) {
  struct stat st {};
  {
    // Looked at before opening, so that a pipe or a device is never opened.
    File probe = open_beneath(root, c, O_PATH, lookup);
    if (!probe) return std::nullopt;
    if (::fstat(probe.get(), &st) != 0) throw core::from_errno(errno);
    if (!S_ISREG(st.st_mode)) throw denied();
  }
  // Non-blocking, so that a pipe swapped in since the check cannot hold the open.
  File f = open_beneath(root, c, O_RDONLY | O_NONBLOCK | O_NOCTTY, lookup);
  if (!f) return std::nullopt;
  if (::fstat(f.get(), &st) != 0) throw core::from_errno(errno);
  if (!S_ISREG(st.st_mode)) throw denied();
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  return Opened{std::move(f), version(static_cast<std::uint64_t>(st.st_size), st.st_mtim)};
}

}  // namespace

proto::Entry entry(int dir, std::string_view path, std::string name) {
  return *entry_at(dir, path, name, Lookup::may_wait);
}

proto::Entry folder(std::string name) {
  return proto::Entry{std::move(name), true, {}};
}

std::vector<proto::Entry> photo_tree(std::span<const proto::Entry> photos,
                                     std::string_view folder_path, bool recursive) {
  std::string prefix = folder_path.empty() ? std::string() : std::string(folder_path) + "/";
  std::set<std::string> folders;
  std::vector<proto::Entry> out;
  for (const auto& e : photos) {
    std::string_view name = e.name;
    if (!name.starts_with(prefix)) continue;
    auto rest = name.substr(prefix.size());
    bool hidden = rest.starts_with('.') || rest.find("/.") != std::string_view::npos;
    if (hidden) continue;
    auto slash = rest.find('/');
    if (recursive) {
      for (auto k = slash; k != std::string_view::npos; k = rest.find('/', k + 1)) {
        folders.emplace(rest.substr(0, k));
      }
      out.push_back(proto::Entry{std::string(rest), e.is_dir, e.version});
    } else if (slash != std::string_view::npos) {
      folders.emplace(rest.substr(0, slash));
    } else {
      out.push_back(proto::Entry{std::string(rest), e.is_dir, e.version});
    }
  }
  for (const auto& f : folders) out.push_back(fs::folder(f));
  return out;
}

// ---- roots ----

Identity identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw core::from_errno(errno);
  auto v = version(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  v.size, v.mtime_ns};
}

Root Root::open(const std::filesystem::path& share_path) {
  const auto& s = share_path.native();
  if (s.find('\0') != std::string::npos) throw Error("invalid path", ErrorKind::permission_denied);
  constexpr std::string_view photos = "photos:";
  if (s.size() >= photos.size() && s.starts_with(photos) && core::valid_utf8(s)) {
    auto lib = LIBRARY.get();
    if (!lib) throw Error("photo library unavailable", ErrorKind::not_found);
    return Root(PhotoRoot{s.substr(photos.size()), std::move(lib)});
  }
  int fd = ::open(s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw core::from_errno(errno);
  Root root{File(fd)};
  root.from_memory_ = answers_from_memory(fd);
  return root;
}

std::vector<proto::Entry> Root::list(std::string_view path) const {
  auto c = clean(path);
  if (const auto* ph = std::get_if<PhotoRoot>(&kind_)) {
    auto entries = photo_entries(*ph->library, ph->prefix);
    auto out = photo_tree(*entries, c, false);
    if (out.empty() && !c.empty()) throw not_found();
    sort_listing(out);
    return out;
  }
  int root = std::get<File>(kind_).get();
  File dir = open_beneath(root, c, O_RDONLY | O_DIRECTORY);
  std::vector<proto::Entry> out;
  FrameBudget budget;
  const auto buf = dir_buf();
  read_dir(dir.get(), buf, [&](const struct dirent64& e) {
    std::string_view name = e.d_name;
    if (!visible_name(name)) return true;
    if (auto en = child_entry(root, dir.get(), e.d_name, c, std::string(name))) {
      budget.add(*en);
      out.push_back(std::move(*en));
    }
    return true;
  });
  sort_listing(out);
  return out;
}

proto::Entry Root::stat(std::string_view path) const {
  auto c = clean(path);
  if (const auto* ph = std::get_if<PhotoRoot>(&kind_)) {
    auto entries = photo_entries(*ph->library, ph->prefix);
    for (const auto& e : *entries) {
      if (e.name == c) return proto::Entry{std::string(last_part(e.name)), e.is_dir, e.version};
    }
    auto inside = c + "/";
    bool is_folder =
        c.empty() || std::any_of(entries->begin(), entries->end(),
                                 [&](const proto::Entry& e) { return e.name.starts_with(inside); });
    if (is_folder) return folder(std::string(last_part(c)));
    throw not_found();
  }
  return entry(std::get<File>(kind_).get(), c, std::string(last_part(c)));
}

std::optional<proto::Entry> Root::stat_cached(std::string_view path) const {
  if (!from_memory_ || !kernel_resolver()) return std::nullopt;
  auto c = clean(path);
  std::string name(last_part(c));
  return entry_at(std::get<File>(kind_).get(), c, name, Lookup::cached);
}

Opened Root::open_file(std::string_view path) const {
  auto c = clean(path);
  if (const auto* ph = std::get_if<PhotoRoot>(&kind_)) {
    auto entries = photo_entries(*ph->library, ph->prefix);
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const proto::Entry& e) { return e.name == c; });
    if (it == entries->end()) throw not_found();
    auto local = ph->library->export_file(ph->prefix, c);
    File f(::open(local.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!f) throw core::from_errno(errno);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw core::from_errno(errno);
    if (static_cast<std::uint64_t>(st.st_size) != it->version.size) {
      throw Error("file changed on the owner's device");
    }
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {static_cast<time_t>(it->version.mtime_ns / 1'000'000'000u),
                                 static_cast<long>(it->version.mtime_ns % 1'000'000'000u)}};
    if (::futimens(f.get(), times) != 0) throw core::from_errno(errno);
    return Opened{std::move(f), it->version};
  }
  return *open_regular(std::get<File>(kind_).get(), c, Lookup::may_wait);
}

std::optional<Opened> Root::open_file_cached(std::string_view path) const {
  if (!from_memory_ || !kernel_resolver()) return std::nullopt;
  return open_regular(std::get<File>(kind_).get(), clean(path), Lookup::cached);
}

ForImport Root::open_for_import(std::string_view path) const {
  Opened opened = open_file(path);
  auto id = identity(opened.file.get());
  // A photo's version is the library's; the exported copy was given its time on opening.
  if (is_photos()) {
    id.size = opened.version.size;
    id.mtime_ns = opened.version.mtime_ns;
  }
  return ForImport{std::move(opened.file), id};
}

std::filesystem::path Root::local_path(const std::filesystem::path& base,
                                       std::string_view path) const {
  if (base.native().find('\0') != std::string::npos) {
    throw Error("invalid path", ErrorKind::permission_denied);
  }
  if (const auto* ph = std::get_if<PhotoRoot>(&kind_)) {
    return ph->library->export_file(ph->prefix, clean(path));
  }
  stat(path);
  auto c = clean(path);
  return c.empty() ? base : base / c;
}

Found Root::search(std::string_view folder_path, std::string_view query, std::size_t limit,
                   std::chrono::steady_clock::time_point deadline) const {
  auto base = clean(folder_path);
  Matcher matches(query);
  Found found;
  if (const auto* ph = std::get_if<PhotoRoot>(&kind_)) {
    auto entries = photo_entries(*ph->library, ph->prefix);
    std::size_t n = 0;
    for (auto& e : photo_tree(*entries, base, true)) {
      if (!matches(last_part(e.name))) continue;
      if (++n <= limit) found.entries.push_back(std::move(e));
    }
    sort_by_name(found.entries);
    found.complete = n <= limit;
    return found;
  }

  int root = std::get<File>(kind_).get();
  std::vector<std::string> pending{std::string()};
  const auto buf = dir_buf();
  bool full = false;
  while (!pending.empty() && !full) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    // Only tested between folders: one large folder is read to its end.
    if (std::chrono::steady_clock::now() > deadline) return found;
    auto dir_path = join(base, rel);
    File dir;
    try {
      dir = open_beneath(root, dir_path, O_RDONLY | O_DIRECTORY);
    } catch (const Error&) {
      continue;
    }
    try {
      read_dir(dir.get(), buf, [&](const struct dirent64& e) {
        std::string_view name = e.d_name;
        if (!visible_name(name)) return true;
        bool is_dir = e.d_type == DT_DIR;
        if (e.d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir =
              ::fstatat(dir.get(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(join(rel, name));
        if (!matches(name)) return true;
        if (found.entries.size() >= limit) {
          full = true;
          return false;
        }
        if (auto en = child_entry(root, dir.get(), e.d_name, dir_path, join(rel, name))) {
          found.entries.push_back(std::move(*en));
          if (found.entries.size() >= limit) {
            full = true;
            return false;
          }
        }
        return true;
      });
    } catch (const Error&) {
      // Entries the system fails to read are skipped with the rest of their folder.
    }
  }
  if (full) return found;
  sort_by_name(found.entries);
  found.complete = true;
  return found;
}

}  // namespace lumora::fs

// The download queue: what the page queues, cancels and opens, the destination rules, and
// the worker that brings one member's files here, as a multi-source fetch when the member
// offers one, else as a direct read resumed from the part file.
#include <fcntl.h>

// GCC 12 pairs Asio's coroutine frame allocator with the wrong delete in some frames and
// warns about its own mistake.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "blobs.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "family_client.hpp"
#include "i18n.hpp"

namespace lumora::family {

namespace fs = std::filesystem;
using core::Error;
using core::Task;

namespace {

constexpr std::string_view downloads_folder = "Lumora Zadud";
constexpr std::uint64_t read_limit = 4'194'304;
constexpr auto save_gap = std::chrono::milliseconds(100);

// One code point of `s` at `i`, and its length; an invalid byte stands for itself.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {(char32_t(b & 0x1F) << 6) | at(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {(char32_t(b & 0x0F) << 12) | (at(1) << 6) | at(2), 3};
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {(char32_t(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  }
  return {0xFFFD, 1};
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool reserved(char32_t c) {
  return c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|';
}

// Removes the white space at both ends of `s` (code points, not bytes).
std::string trim_spaces(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode(s, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [c, n] = decode(s, i);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string remote_of(const Item& item) {
  return fmt::format("{}/{}", item.zadud, item.path);
}

std::optional<Item> copy_item(Family& f, std::uint64_t id) {
  std::lock_guard lock(f.queue.mu);
  for (const auto& i : f.queue.value) {
    if (i.id == id) return i;
  }
  return std::nullopt;
}

bool take_cancelled(Family& f, std::uint64_t id) {
  std::lock_guard lock(f.cancelled_ids.mu);
  return f.cancelled_ids.value.erase(id) > 0;
}

bool is_cancelled(Family& f, std::uint64_t id) {
  std::lock_guard lock(f.cancelled_ids.mu);
  return f.cancelled_ids.value.contains(id);
}

// The folder of `node`'s files: its name made safe, with its short id added when an
// earlier member of the registry has a name that reads the same once made safe, so that
// two members never share a folder.
std::string member_folder(const registry::Registry& r, std::string_view node,
                          const std::string& name) {
  const auto safe = safe_name(name);
  std::set<std::string> seen;
  for (const auto& f : r.families) {
    for (const auto& m : f.members) {
      if (m.node == node) return safe;
      if (!seen.insert(m.node).second) continue;
      if (safe_name(m.name) == safe) return fmt::format("{} ({})", safe, node.substr(0, 10));
    }
  }
  return safe;
}

// Where the queue's files are headed, and for which file of which member: one look-up per
// queued file, so a folder of many files is queued in one pass.
struct Claims {
  std::map<fs::path, const Item*> by_dest;
  std::set<std::tuple<std::string, std::string, std::string>> open;  // waiting or running

  explicit Claims(const std::vector<Item>& items) {
    for (const auto& i : items) add(i);
  }
  void add(const Item& i) {
    by_dest.emplace(i.dest, &i);
    if (i.state == Step::waiting || i.state == Step::running) open.emplace(i.node, i.zadud, i.path);
  }
  bool duplicate(std::string_view node, std::string_view zadud, const std::string& path) const {
    return open.contains({std::string(node), std::string(zadud), path});
  }
  // `wanted`, or "name (2).ext", "name (3).ext"... when a file that this queue did not put
  // there already holds the name, or another file of the queue is headed for it.
  fs::path free_destination(const Item& item, const fs::path& wanted) const {
    auto taken = [&](const fs::path& p) {
      if (auto it = by_dest.find(p); it != by_dest.end()) {
        const auto& i = *it->second;
        return !(i.node == item.node && i.zadud == item.zadud && i.path == item.path);
      }
      std::error_code ec;
      return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    };
    if (!taken(wanted)) return wanted;
    const auto stem = wanted.stem().native();
    const auto ext = wanted.extension().native();
    for (int n = 2;; ++n) {
      auto candidate = wanted.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
      if (!taken(candidate)) return candidate;
    }
  }
};

// The part file of a direct read: appended to, never past the bytes one request asked for.
class PartFile : public guest::Sink {
 public:
  explicit PartFile(const fs::path& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) throw core::from_errno(errno, fmt::format("cannot open {}", path.string()));
  }
  // The next request may bring at most `n` bytes.
  void expect(std::uint64_t n) {
    allowed_ = n;
    written_ = 0;
  }
  Task<void> write(std::span<const std::uint8_t> data) override {
    // A member that sends more than it was asked for never makes the file longer.
    if (written_ + data.size() > allowed_) {
      throw Error("unexpected response", core::ErrorKind::invalid_data);
    }
    while (!data.empty()) {
      auto n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw core::from_errno(errno, "cannot write the part file");
      }
      data = data.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    co_return;
  }
  Task<void> flush() override { co_return; }
  std::uint64_t length() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw core::from_errno(errno, "cannot read the part file");
    return static_cast<std::uint64_t>(st.st_size);
  }
  core::Fd& fd() { return fd_; }

 private:
  core::Fd fd_;
  std::uint64_t allowed_ = 0;
  std::uint64_t written_ = 0;
};

// The member leaves `busy` however the worker ends.
struct BusyGuard {
  Family& f;
  std::string node;
  ~BusyGuard() {
    std::lock_guard lock(f.busy.mu);
    f.busy.value.erase(node);
  }
};

// Reads the file in requests of at most 4 MiB into its part file, from the part file's
// length on, then gives the part file the file's name.
// `answered` is set once the member has sent any of the file's bytes.
Task<std::string> direct_read(std::shared_ptr<Family> f, std::uint64_t id,
                              std::shared_ptr<guest::Guest> conn, std::string remote,
                              proto::Version version, fs::path dest, bool* answered) {
  const auto part = part_path(dest);
  const auto parent = dest.parent_path();
  if (parent.empty()) throw Error("destination");
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw core::from_error_code(ec, fmt::format("cannot create {}", parent.string()));
  }
  std::uint64_t offset = 0;
  {
    std::error_code ec;
    auto length = fs::file_size(part, ec);
    if (!ec && length > version.size) {
      fs::remove(part, ec);
      if (ec) throw core::from_error_code(ec, "cannot delete the part file");
    } else if (!ec) {
      offset = length;
    }
  }
  auto out = std::make_shared<PartFile>(part);
  while (offset < version.size) {
    if (is_cancelled(*f, id)) throw Error(std::string(i18n::t().cancelled));
    const auto n = std::min(version.size - offset, read_limit);
    out->expect(n);
    const auto base = offset;
    // Named: GCC 12 mishandles a converted temporary inside a co_await.
    guest::Progress progress = [f, id, base, answered](std::uint64_t got) {
      if (answered) *answered = true;
      std::lock_guard lock(f->queue.mu);
      for (auto& i : f->queue.value) {
        if (i.id == id) i.done = base + got;
      }
    };
    std::optional<std::uint64_t> max = n;
    const auto len = co_await conn->read(remote, offset, max, version, *out, std::move(progress));
    // An answer of nothing would never end the loop, one of more than was asked for would
    // write past the file's end.
    if (len == 0 || len > n) throw Error("unexpected response", core::ErrorKind::invalid_data);
    offset += len;
  }
  if (auto length = out->length(); length != version.size) {
    throw Error(fmt::format("transfer incomplete ({}/{} bytes)", length, version.size));
  }
  auto finish = [done = out, part, dest, mtime = version.mtime_ns] {
    // The file carries its version's time, by which a restart knows it as finished.
    if (mtime != 0) core::set_mtime(done->fd().get(), mtime);
    if (::fsync(done->fd().get()) != 0) throw core::from_errno(errno, "cannot write the part file");
    done->fd().reset();
    std::error_code ec;
    fs::rename(part, dest, ec);
    if (ec)
      throw core::from_error_code(ec, fmt::format("cannot move the file to {}", dest.string()));
  };
  co_await core::blocking(std::move(finish));
  co_return core::utf8_lossy(dest.filename().native());
}

// What a member's worker shares with the items it has in flight.
struct Window {
  explicit Window(asio::any_io_executor ex) : ended(std::move(ex)) {}
  std::mutex mu;
  std::size_t running = 0;
  std::size_t large = 0;
  bool lost = false;   // an item found the connection lost: no new item starts
  core::Notify ended;  // an item ended
};

// An item's place in the window, given back however its task ends (a task that never ran
// included), so that the worker never waits for an item that is gone.
struct Slot {
  std::shared_ptr<Window> window;
  bool large = false;
  bool more = true;
  ~Slot() {
    {
      std::lock_guard lock(window->mu);
      --window->running;
      if (large) --window->large;
      if (!more) window->lost = true;
    }
    window->ended.notify_one();
  }
};

// One item of a member's worker; whatever escaped fails this item, never the worker; an
// item that had ended keeps its state, and a failed one stays out of the waiting items.
Task<void> one_item(std::shared_ptr<Family> f, std::uint64_t id, registry::Member member,
                    std::shared_ptr<guest::Guest> conn, Notifier notify,
                    std::unique_ptr<Slot> slot) {
  bool more = false;
  std::optional<std::string> escaped;
  try {
    more = co_await f->work(id, member, conn, notify);
  } catch (const std::exception& e) {
    escaped = core::chain(e);
  }
  if (escaped) {
    auto left = copy_item(*f, id);
    if (left && (left->state == Step::running || left->state == Step::waiting)) {
      f->change_soon(id, change::Failed{*escaped});
    }
    more = !conn->is_closed();
  }
  slot->more = more;
}

}  // namespace

std::string safe_name(std::string_view name) {
  std::string mapped;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, n] = decode(name, i);
    if (is_control(c) || reserved(c)) {
      mapped += '_';
    } else {
      mapped.append(name.substr(i, n));
    }
    i += n;
  }
  auto out = trim_spaces(mapped);
  auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return "_";
  out = out.substr(first, out.find_last_not_of('.') - first + 1);
  return out.empty() ? "_" : out;
}

std::optional<fs::path> safe_rel(std::string_view path) {
  fs::path out;
  std::size_t start = 0;
  for (;;) {
    auto end = path.find('/', start);
    auto part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    for (std::size_t i = 0; i < part.size();) {
      auto [c, n] = decode(part, i);
      if (c == ':' || c == '\\' || is_control(c)) return std::nullopt;
      i += n;
    }
    out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void Family::change_soon(std::uint64_t id, const Change& c) {
  {
    std::lock_guard lock(queue.mu);
    apply_change(queue.value, id, c);
  }
  save_queue_soon();
}

void Family::save_queue_soon() {
  queue_dirty = true;
  if (queue_saving.exchange(true)) return;
  // A short gap first, so that the changes of a folder of small files join one save.
  auto gap = std::make_shared<asio::steady_timer>(core::blocking_pool(), save_gap);
  // The save holds no reference: the Family's destructor writes what is still pending.
  gap->async_wait([gap, weak = weak_from_this()](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_dirty = false;
    std::vector<Item> items;
    std::unique_lock<std::recursive_mutex> writer;
    {
      std::lock_guard lock(self->queue.mu);
      items = self->queue.value;
      writer = lock_queue_file();
    }
    save_queue(self->dir, items);
    writer.unlock();
    self->queue_saving = false;
    // A change made after the copy was taken found the save still running: it is ours.
    if (self->queue_dirty) self->save_queue_soon();
  });
}

std::optional<std::uint64_t> Family::waiting(std::string_view node) {
  std::lock_guard lock(queue.mu);
  for (const auto& i : queue.value) {
    if (i.state == Step::waiting && i.node == node) return i.id;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Family::claim(std::string_view node, bool large_room, bool& large) {
  large = false;
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lock(queue.mu);
    for (const auto& i : queue.value) {
      if (i.state != Step::waiting || i.node != node) continue;
      // Queue order holds: a large file waits for room rather than being passed over.
      large = i.size >= multi_source_from;
      if (large && !large_room) return std::nullopt;
      id = i.id;
      break;
    }
    if (id) apply_change(queue.value, *id, change::Running{});
  }
  if (id) save_queue_soon();
  return id;
}

std::uint64_t Family::enqueue(const fs::path& root, std::string_view node, std::string_view zadud,
                              std::string_view path) {
  registry::Registry r;
  try {
    r = registry::Home::open(dir).load();
  } catch (const std::exception& e) {
    throw Error(core::chain(e));
  }
  auto member = r.member(node);
  if (!member) throw Error(std::string(i18n::t().no_file_list));

  std::lock_guard caches_lock(caches.mu);
  auto cached = caches.value.find(CacheKey{std::string(node), std::string(zadud)});
  if (cached == caches.value.end()) throw Error(std::string(i18n::t().no_file_list));
  const auto prefix = std::string(path) + "/";
  const auto folder = root / member_folder(r, node, member->name) / safe_name(cached->second.name);

  std::uint64_t count = 0;
  {
    std::lock_guard queue_lock(queue.mu);
    auto& items = queue.value;
    // The claims point into `items`, which must not move while they are used.
    items.reserve(items.size() + cached->second.index.entries.size());
    Claims claims(items);
    for (const auto& e : cached->second.index.entries) {
      if (e.is_dir) continue;
      if (!path.empty() && e.name != path && !e.name.starts_with(prefix)) continue;
      auto rel = safe_rel(e.name);
      if (!rel) continue;
      if (claims.duplicate(node, zadud, e.name)) continue;
      Item item;
      item.id = next_id.fetch_add(1);
      item.node = std::string(node);
      item.member = member->name;
      item.zadud = std::string(zadud);
      item.path = e.name;
      item.size = e.version.size;
      item.mtime_ns = e.version.mtime_ns;
      item.dest = claims.free_destination(item, folder / *rel);
      items.push_back(std::move(item));
      claims.add(items.back());
      ++count;
    }
    if (count > 0) save_queue_soon();
  }
  if (count == 0 && !path.empty() && !safe_rel(path)) {
    throw Error(std::string(i18n::t().bad_file_name));
  }
  wake.notify_one();
  return count;
}

void Family::cancel(std::uint64_t id) {
  std::lock_guard lock(queue.mu);
  auto& items = queue.value;
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  if (it != items.end() && it->state == Step::running) {
    std::lock_guard cancelled(cancelled_ids.mu);
    cancelled_ids.value.insert(id);
    return;
  }
  if (it != items.end() && it->state == Step::waiting) {
    std::error_code ec;
    fs::remove(part_path(it->dest), ec);
  }
  std::erase_if(items, [&](const Item& i) { return i.id == id; });
  save_queue_soon();
}

std::optional<fs::path> Family::finished(std::uint64_t id) {
  std::lock_guard lock(queue.mu);
  for (const auto& i : queue.value) {
    if (i.id == id && i.state == Step::done) return i.dest;
  }
  return std::nullopt;
}

Task<void> Family::visit_member(registry::Member member, std::shared_ptr<guest::Guest> conn,
                                Notifier notify) {
  auto self = shared_from_this();
  BusyGuard busy_guard{*this, member.node};
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Window>(ex);
  const auto most = std::max<std::size_t>(window, 1);
  const auto most_large = std::max<std::size_t>(large_window, 1);
  for (;;) {
    bool room = false, large_room = false, idle = false;
    {
      std::lock_guard lock(w->mu);
      if (w->lost) break;
      room = w->running < most;
      large_room = w->large < most_large;
      idle = w->running == 0;
    }
    if (room) {
      bool large = false;
      if (auto id = claim(member.node, large_room, large)) {
        {
          std::lock_guard lock(w->mu);
          ++w->running;
          if (large) ++w->large;
        }
        // In place: a moved-from Slot would give its place back too.
        std::unique_ptr<Slot> slot(new Slot{w, large});
        core::spawn(ex, one_item(self, *id, member, conn, notify, std::move(slot)), "family",
                    "download");
        continue;
      }
      // Nothing waits and nothing is in flight: the worker's work is done. Otherwise an
      // item's end may make room, and files queued meanwhile are taken up then.
      if (idle) break;
    }
    co_await w->ended.notified();
  }
  // The member stays busy until every item in flight has ended.
  for (;;) {
    {
      std::lock_guard lock(w->mu);
      if (w->running == 0) break;
    }
    co_await w->ended.notified();
  }
}

Task<bool> Family::work(std::uint64_t id, const registry::Member& member,
                        std::shared_ptr<guest::Guest> conn, const Notifier& notify) {
  change_soon(id, change::Running{});
  std::string name;
  std::exception_ptr failed;
  try {
    name = co_await download(id, conn);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) {
    change_soon(id, change::Done{});
    if (notify) notify(i18n::t().file_received(name, member.name));
    co_return true;
  }
  if (take_cancelled(*this, id)) {
    drop_item(id);
    co_return true;
  }
  if (!conn->is_closed()) {
    change_soon(id, change::Failed{core::chain(failed)});
    co_return true;
  }
  change_soon(id, change::Waiting{});
  {
    std::lock_guard lock(conns.mu);
    if (auto it = conns.value.find(member.node); it != conns.value.end() && it->second == conn) {
      conns.value.erase(it);
    }
  }
  co_return false;
}

Task<std::string> Family::download(std::uint64_t id, std::shared_ptr<guest::Guest> conn) {
  auto self = shared_from_this();
  auto item = copy_item(*this, id);
  if (!item) throw Error("download removed");
  const auto remote = remote_of(*item);
  // A file that takes the direct road is asked for at once with the version we hold: the
  // member serves it only while it is still a file of that version, so its answer tells
  // what a Stat would, one round trip sooner. A refusal comes before any byte; the Stat
  // then tells what changed.
  if (!(blob_store.get() && item->size >= multi_source_from) && item->size > 0) {
    bool answered = false;
    try {
      co_return co_await direct_read(self, id, conn, remote, item->version(), item->dest,
                                     &answered);
    } catch (...) {
      if (answered || conn->is_closed() || is_cancelled(*this, id)) throw;
    }
  }
  const auto entry = co_await conn->stat(remote);
  if (entry.is_dir) throw Error("not a file");
  const auto part = part_path(item->dest);
  if (entry.version != item->version()) {
    std::error_code ec;
    fs::remove(part, ec);
    change_soon(id, change::Version{entry.version});
    item->size = entry.version.size;
    item->mtime_ns = entry.version.mtime_ns;
  }
  const auto version = entry.version;

  // A small file is read directly: its blob would cost the member an import and us a
  // connection, a fetch and an export, many times its direct read, and would push the
  // copies of large files, the ones worth fetching from several members, out of the
  // 500 entries of the blob list.
  if (blob_store.get() && version.size >= multi_source_from) {
    std::optional<proto::Response::Blob> blob;
    try {
      std::optional<std::string> own;
      blob = co_await conn->blob(std::move(own), remote, version);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("{} : lecture directe ({})\n", remote, core::chain(e)).c_str(),
                 stderr);
    }
    if (blob) {
      blobs::BlobInfo info{blob->groups, blob->hash, blob->size};
      co_return co_await fetch(conn->endpoint(), id, remote, version, *item, std::move(info), true);
    }
  }

  co_return co_await direct_read(self, id, conn, remote, version, item->dest, nullptr);
}

std::uint64_t family_download(Family& family, const std::optional<fs::path>& downloads,
                              std::string_view node, std::string_view zadud,
                              std::string_view path) {
  if (!downloads) throw Error("unknown path");
  auto count = family.enqueue(*downloads / downloads_folder, node, zadud, path);
  // Answered only once on disk: a program ended right after the click keeps the download.
  if (count > 0) family.save_queue_now();
  return count;
}

void family_cancel(Family& family, std::uint64_t id) {
  family.cancel(id);
}

void family_open(Family& family, std::uint64_t id,
                 const std::function<void(const fs::path&)>& open) {
  auto dest = family.finished(id);
  if (!dest) throw Error(std::string(i18n::t().no_file_list));
  open(*dest);
}

}  // namespace lumora::family

/*
 * Keeps the download queue, the cached share listings, the stored credentials and the connections
 * to other members, and moves the first three between memory and the data folder. Family::create
 * loads the queue and the listings; update and drop_item then change the queue and save it under
 * the queue's lock. Files that cannot be read count as empty, so they do not stop a start, and an
 * unreadable queue is also set aside. Connections are shared per node and replaced once closed.
 * The mutexes guarding connections are released before any wait on the network.
 */
#include "family_client.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "family.hpp"

namespace lumora::family {

namespace fs = std::filesystem;
namespace json = core::json;
using core::Error;
using core::Task;

namespace {

constexpr std::string_view queue_file = "family-queue.json";
// Each temporary file lies in the folder of its target, because a rename replaces a file in one
// step only within one file system.
constexpr std::string_view queue_temp = "family-queue.tmp";
constexpr std::string_view stored_file = "family";
constexpr std::string_view stored_temp = "family.tmp";
constexpr std::string_view cache_folder = "family-cache";
// Read and write for the owner alone; the credentials include a key.
constexpr mode_t private_mode = 0600;
// The largest files read. A queue of a hundred thousand files fits; an index may hold
// 128 MiB of entries, which take more room as JSON; the credentials are a few lines.
constexpr std::uint64_t max_queue_size = std::uint64_t{128} << 20;
constexpr std::uint64_t max_cache_size = std::uint64_t{512} << 20;
constexpr std::uint64_t max_stored_size = std::uint64_t{1} << 20;
// Covers the dialling and the first answer together, not ten seconds for each.
constexpr auto connect_limit = std::chrono::seconds(10);

// File names are plain bytes here while JSON text has to be UTF-8. Failing is better than altering
// the path, which would then name another file.
std::string path_text(const fs::path& p) {
  if (!core::valid_utf8(p.native())) {
    throw Error("path contains invalid UTF-8 characters", core::ErrorKind::invalid_data);
  }
  return p.native();
}

// A missing, unreadable or unparsable file reads as nothing, without a message. Only a
// regular file of at most `limit` bytes is read, and opening it never waits.
std::optional<json::Value> read_json(const fs::path& path, std::uint64_t limit) {
  try {
    auto text = core::read_file(path, limit);
    if (!text) return std::nullopt;
    return json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Keeps the queue file aside before a save replaces what could not be read of it.
void keep_queue_aside(const fs::path& path) {
  try {
    auto kept = core::keep_aside(path);
    std::fprintf(stderr, "file de téléchargement : %s conservé sous %s\n", path.filename().c_str(),
                 kept.filename().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file de téléchargement : %s\n", core::chain(e).c_str());
  }
}

std::vector<Item> load_queue(const fs::path& dir) {
  const auto path = dir / queue_file;
  std::optional<json::Value> v;
  try {
    auto text = core::read_file(path, max_queue_size);
    if (!text) return {};
    v = json::parse(*text);
    // Thrown inside the try so that valid JSON of the wrong shape, such as an object, is treated
    // like unparsable text: reported, kept aside, and read as an empty queue.
    if (!v->is_array()) {
      throw Error("expected an array of downloads", core::ErrorKind::invalid_data);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file de téléchargement : %s illisible, file vide : %s\n",
                 path.filename().c_str(), core::chain(e).c_str());
    keep_queue_aside(path);
    return {};
  }
  std::vector<Item> items;
  bool skipped = false;
  std::size_t n = 0;
  for (const auto& e : *v) {
    // Counts bad entries too and starts at 1, so the message gives the entry's position in the
    // file.
    ++n;
    try {
      items.push_back(Item::from_json(e));
    } catch (const std::exception& err) {
      // One bad entry must not cost the others their place in the queue.
      std::fprintf(stderr, "file de téléchargement : %s illisible, ignoré : entry %zu: %s\n",
                   path.filename().c_str(), n, core::chain(err).c_str());
      skipped = true;
    }
  }
  // Done once after the loop, however many entries were bad; the good ones are returned all the
  // same.
  if (skipped) keep_queue_aside(path);
  // The program stopped during these transfers: they are taken up again, but for those
  // that had finished before the queue was saved again.
  for (auto& i : items) {
    if (i.state != Step::running && i.state != Step::waiting) continue;
    if (landed(i)) {
      i.state = Step::done;
      // The saved count can lag behind the disk: an item stored as running with 0 of 700 bytes,
      // whose file is found whole, becomes done with 700 of 700.
      i.done = i.size;
      i.error.clear();
    } else {
      // Nothing runs yet at load, so a running item goes back to waiting; its byte count and error
      // text stay as stored.
      i.state = Step::waiting;
    }
  }
  return items;
}

std::map<CacheKey, Cached> load_caches(const fs::path& dir) {
  std::map<CacheKey, Cached> out;
  std::error_code ec;
  // A missing cache folder sets ec, so the loop does not start and the result is empty.
  for (fs::directory_iterator nodes(dir / cache_folder, ec), end; !ec && nodes != end;
       nodes.increment(ec)) {
    const auto node = nodes->path().filename().native();
    if (!valid_node(node) || !nodes->is_directory(ec)) continue;
    // An error code of its own: trouble in one node's folder ends the walk of that folder, not of
    // the others.
    std::error_code fec;
    for (fs::directory_iterator files(nodes->path(), fec); !fec && files != end;
         files.increment(fec)) {
      const auto& p = files->path();
      // Also passes over the .tmp files that write_json puts beside a listing.
      if (p.extension() != ".json") continue;
      const auto zadud = p.stem().native();
      if (!valid_share_id(zadud)) continue;
      auto v = read_json(p, max_cache_size);
      if (!v) continue;
      try {
        out.insert_or_assign(CacheKey{node, zadud}, Cached::from_json(*v));
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

// Runs `op` within `limit`; its own failure ends the wait at once and is rethrown.
template <class T>
Task<T> within(std::chrono::steady_clock::duration limit, Task<T> op, std::string message) {
  // Turns a failure into a value, so that with_timeout sees the operation end instead of throw.
  // The pair holds either a result or an exception. The operation is a parameter, not a capture,
  // so it lives in the coroutine's own frame.
  auto caught = [](Task<T> op) -> Task<std::pair<std::optional<T>, std::exception_ptr>> {
    try {
      co_return std::pair{std::optional<T>(co_await std::move(op)), std::exception_ptr()};
    } catch (...) {
      co_return std::pair{std::optional<T>(), std::current_exception()};
    }
  };
  auto r = co_await core::with_timeout(limit, caught(std::move(op)), std::move(message));
  // Has to come before the dereference: after a failure r.first is empty.
  if (r.second) std::rethrow_exception(r.second);
  co_return std::move(*r.first);
}

}  // namespace

std::string_view to_text(Step s) {
  switch (s) {
    case Step::waiting:
      return "waiting";
    case Step::running:
      return "running";
    case Step::done:
      return "done";
    case Step::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, the compiler
  // can warn when a new step lacks its case.
  return "failed";
}

Step step_from_text(std::string_view text) {
  // Comparing with to_text keeps both directions in agreement. A new step must be added to this
  // list too, or items saved with it are refused on loading.
  for (auto s : {Step::waiting, Step::running, Step::done, Step::failed}) {
    if (text == to_text(s)) return s;
  }
  throw Error(
      fmt::format("invalid value for `state`: unknown step \"{}\"", core::escape_control(text)),
      core::ErrorKind::invalid_data);
}

Item Item::from_json(const json::Value& v) {
  json::Fields f(v, "struct Item");
  Item i;
  i.id = f.u64("id");
  i.node = f.text("node");
  i.member = f.text("member");
  i.zadud = f.text("zadud");
  i.path = f.text("path");
  i.size = f.u64("size");
  i.mtime_ns = f.u64("mtime_ns");
  i.dest = f.text("dest");
  i.state = step_from_text(f.text("state"));
  // These three may be absent: the item then starts with no progress, no error and unchanged. The
  // keys above are required, and an entry lacking one is skipped by load_queue.
  i.done = f.opt_u64("done").value_or(0);
  i.error = f.opt_text("error").value_or("");
  i.changed = f.opt_bool("changed").value_or(false);
  return i;
}

json::Ordered Item::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["node"] = node;
  o["member"] = member;
  o["zadud"] = zadud;
  o["path"] = path;
  o["size"] = size;
  o["mtime_ns"] = mtime_ns;
  o["dest"] = path_text(dest);
  o["state"] = to_text(state);
  o["done"] = done;
  o["error"] = error;
  o["changed"] = changed;
  return o;
}

Cached Cached::from_json(const json::Value& v) {
  json::Fields f(v, "struct Cached");
  Cached c;
  c.name = f.text("name");
  c.at = f.u64("at");
  c.index = Index::from_json(f.object("index"));
  return c;
}

json::Ordered Cached::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["at"] = at;
  o["index"] = index.to_json();
  return o;
}

PendingInvite PendingInvite::from_json(const json::Value& v) {
  json::Fields f(v, "struct PendingInvite");
  PendingInvite p;
  p.name = f.text("name");
  p.expires = f.u64("expires");
  p.email = f.opt_text("email");
  p.mailed = f.opt_u64("mailed");
  return p;
}

json::Ordered PendingInvite::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["expires"] = expires;
  // None is written as null, which opt_text reads back as none.
  o["email"] = email ? json::Ordered(*email) : json::Ordered(nullptr);
  o["mailed"] = mailed ? json::Ordered(*mailed) : json::Ordered(nullptr);
  return o;
}

Stored Stored::from_json(const json::Value& v) {
  json::Fields f(v, "struct Stored");
  Stored s;
  s.key = f.text("key");
  s.code = f.opt_text("code").value_or("");
  if (const auto* a = f.opt_array("invites")) {
    // An invite that fails to parse fails the whole record.
    for (const auto& e : *a) s.invites.push_back(PendingInvite::from_json(e));
  }
  return s;
}

json::Ordered Stored::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["key"] = key;
  o["code"] = code;
  auto a = json::Ordered::array();
  for (const auto& i : invites) a.push_back(i.to_json());
  o["invites"] = std::move(a);
  return o;
}

// Exactly 64 lowercase hex digits. Such a text holds no dot or separator, so it can serve as a
// folder name, and refusing capitals leaves each node a single spelling.
bool valid_node(std::string_view node) {
  return node.size() == 64 && std::all_of(node.begin(), node.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool valid_share_id(std::string_view id) {
  // The host's own check: only the canonical text of a share id, which names no other file.
  return is_zadud_id(id);
}

namespace {
std::mutex stored_mu;
// Guarded by stored_mu and shared by the whole process, not kept per Family.
std::uint64_t removals = 0;
}  // namespace

std::unique_lock<std::mutex> lock_stored() {
  return std::unique_lock(stored_mu);
}

// The caller passes its lock as proof of holding it. The reference may be used only while that
// lock is held, though it stays valid longer.
std::uint64_t& stored_removals(const std::unique_lock<std::mutex>& held) {
  // Refuses a lock on another mutex as well as one already released or moved from.
  if (held.mutex() != &stored_mu || !held.owns_lock()) {
    throw std::logic_error("credentials counted without their lock");
  }
  return removals;
}

// chats is built from the member dir, since the parameter d has been moved from. Members are
// initialised in declaration order, so dir must stay declared before chats.
Family::Family(asio::any_io_executor ex, fs::path d, Service s)
    : dir(std::move(d)),
      service(std::move(s)),
      chats(chat::Chats::create(dir / "messages.json")),
      wake(ex) {}

Family::~Family() {
  // No lock is needed on the list: when the destructor runs, no shared owner is left.
  if (queue_dirty) save_queue(dir, queue.value);
}

std::shared_ptr<Family> Family::create(asio::any_io_executor ex, fs::path dir, Service service) {
  // Owned by a shared_ptr from the start, as push_chat calls shared_from_this. The loads below
  // take no locks because nobody else has the object yet.
  std::shared_ptr<Family> f(new Family(ex, std::move(dir), std::move(service)));
  f->queue.value = load_queue(f->dir);
  std::uint64_t top = 0;
  for (const auto& i : f->queue.value) top = std::max(top, i.id);
  // Items are found by id, so a new one must not repeat a loaded one: ids 3, 7 and 5 give 8, and
  // an empty queue gives 1.
  f->next_id = top + 1;
  f->caches.value = load_caches(f->dir);
  return f;
}

void apply_change(std::vector<Item>& items, std::uint64_t id, const Change& c) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  // An unknown id is ignored; the item may have been dropped while its transfer was still
  // reporting.
  if (it == items.end()) return;
  std::visit(
      [&](const auto& ch) {
        using C = std::decay_t<decltype(ch)>;
        if constexpr (std::is_same_v<C, change::Running>) {
          it->state = Step::running;
          it->error.clear();
        } else if constexpr (std::is_same_v<C, change::Done>) {
          it->state = Step::done;
        } else if constexpr (std::is_same_v<C, change::Failed>) {
          it->state = Step::failed;
          it->error = ch.error;
        } else if constexpr (std::is_same_v<C, change::Waiting>) {
          // Keeps the error text already there, while WaitingError replaces it and Running clears
          // it.
          it->state = Step::waiting;
        } else if constexpr (std::is_same_v<C, change::WaitingError>) {
          it->state = Step::waiting;
          it->error = ch.error;
        } else if constexpr (std::is_same_v<C, change::Version>) {
          // Size and time move together, since landed() compares the finished file with both. None
          // of the changes here resets the changed mark.
          it->size = ch.version.size;
          it->mtime_ns = ch.version.mtime_ns;
          it->changed = true;
        }
      },
      c);
}

// Tells whether the finished file is already in place: no part file left, and a regular file with
// exactly the expected size and time.
bool landed(const Item& item) {
  // A time of 0 is a file system that gives none: nothing tells such a file apart.
  if (item.mtime_ns == 0 || item.dest.empty()) return false;
  struct stat st {};
  // Any outcome but "no such file" counts as not landed, a refused access included. lstat does not
  // follow links, so a symbolic link at the destination is not taken for the file either.
  if (::lstat(part_path(item.dest).c_str(), &st) == 0 || errno != ENOENT) return false;
  if (::lstat(item.dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
  const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return static_cast<std::uint64_t>(st.st_size) == item.size && mtime == item.mtime_ns;
}

void Family::save_queue_now() {
  std::lock_guard lock(queue.mu);
  save_queue(dir, queue.value);
}

// Saving while the list is locked makes changes reach the file in the order they were made;
// otherwise an older list could overwrite a newer one.
void Family::update(std::uint64_t id, const Change& c) {
  std::lock_guard lock(queue.mu);
  apply_change(queue.value, id, c);
  save_queue(dir, queue.value);
}

void Family::refresh() {
  forced = true;
  {
    std::lock_guard lock(synced.mu);
    synced.value.clear();
  }
  // Woken last, so that a waiter running at once finds both marks already set.
  wake.notify_one();
}

void Family::reconnect() {
  // Declared outside the locked block so that the connections are released after the mutex. A task
  // still holding one keeps it alive, while the next connect() finds none and dials again.
  decltype(conns.value) dropped;
  {
    std::lock_guard lock(conns.mu);
    dropped.swap(conns.value);
  }
  refresh();
}

Task<std::shared_ptr<guest::Guest>> Family::connect(std::shared_ptr<p2p::Endpoint> endpoint,
                                                    registry::Member member) {
  {
    std::lock_guard lock(conns.mu);
    auto it = conns.value.find(member.node);
    // The lock covers only the lookup and ends before the first co_await. Closed connections are
    // passed over and dialled anew.
    if (it != conns.value.end() && !it->second->is_closed()) co_return it->second;
  }
  auto attempt = [](std::shared_ptr<p2p::Endpoint> ep,
                    registry::Member m) -> Task<std::shared_ptr<guest::Guest>> {
    auto g = co_await guest::Guest::family_node(std::move(ep), m.node, m.relays);
    // The listing itself is not used: the connection counts only once the member has answered a
    // request.
    co_await g->shares();
    co_return g;
  };
  auto g = co_await within(connect_limit, attempt(std::move(endpoint), member), "timeout");
  std::shared_ptr<guest::Guest> older;
  {
    std::lock_guard lock(conns.mu);
    auto& slot = conns.value[member.node];
    // Two tasks may dial the same node at once; the later one takes the slot. The connection it
    // displaces is released after the lock, and a caller that already holds it can go on using it.
    older = std::exchange(slot, g);
  }
  co_return g;
}

void Family::drop_item(std::uint64_t id) {
  std::lock_guard lock(queue.mu);
  auto& items = queue.value;
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  if (it != items.end()) {
    std::error_code ec;
    // Comes before the erase, which destroys the item holding the path. Only the part file goes,
    // not a finished download, and its absence is no error.
    fs::remove(part_path(it->dest), ec);
  }
  std::erase_if(items, [&](const Item& i) { return i.id == id; });
  save_queue(dir, items);
}

// Recursive, so a caller holding it can still call save_queue, which locks it again on the same
// thread. update() takes queue.mu first and this one second; code needing both must keep that
// order or risk a deadlock.
std::unique_lock<std::recursive_mutex> lock_queue_file() {
  static std::recursive_mutex mu;
  return std::unique_lock(mu);
}

// Callers sharing the list hold queue.mu. A failure is only printed: the list stays in memory, and
// as each save writes all of it, the next success makes up for the loss.
void Family::save_queue(const fs::path& dir, const std::vector<Item>& items) {
  auto writer = lock_queue_file();
  try {
    auto list = json::Ordered::array();
    for (const auto& i : items) list.push_back(i.to_json());
    core::save_atomic(dir / queue_file, json::dump(list), private_mode, dir / queue_temp);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file de téléchargement : %s\n", core::chain(e).c_str());
  }
}

std::vector<Stored> Family::stored(const fs::path& dir) {
  auto v = read_json(dir / stored_file, max_stored_size);
  if (!v) return {};
  try {
    std::vector<Stored> list;
    if (v->is_array()) {
      for (const auto& e : *v) list.push_back(Stored::from_json(e));
    } else {
      // A file with a single object reads as a list of one; save_stored writes an array even for
      // one record.
      list.push_back(Stored::from_json(*v));
    }
    return list;
  } catch (const std::exception&) {
    return {};
  }
}

void Family::save_stored(const fs::path& dir, const std::vector<Stored>& list) {
  const auto target = dir / stored_file;
  // An empty list removes the file, so no key is left in it, and stored() reads a missing file as
  // an empty list again.
  if (list.empty()) {
    std::error_code ec;
    fs::remove(target, ec);
    return;
  }
  auto a = json::Ordered::array();
  for (const auto& s : list) a.push_back(s.to_json());
  core::save_atomic(target, json::dump(a), private_mode, dir / stored_temp);
}

std::optional<fs::path> Family::cache_path(const fs::path& dir, std::string_view node,
                                           std::string_view zadud) {
  // The same two checks as in load_caches, so names made here are accepted when the folder is read
  // back.
  if (!valid_node(node) || !valid_share_id(zadud)) return std::nullopt;
  return dir / cache_folder / std::string(node) / (std::string(zadud) + ".json");
}

// Appends to the whole name, so a.txt and a.jpg get separate part files: /d/a.txt gives
// /d/a.txt.lumora-part, and /d/ gives /d/.lumora-part. landed() and drop_item() rely on the same
// rule to find the file.
fs::path part_path(const fs::path& dest) {
  auto name = dest.filename();
  if (name.empty()) return dest.parent_path() / ".lumora-part";
  return dest.parent_path() / (name.native() + ".lumora-part");
}

void write_json(const fs::path& path, const json::Ordered& value) {
  auto temp = path;
  // x.json is written by way of x.tmp, so two targets in one folder must differ in more than their
  // extension. Unlike in save_queue, a failure reaches the caller.
  temp.replace_extension("tmp");
  core::save_atomic(path, json::dump(value), private_mode, temp);
}

}  // namespace lumora::family

/*
 * Keeps a list of blobs in step with the store's tags, which protect the data of each entry from
 * garbage collection, and answers from that list which member may receive what. A file enters by
 * import in prepare or by download in fetch; either path makes a tag, adds an entry and then runs
 * trim, which saves the list and drops stale entries with their tags. Incoming connections and
 * requests reach a single event task, which asks the registry and the list before it accepts them.
 * The mutex guards the entries and is released before any wait on the store, because the event
 * task runs on the store's executor and needs the same mutex.
 */
#include "blobs.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <unordered_map>
#include <variant>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace lumora::blobs {

namespace json = core::json;
using core::Error;
using core::Task;

namespace {

constexpr std::string_view target = "lumora_engine::blobs";

std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::get(target);
  return log;
}

// A fault of the user's own file: logged, and told on standard error, where the program
// shows what it cannot do with its data folder.
void report(const std::string& text) {
  logger()->warn("{}", text);
  std::fprintf(stderr, "liste des blobs : %s\n", text.c_str());
}

blobstore::Hash store_hash(const proto::Bytes32& h) {
  return blobstore::Hash{h};
}

// Size and modification time of `path`, following symbolic links; nullopt unless it is a
// regular file.
std::optional<proto::Version> regular_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fs::version(static_cast<std::uint64_t>(st.st_size), st.st_mtim);
}

json::Ordered version_json(const proto::Version& v) {
  json::Ordered j;
  proto::to_json(j, v);
  return j;
}

proto::Version version_from(const json::Value& v) {
  proto::Version out;
  proto::from_json(v, out);
  return out;
}

// "s1/docs/a.txt" gives "s1"; a path without a slash is returned whole.
std::string share_of(std::string_view path) {
  auto slash = path.find('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

}  // namespace

// --- entries -------------------------------------------------------------------------------

bool Item::fresh() const {
  // An entry without a file has its bytes in the store alone, so completeness is enough. Otherwise
  // the file is looked up on disk at each call, and one that is gone or no longer a regular file
  // counts as not fresh.
  if (!complete) return false;
  if (!file) return true;
  auto now = regular_version(*file);
  return now && *now == seen;
}

bool Item::visible_to(const registry::Registry& registry, std::string_view node) const {
  // A copy fetched from a member is visible when `node` belongs to a family whose code is among
  // the entry's groups, so a copy with no groups is visible to nobody. For this computer's own
  // files the groups play no part: the registry decides by the share that the path begins with.
  if (!owner.empty()) {
    return std::any_of(
        registry.families.begin(), registry.families.end(), [&](const registry::Family& f) {
          if (std::find(groups.begin(), groups.end(), f.code) == groups.end()) {
            return false;
          }
          return std::any_of(f.members.begin(), f.members.end(),
                             [&](const registry::Member& m) { return m.node == node; });
        });
  }
  auto id = share_of(path);
  return std::any_of(registry.shares.begin(), registry.shares.end(), [&](const registry::Zadud& z) {
    return z.id == id && registry.sees(node, z);
  });
}

json::Ordered Item::to_json() const {
  json::Ordered j;
  j["tag"] = tag;
  json::Ordered h = json::Ordered::array();
  // Written as an array of 32 numbers, the form from_json demands.
  for (auto b : hash) h.push_back(b);
  j["hash"] = std::move(h);
  j["size"] = size;
  if (file) {
    j["file"] = file->string();
  } else {
    j["file"] = nullptr;
  }
  j["seen"] = version_json(seen);
  j["owner"] = owner;
  j["path"] = path;
  j["version"] = version_json(version);
  j["groups"] = groups;
  j["complete"] = complete;
  j["used"] = used;
  // Known keys win: an unknown key is added only when its name is still free, so it can't
  // overwrite a value written above.
  for (auto e = extra.begin(); e != extra.end(); ++e) {
    if (!j.contains(e.key())) j[e.key()] = e.value();
  }
  return j;
}

Item Item::from_json(const json::Ordered& v) {
  json::OrderedFields f(v, "blob");
  Item it;
  it.tag = f.text("tag");
  const auto& h = f.array("hash");
  if (h.size() != it.hash.size()) {
    throw Error("invalid value for `hash`: expected 32 numbers", core::ErrorKind::invalid_data);
  }
  for (std::size_t i = 0; i < it.hash.size(); ++i) {
    auto n = json::as_u64(h[i], "hash");
    // Checked before the narrowing below, which would otherwise turn 256 into 0 and silently give
    // another hash.
    if (n > 255) {
      throw Error("invalid value for `hash`: expected a byte", core::ErrorKind::invalid_data);
    }
    it.hash[i] = static_cast<std::uint8_t>(n);
  }
  it.size = f.u64("size");
  if (auto file = f.opt_text("file")) it.file = std::filesystem::path(*file);
  it.seen = version_from(json::Value(f.object("seen")));
  it.owner = f.text("owner");
  it.path = f.text("path");
  it.version = version_from(json::Value(f.object("version")));
  for (const auto& g : f.array("groups")) it.groups.push_back(json::as_text(g, "groups"));
  it.complete = f.boolean("complete");
  it.used = f.u64("used");
  // Taken last, once the known keys have been read, so that what remains are the keys to carry
  // through to the next save.
  it.extra = f.rest();
  return it;
}

std::string to_text(const std::vector<Item>& items) {
  json::Ordered a = json::Ordered::array();
  for (const auto& it : items) a.push_back(it.to_json());
  return json::dump(a);
}

// The first entry that does not read throws and the whole list is lost to the caller, which is why
// open uses parse_lenient instead.
std::vector<Item> parse(std::string_view text) {
  auto v = json::parse_ordered(text);
  if (!v.is_array()) {
    throw Error("expected an array of blobs", core::ErrorKind::invalid_data);
  }
  std::vector<Item> out;
  out.reserve(v.size());
  for (const auto& it : v) out.push_back(Item::from_json(it));
  return out;
}

Parsed parse_lenient(std::string_view text) {
  auto v = json::parse_ordered(text);
  if (!v.is_array()) {
    throw Error("expected an array of blobs", core::ErrorKind::invalid_data);
  }
  Parsed out;
  out.items.reserve(v.size());
  std::size_t n = 0;
  for (const auto& it : v) {
    // Counted before the entry is read, so skipped entries keep their position: of three entries
    // with a bad second one, `items` holds the first and third and `skipped` says "entry 2".
    ++n;
    try {
      out.items.push_back(Item::from_json(it));
    } catch (const std::exception& e) {
      out.skipped.push_back(fmt::format("entry {}: {}", n, core::chain(e)));
      // Its data stays protected while nobody can say whether it is still wanted.
      if (it.is_object() && it.contains("tag") && it["tag"].is_string()) {
        out.kept_tags.push_back(it["tag"].get<std::string>());
      }
    }
  }
  return out;
}

std::string new_tag() {
  std::uint64_t n = 0;
  auto* p = reinterpret_cast<unsigned char*>(&n);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop goes on
  // behind the bytes already received until all eight are filled; an error other than EINTR
  // throws, so a partly random tag is never returned.
  while (got < sizeof n) {
    auto r = ::getrandom(p + got, sizeof n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw core::from_errno(errno, "no random numbers");
    }
    got += static_cast<std::size_t>(r);
  }
  // Padded with zeros to a fixed length: 255 gives "lumora-00000000000000ff".
  return fmt::format("{}{:016x}", tag_prefix, n);
}

p2p::Addr member_addr(std::string_view node, const std::vector<std::string>& relays) {
  p2p::Addr addr;
  try {
    addr.node = p2p::NodeId::parse(node);
  } catch (const Error& e) {
    throw core::context("invalid member identity", e);
  }
  // The set removes duplicate relays and puts them in a fixed order. One relay that does not parse
  // makes the whole address fail.
  std::set<p2p::RelayUrl> urls;
  for (const auto& r : relays) {
    try {
      urls.insert(p2p::parse_relay_url(r));
    } catch (const Error& e) {
      throw core::context("invalid relay URL", e);
    }
  }
  addr.relays.assign(urls.begin(), urls.end());
  return addr;
}

std::vector<p2p::Addr> shuffled(std::vector<p2p::Addr> addrs) {
  if (addrs.size() < 2) return addrs;
  // One generator per thread, seeded at its first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::shuffle(addrs.begin(), addrs.end(), gen);
  return addrs;
}

// --- the list ------------------------------------------------------------------------------

std::shared_ptr<Blobs> Blobs::open(const std::filesystem::path& data_dir,
                                   blobstore::StoreOptions options) {
  auto folder = data_dir / "blobs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw core::context("cannot create the blob folder",
                        Error(ec.message(), core::ErrorKind::other));
  }
  // Overrides whatever interval the caller's options carried.
  options.gc_interval = gc_interval;
  auto store = blobstore::Store::open(folder, options);
  Parsed list;
  bool unreadable = false;
  try {
    // No text means there is no list yet: the list stays empty and `unreadable` stays false, so
    // leftover tags are still cleaned up below.
    if (auto text = core::read_file(folder / "blobs.json", max_list_size)) {
      list = parse_lenient(*text);
    }
  } catch (const std::exception& e) {
    report(fmt::format("blobs.json illisible, liste vide : {}", core::chain(e)));
    unreadable = true;
  }
  for (const auto& why : list.skipped)
    report(fmt::format("blobs.json illisible, ignoré : {}", why));
  auto blobs = std::make_shared<Blobs>(store, data_dir, std::move(list.items));
  // Must be set before the first trim, since trim saves and would otherwise replace the faulty
  // file without keeping it.
  blobs->keep_aside_ = unreadable || !list.skipped.empty();
  // Tags of a run that stopped between tagging and recording would protect their data for
  // ever: nothing else would ever delete them. A list that could not be read owns tags
  // nobody knows of, so nothing is deleted then.
  if (unreadable) {
    blobs->trim(registry::now());
    return blobs;
  }
  try {
    // Blocks the calling thread until the store answers, so open must not run on a thread that the
    // store's executor depends on.
    auto tags = core::block_on(store->executor(), store->tags(std::string(tag_prefix)));
    // Tags of skipped entries count as owned too. With tags A, B and C in the store, A in a good
    // entry and B in a skipped one, only C is deleted.
    std::set<std::string> owned(list.kept_tags.begin(), list.kept_tags.end());
    for (const auto& it : blobs->items()) owned.insert(it.tag);
    std::vector<std::string> orphans;
    for (const auto& t : tags) {
      if (!owned.contains(t.name)) orphans.push_back(t.name);
    }
    blobs->delete_tags(orphans);
  } catch (const std::exception& e) {
    logger()->warn("étiquettes : {}", core::chain(e));
  }
  blobs->trim(registry::now());
  return blobs;
}

Blobs::Blobs(std::shared_ptr<blobstore::Store> store, std::filesystem::path data_dir,
             std::vector<Item> items)
    : store_(std::move(store)),
      home_(registry::Home::open(data_dir)),
      folder_(data_dir / "blobs"),
      items_(std::move(items)) {}

Blobs::~Blobs() = default;

std::vector<Item> Blobs::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// The mutex is not recursive: code that already holds it must call save_locked, as trim and touch
// do.
void Blobs::save() {
  std::lock_guard lock(mu_);
  save_locked();
}

void Blobs::save_locked() {
  try {
    auto path = list_path();
    if (keep_aside_) {
      // What the list could not read stays under another name instead of being replaced.
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link under this name is also kept
      // aside.
      if (std::filesystem::symlink_status(path, ec).type() !=
          std::filesystem::file_type::not_found) {
        auto kept = core::keep_aside(path);
        report(fmt::format("blobs.json conservé sous {}", kept.filename().string()));
      }
      // Reached only when keeping the file aside worked or there was no file. If keep_aside
      // throws, the catch below leaves both the flag and the old list as they are, and the next
      // save tries again.
      keep_aside_ = false;
    }
    auto temp = path;
    // blobs.json becomes blobs.tmp in the same folder, so the new text is complete before it takes
    // the place of the list.
    temp.replace_extension("tmp");
    core::save_atomic(path, to_text(items_), std::nullopt, temp);
  } catch (const std::exception& e) {
    logger()->warn("liste des blobs : {}", core::chain(e));
  }
}

// Takes the lock itself, so the caller must not hold it. Both prepare and fetch run trim
// afterwards, which sorts the list and writes it.
void Blobs::add(Item item) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const Item& it) { return it.tag == item.tag; });
  items_.push_back(std::move(item));
}

void Blobs::delete_tags(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    // One failure does not stop the rest. A tag left behind this way has no entry any more, so a
    // later open finds it as an orphan and deletes it.
    try {
      core::block_on(store_->executor(), store_->delete_tag(t));
    } catch (const std::exception& e) {
      logger()->warn("étiquette {} : {}", t, core::chain(e));
    }
  }
}

void Blobs::trim(std::uint64_t now) {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    // Oldest use first, so that the surplus can be cut from the front; entries with equal times
    // keep their order.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return a.used < b.used; });
    std::erase_if(items_, [&](const Item& it) {
      // Age matters only for incomplete copies: one last used at 1000 is kept while `now` is below
      // 605800 and dropped from then on. Complete entries are judged by their file alone.
      bool keep = it.complete ? it.fresh() : now < it.used + incomplete_lifetime;
      if (!keep) gone.push_back(it.tag);
      return !keep;
    });
    if (items_.size() > max_items) {
      // With 503 entries left, the first three, the least recently used, go.
      auto extra = static_cast<std::ptrdiff_t>(items_.size() - max_items);
      for (auto it = items_.begin(); it != items_.begin() + extra; ++it) gone.push_back(it->tag);
      items_.erase(items_.begin(), items_.begin() + extra);
    }
    // Saved before the tags are deleted. A stop in between leaves tags without entries, which open
    // cleans up; the other order would leave entries whose data nothing protects.
    save_locked();
  }
  // Runs after the lock is released. It waits for the store's executor, where the event task may
  // itself be waiting for the mutex in allowed, so holding it here could block both for ever.
  delete_tags(gone);
}

// Callers treat nullopt as a refusal: find then returns nothing and allowed returns false, so a
// registry that can't be loaded opens nothing to anybody.
std::optional<registry::Registry> Blobs::load_registry() const {
  try {
    return home_.load();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BlobInfo> Blobs::find(std::string_view owner, std::string_view path,
                                    const proto::Version& version, std::string_view node) {
  auto registry = load_registry();
  if (!registry) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& it : items_) {
    // The cheap comparisons come first, so the file is looked up on disk only for an entry that
    // already matches. Unlike mine, a hit here does not mark the entry as used; allowed does that
    // when the member requests the blob.
    if (it.owner == owner && it.path == path && it.version == version && it.fresh() &&
        it.visible_to(*registry, node)) {
      return it.info();
    }
  }
  return std::nullopt;
}

std::optional<BlobInfo> Blobs::mine(std::string_view path, const proto::Version& version) {
  std::optional<BlobInfo> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& it : items_) {
      if (it.owner.empty() && it.path == path && it.version == version && it.fresh()) {
        found = it.info();
        break;
      }
    }
  }
  // Outside the block above because touch locks the mutex again, which a thread already holding it
  // must not do.
  if (found) touch(found->hash);
  return found;
}

void Blobs::touch(const proto::Bytes32& hash) {
  auto now = registry::now();
  std::lock_guard lock(mu_);
  for (auto& it : items_) {
    if (it.hash == hash) it.used = now;
  }
  save_locked();
}

std::string Blobs::label(const proto::Bytes32& hash) {
  std::lock_guard lock(mu_);
  for (const auto& it : items_) {
    if (it.hash != hash) continue;
    // "s1/docs/a.txt" gives "docs/a.txt", the name shown for the transfer, without the share id.
    auto slash = it.path.find('/');
    return slash == std::string::npos ? it.path : it.path.substr(slash + 1);
  }
  return {};
}

bool Blobs::allowed(const proto::Bytes32& hash, std::string_view node) {
  auto registry = load_registry();
  if (!registry) return false;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    // Several entries can carry the same hash. One of them is enough, but that one must be both
    // fresh and visible: a fresh entry of a hidden share does not combine with a stale visible
    // one.
    found = std::any_of(items_.begin(), items_.end(), [&](const Item& it) {
      return it.hash == hash && it.fresh() && it.visible_to(*registry, node);
    });
  }
  if (found) touch(hash);
  return found;
}

// --- preparation ---------------------------------------------------------------------------

Task<BlobInfo> Blobs::prepare(std::string path, proto::Version version, fs::ForImport opened,
                              std::filesystem::path file, std::vector<std::string> groups,
                              bool photos) {
  // Keeps the list alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  auto tag = new_tag();
  std::optional<BlobInfo> info;
  std::exception_ptr failed;
  try {
    int fd = opened.file.get();
    // Read from the descriptor, not the path, so a file put in its place under the same name since
    // opening does not matter.
    auto before = blobstore::FileIdentity::of_fd(fd);
    // A photo's identity carries the library's version; its descriptor is the exported copy.
    bool same = before.dev == opened.identity.dev && before.ino == opened.identity.ino &&
                (photos || (before.size == opened.identity.size &&
                            before.mtime_ns == opened.identity.mtime_ns));
    if (!same) throw Error(std::string(changed_text));
    auto mode = photos ? blobstore::ImportMode::copy : blobstore::ImportMode::reference;
    // Built before the co_await: GCC 12 destroys a conditional's temporary twice there.
    std::filesystem::path found_at;
    if (!photos) found_at = file;
    auto hash = co_await store_->import_file(fd, before, mode, tag, std::move(found_at));
    // What was hashed is what the descriptor held throughout: a file written meanwhile
    // would be recorded under a hash that its bytes no longer have.
    if (blobstore::FileIdentity::of_fd(fd) != before) throw Error(std::string(changed_text));
    Item item;
    item.tag = tag;
    item.hash = hash.bytes;
    item.size = before.size;
    // A photo was copied into the store, so it gets no file and fresh never looks on disk for it.
    if (!photos) item.file = file;
    item.seen = proto::Version{before.size, before.mtime_ns};
    item.path = path;
    // The caller's version is what find and mine match on, while `seen` is what fresh compares
    // with the disk. For a photo the two may differ.
    item.version = version;
    item.groups = std::move(groups);
    item.complete = true;
    item.used = registry::now();
    logger()->info("empreinte de « {} » calculée", core::escape_control(path));
    info = item.info();
    add(std::move(item));
  } catch (...) {
    // A coroutine can't await inside a catch handler, so the exception is held here and the tag
    // deleted afterwards.
    failed = std::current_exception();
  }
  if (failed) {
    try {
      co_await store_->delete_tag(tag);
    } catch (const std::exception& e) {
      // Only logged, so that the caller receives the original failure and not this one.
      logger()->warn("étiquette {} : {}", tag, core::chain(e));
    }
    std::rethrow_exception(failed);
  }
  // Named, not a temporary of the co_await: GCC 12 destroys such a lambda twice.
  auto trim_job = [self] { self->trim(registry::now()); };
  // trim blocks until the store has answered, so it is handed to core::blocking instead of holding
  // up the thread that runs this coroutine.
  co_await core::blocking(std::move(trim_job));
  co_return *info;
}

// --- provider ------------------------------------------------------------------------------

core::Task<void> Provider::accept(std::shared_ptr<p2p::Connection> conn) {
  co_await inner_->accept(std::move(conn));
}

std::string Provider::debug() const {
  return fmt::format("Provider({})", inner_->debug());
}

namespace {

// The member of the first family, in registry order, that lists `node`.
std::optional<std::string> member_name(const registry::Registry& r, std::string_view node) {
  for (const auto& f : r.families) {
    for (const auto& m : f.members) {
      if (m.node == node) return m.name;
    }
  }
  return std::nullopt;
}

Task<void> event_task(std::shared_ptr<blobstore::ProviderEvents> events,
                      std::shared_ptr<Blobs> blobs, std::shared_ptr<activity::Activity> activity,
                      std::shared_ptr<registry::Home> home) {
  struct Known {
    std::string node;
    std::string name;
  };
  // Holds accepted connections only. The single loop of this task is its only user, so it needs no
  // lock.
  std::unordered_map<std::uint64_t, Known> connections;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto ev = co_await events->next();
    if (!ev) break;
    if (auto* c = std::get_if<blobstore::ClientConnected>(&*ev)) {
      // A peer without an authenticated id must not match a member listed with an empty or
      // malformed node.
      if (c->node == p2p::NodeId()) {
        c->decision.refuse();
        continue;
      }
      auto node = c->node.to_string();
      std::optional<std::string> name;
      try {
        // A registry that fails to load leaves `name` empty, and the connection is refused just as
        // for an unknown node.
        name = member_name(home->load(), node);
      } catch (const std::exception&) {
      }
      if (!name) {
        c->decision.refuse();
        continue;
      }
      connections.insert_or_assign(c->connection_id, Known{node, *name});
      c->decision.accept();
    } else if (auto* d = std::get_if<blobstore::ConnectionClosed>(&*ev)) {
      connections.erase(d->connection_id);
    } else if (auto* r = std::get_if<blobstore::BlobRequested>(&*ev)) {
      // A request names one blob and chunk ranges of it: the wire form has no room for
      // children of a sequence, so only the admission remains to decide.
      auto known = connections.find(r->connection_id);
      // An accepted connection is no right to a blob: each request asks allowed again, which loads
      // the registry anew. A connection id not in the map is refused before the list is asked.
      if (known == connections.end() || !blobs->allowed(r->hash.bytes, known->second.node)) {
        r->decision.refuse();
        continue;
      }
      r->decision.accept();
      // Spawned rather than awaited, so the loop can go on deciding other requests while this
      // transfer runs.
      core::spawn(
          ex,
          report_transfer(activity, known->second.name, blobs->label(r->hash.bytes), r->updates),
          std::string(target), "transfert de blob");
    }
  }
}

}  // namespace

Task<void> report_transfer(std::shared_ptr<activity::Activity> activity, std::string member,
                           std::string label, std::shared_ptr<blobstore::TransferUpdates> updates) {
  activity::Peer who;
  who.invite = std::move(member);
  who.family = true;
  auto peer = activity->add(std::move(who));
  std::optional<activity::ReadGuard> reading;
  std::uint64_t size = 0;
  // The first report gives the starting point only: nothing is counted from offset 0.
  std::optional<std::uint64_t> last;
  for (;;) {
    auto u = co_await updates->next();
    if (!u) break;
    if (auto* s = std::get_if<blobstore::TransferStarted>(&*u)) {
      size = s->size;
      // Cleared first because the argument of emplace is evaluated before the old guard is
      // destroyed: the new read would otherwise begin while the previous one still counted as
      // running.
      reading.reset();
      reading.emplace(activity->read(peer.id(), label, size));
    } else if (auto* p = std::get_if<blobstore::TransferProgress>(&*u)) {
      // Reports of 4096 and then 10240 count 6144 bytes: the first only sets the base. A report
      // lower than the last counts nothing and becomes the new base, which also keeps the unsigned
      // difference from wrapping.
      if (last && p->bytes >= *last) activity->sent(peer.id(), p->bytes - *last);
      last = p->bytes;
    } else if (std::holds_alternative<blobstore::TransferCompleted>(*u)) {
      activity->finished(peer.id(), label, size);
      break;
    } else {
      break;
    }
  }
  reading.reset();
}

std::shared_ptr<p2p::ProtocolHandler> Blobs::protocol(
    std::shared_ptr<Blobs> blobs, std::shared_ptr<activity::Activity> activity) {
  blobstore::ProviderOptions options;
  // Both questions are switched on because event_task takes the decision for connections and for
  // requests.
  options.ask_connections = true;
  options.ask_requests = true;
  options.event_capacity = 32;
  auto [inner, events] = blobstore::Provider::create(blobs->store(), options);
  auto home = std::make_shared<registry::Home>(blobs->home_);
  // The task runs on the store's executor and holds the list, which therefore lives at least until
  // the events end.
  core::spawn(blobs->store()->executor(),
              event_task(std::move(events), blobs, std::move(activity), std::move(home)),
              std::string(target), "événements du fournisseur de blobs");
  return std::make_shared<Provider>(std::move(inner));
}

// --- fetch ---------------------------------------------------------------------------------

namespace {

// How one connection attempt ended.
struct Attempt {
  // When this stays empty, attempt has set either `error` or `unreachable`, so fetch may use the
  // connection once it has ruled out those two.
  std::shared_ptr<p2p::Connection> conn;
  std::exception_ptr error;  // a connection error
  bool unreachable = false;  // timed out, or ended abnormally
};

using Attempts = asio::experimental::concurrent_channel<void(boost::system::error_code, Attempt)>;

Task<void> attempt(std::shared_ptr<p2p::Endpoint> endpoint, p2p::Addr addr,
                   std::shared_ptr<Attempts> out) {
  Attempt a;
  // One limit spans both dials: if the direct one uses up its 3 seconds, 7 of the 10 remain for
  // the second.
  auto limit = std::chrono::steady_clock::now() + connect_timeout;
  if (!addr.direct.empty() && !addr.relays.empty()) {
    // The family connection to this member runs on this address: a dial through the relay
    // would carry the blob there, in smaller packets, until it found the direct path itself.
    p2p::Addr direct{addr.node, {}, addr.direct};
    try {
      auto dial = endpoint->connect(std::move(direct), std::string(alpn));
      a.conn = co_await core::with_timeout(direct_dial_timeout, std::move(dial));
    } catch (const std::exception&) {
      // The path is gone; the relay still reaches the member.
    }
  }
  try {
    if (!a.conn) {
      // At least one millisecond, so the timeout stays positive even if the limit has already
      // passed.
      auto left = std::max<std::chrono::steady_clock::duration>(
          limit - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
      auto dial = endpoint->connect(std::move(addr), std::string(alpn));
      a.conn = co_await core::with_timeout(left, std::move(dial));
    }
  } catch (const Error& e) {
    // A timeout and exceptions of foreign types count as an unreachable member; other core errors
    // are passed on, so that fetch can name them as the cause.
    if (e.kind() == core::ErrorKind::timed_out) {
      a.unreachable = true;
    } else {
      a.error = std::current_exception();
    }
  } catch (...) {
    a.unreachable = true;
  }
  // A fetch that has finished takes no more; the connection is dropped, which closes it.
  out->try_send(boost::system::error_code{}, std::move(a));
}

Error cancelled() {
  return Error(std::string(cancelled_text));
}

}  // namespace

Task<void> Blobs::fetch(std::shared_ptr<p2p::Endpoint> endpoint, std::vector<p2p::Addr> sources,
                        BlobInfo info, std::string owner, std::string path, proto::Version version,
                        Progress progress) {
  auto self = shared_from_this();
  auto hash = store_hash(info.hash);
  std::string tag;
  {
    std::lock_guard lock(mu_);
    for (auto& it : items_) {
      // A complete copy whose exported file changed no longer holds the blob: a new entry
      // fetches it again instead of trusting it.
      if (it.hash == info.hash && !it.owner.empty() && (!it.complete || it.fresh())) {
        // Marked as used under the same lock, so a trim during the download does not take the
        // entry for an expired one.
        it.used = registry::now();
        tag = it.tag;
        break;
      }
    }
  }
  if (tag.empty()) {
    tag = new_tag();
    // The tag is set before any data arrives, so garbage collection spares the partial blob. If
    // the program stops before the entry is saved, the next open removes the tag as an orphan.
    co_await store_->set_tag(tag, hash);
    Item item;
    item.tag = tag;
    item.hash = info.hash;
    item.size = info.size;
    item.owner = owner;
    item.path = path;
    item.version = version;
    item.groups = info.groups;
    // Stays false if the fetch fails or is cancelled; a later fetch of the same hash then finds
    // this entry and resumes under its tag.
    item.complete = false;
    item.used = registry::now();
    add(std::move(item));
    auto trim_job = [self] { self->trim(registry::now()); };
    co_await core::blocking(std::move(trim_job));
  }

  auto ex = co_await asio::this_coro::executor;
  // One slot per source, so an attempt can leave its result without waiting for a receiver.
  auto results = std::make_shared<Attempts>(ex, std::max<std::size_t>(1, sources.size()));
  for (auto& addr : sources) {
    core::spawn(ex, attempt(endpoint, std::move(addr), results), std::string(target),
                "connexion à une source");
  }
  // Closes the channel on every way out, including exceptions, so that attempts still dialling
  // can't deliver a connection nobody would take.
  struct Closer {
    std::shared_ptr<Attempts> ch;
    ~Closer() { ch->close(); }
  } closer{results};

  std::optional<Error> last;
  bool complete = false;
  // Each attempt sends exactly one result, so counting them down never waits for one that can't
  // come. Results arrive in the order the dials end, so the member that answers first is tried
  // first.
  for (std::size_t left = sources.size(); left > 0 && !complete; --left) {
    auto a = co_await results->async_receive(asio::use_awaitable);
    if (a.unreachable) {
      last = Error(std::string(unreachable_text));
      continue;
    }
    if (a.error) {
      try {
        std::rethrow_exception(a.error);
      } catch (const Error& e) {
        last = e;
      }
      continue;
    }
    // Asked again for each connection, since an earlier member may have sent part of the blob or
    // all of it.
    auto held = co_await store_->info(hash);
    if (held.complete) {
      complete = true;
      break;
    }
    if (progress && !progress(held.bytes_held)) throw cancelled();
    // The store's reports count from the start of this connection's fetch: with 3000 bytes already
    // held, a report of 500 reaches the caller as 3500.
    std::uint64_t base = held.bytes_held;
    bool stop = false;
    // Named, not converted inside the co_await below (see trim_job).
    auto conn = a.conn;
    blobstore::FetchProgress report = [&, conn](std::uint64_t bytes) {
      if (progress && !progress(base + bytes)) {
        // Closed before the store stops its stream: the member then sees the connection
        // end, not a stream stopped while its last packets are still being written.
        conn->close(0, "cancelled");
        stop = true;
        return false;
      }
      return true;
    };
    try {
      auto r = co_await store_->fetch(a.conn, hash, report);
      stop = stop || r.stopped;
    } catch (const Error& e) {
      // After a cancel, the error comes from closing the connection and is not kept as a reason.
      if (!stop) last = e;
    } catch (const std::exception& e) {
      if (!stop) last = Error(e.what());
    }
    if (stop) {
      a.conn->close(0, "cancelled");
      throw cancelled();
    }
    // The store is asked instead of taking the end of the fetch as success: a member may have sent
    // only part, and the next source then continues from there.
    held = co_await store_->info(hash);
    complete = held.complete;
  }
  if (!complete) {
    // With no sources the loop never runs, so a blob already held in full succeeds here without a
    // connection.
    auto held = co_await store_->info(hash);
    if (!held.complete) {
      throw core::context(std::string(no_member_text),
                          last ? *last : Error(std::string(no_source_text)));
    }
  }
  {
    std::lock_guard lock(mu_);
    for (auto& it : items_) {
      // Looked up again by tag, because other tasks may have sorted or trimmed the list while this
      // one was suspended.
      if (it.tag == tag) {
        it.complete = true;
        it.used = registry::now();
      }
    }
    save_locked();
  }
}

// --- export --------------------------------------------------------------------------------

Task<void> Blobs::export_(proto::Bytes32 hash, std::filesystem::path target_path, bool reference,
                          std::optional<std::uint64_t> mtime_ns) {
  auto self = shared_from_this();
  // A bare file name has an empty parent, for which there is no folder to create.
  if (auto parent = target_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      throw core::context(fmt::format("cannot create {}", parent.string()),
                          Error(ec.message(), core::ErrorKind::other));
    }
  }
  // Done before the list is touched: if the export throws, the entries stay as they were.
  co_await store_->export_to(
      store_hash(hash), target_path,
      reference ? blobstore::ExportMode::reference : blobstore::ExportMode::copy, mtime_ns);
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    if (reference) {
      // Read after the export, so it includes the modification time that `mtime_ns` may have set;
      // fresh compares the file with this value from now on.
      auto v = regular_version(target_path);
      if (!v) {
        throw Error(fmt::format("cannot read the metadata of {}", target_path.string()));
      }
      auto now = registry::now();
      for (auto& it : items_) {
        // Entries of this computer's own files keep pointing at the original, even when they hold
        // the same bytes.
        if (it.hash != hash || it.owner.empty()) continue;
        it.file = target_path;
        it.seen = *v;
        it.used = now;
      }
    } else {
      std::erase_if(items_, [&](const Item& it) {
        bool drop = it.hash == hash && !it.owner.empty();
        if (drop) gone.push_back(it.tag);
        return drop;
      });
    }
    save_locked();
  }
  // Outside the block above, since the mutex must not stay locked while the coroutine is suspended
  // and perhaps resumed on another thread.
  for (const auto& t : gone) co_await store_->delete_tag(t);
}

}  // namespace lumora::blobs

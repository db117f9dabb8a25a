// The family loop: the directory exchange when due, one visit of every other member (its
// connection, its chat messages, its share indexes, its download worker), the offline
// workers, then a wait until woken.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "blobs.hpp"
#include "core/blake3.hpp"
#include "core/error.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "family_client.hpp"
#include "family_directory.hpp"
#include "i18n.hpp"

namespace lumora::family {

namespace fs = std::filesystem;
using core::Task;

namespace {

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// Every other member of the registry's groups, each node once, in registry order.
std::vector<registry::Member> members_to_visit(const registry::Registry& registry,
                                               std::string_view me) {
  std::vector<registry::Member> out;
  std::set<std::string> seen;
  for (const auto& f : registry.families) {
    for (const auto& m : f.members) {
      // The first group that lists a member supplies its name and relays. With groups {me, B} and
      // {B, C} the result is B, C.
      if (m.node == me || !seen.insert(m.node).second) continue;
      out.push_back(m);
    }
  }
  return out;
}

// True only for the caller that added the node. That caller must start a worker, because the entry
// is erased by the worker when it ends (visit_member and work_offline both do so).
bool insert_busy(Family& f, const std::string& node) {
  std::lock_guard lock(f.busy.mu);
  return f.busy.value.insert(node).second;
}

// A node with no entry counts as neither up nor down: sources() wants a true here, and the offline
// workers want an explicit false.
void set_online(Family& f, const std::string& node, bool up) {
  std::lock_guard lock(f.online.mu);
  f.online.value[node] = up;
}

// Connection, chat, indexes and the download worker of one member.
Task<void> visit_one(std::shared_ptr<Family> f, std::shared_ptr<p2p::Endpoint> endpoint,
                     registry::Member member, std::shared_ptr<const Loop> loop) {
  std::shared_ptr<guest::Guest> conn;
  try {
    conn = co_await f->connect(endpoint, member);
  } catch (const std::exception&) {
    set_online(*f, member.node, false);
    co_return;
  }
  set_online(*f, member.node, true);
  if (loop->deliver_chat) {
    try {
      co_await loop->deliver_chat(f, member, conn);
    } catch (const std::exception&) {
      // The delivery reports its own failures; the visit goes on with the indexes.
    }
  }
  // Copied out under the lock, which must not be held across the co_await of sync() below.
  std::optional<std::uint64_t> last;
  {
    std::lock_guard lock(f->synced.mu);
    if (auto it = f->synced.value.find(member.node); it != f->synced.value.end()) {
      last = it->second;
    }
  }
  // A member without a recorded time is synced at once. With a last sync at 1000 and sync_every at
  // 300, the next is due from 1300 on.
  if (!last || loop->now() >= *last + loop->sync_every) {
    try {
      co_await f->sync(member, *conn, loop->now);
      std::lock_guard lock(f->synced.mu);
      // Recorded only after sync() has returned, so a failed sync is tried again on the next visit
      // instead of waiting out sync_every.
      f->synced.value[member.node] = loop->now();
    } catch (const std::exception& e) {
      print(fmt::format("index de {} : {}", member.name, core::chain(e)));
    }
  }
  // The order of the two tests matters: the node is marked busy only when a file waits, since
  // without a worker nothing would unmark it. The worker is spawned, not awaited, so the visit
  // ends without waiting for the downloads.
  if (f->waiting(member.node) && insert_busy(*f, member.node)) {
    core::spawn(co_await asio::this_coro::executor, f->visit_member(member, conn, loop->notify),
                "lumora_desktop::family", "téléchargements d'un membre");
  }
}

// The visit within its limit: a member that stalls no longer holds the turn back. Nothing
// escapes it.
Task<void> bounded_visit(std::shared_ptr<Family> f, std::shared_ptr<p2p::Endpoint> endpoint,
                         registry::Member member, std::shared_ptr<const Loop> loop) {
  try {
    co_await core::with_timeout(loop->visit_limit, visit_one(f, endpoint, member, loop));
  } catch (const std::exception& e) {
    print(fmt::format("visite de {} : {}", member.name, core::chain(e)));
  }
}

using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// All members are visited at the same time. The offline workers come only after the last visit has
// ended, because they pick their holders from the online entries and connections that the visits
// leave behind.
Task<void> Family::visit(std::shared_ptr<p2p::Endpoint> endpoint, registry::Registry registry,
                         std::shared_ptr<const Loop> loop) {
  auto self = shared_from_this();
  std::string me;
  try {
    // Named, not a temporary of the co_await: GCC 12 destroys such a lambda twice.
    auto read_id = [d = dir] { return machine_id(d); };
    me = co_await core::blocking(std::move(read_id));
  } catch (const std::exception&) {
    // Without our own id no member is skipped.
  }
  const auto members = members_to_visit(registry, me);
  auto ex = co_await asio::this_coro::executor;
  // One place per member, so each try_send succeeds even before the first receive; a lost signal
  // would leave the loop below waiting forever. The minimum of 1 covers an empty list.
  auto ended = std::make_shared<Ended>(ex, std::max<std::size_t>(1, members.size()));
  for (const auto& m : members) {
    asio::co_spawn(ex, bounded_visit(self, endpoint, m, loop),
                   [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}); });
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    co_await ended->async_receive(asio::use_awaitable);
  }

  if (!blob_store.get()) co_return;
  for (const auto& m : members) {
    bool offline = false;
    {
      std::lock_guard lock(online.mu);
      auto it = online.value.find(m.node);
      // Only a recorded failure to connect counts as offline, not a missing entry.
      offline = it != online.value.end() && !it->second;
    }
    // A worker from an earlier turn may still hold the member; it is then left alone.
    if (offline && waiting(m.node) && insert_busy(*this, m.node)) {
      core::spawn(ex, work_offline(m, endpoint, loop->notify), "lumora_desktop::family",
                  "téléchargements hors ligne");
    }
  }
}

// Brings the cached share indexes of one member in line with what it offers now: changed ones are
// replaced, unchanged ones get a new name and time, and withdrawn ones are dropped from memory and
// disk.
Task<void> Family::sync(const registry::Member& member, guest::Guest& conn,
                        std::function<std::uint64_t()> now) {
  auto self = shared_from_this();
  const auto offered = co_await conn.shares();
  std::set<std::string> ids;
  for (const auto& share : offered) {
    ids.insert(share.id);
    // A share id not of its own form never becomes part of a path: nothing is kept of it.
    auto path = cache_path(dir, member.node, share.id);
    if (!path) continue;
    const CacheKey key{member.node, share.id};
    std::optional<Cached> existing;
    {
      std::lock_guard lock(caches.mu);
      if (auto it = caches.value.find(key); it != caches.value.end()) existing = it->second;
    }
    std::optional<proto::Bytes32> known;
    if (existing) known = existing->index.hash;
    // The hash we hold goes with the request; an empty answer is taken to mean that our copy is
    // still current.
    auto fresh = co_await conn.index(share.id, known);
    Cached c;
    if (fresh) {
      c = Cached{share.name, now(), Index{fresh->hash, std::move(fresh->entries), fresh->complete}};
    } else if (existing) {
      c = std::move(*existing);
      c.name = share.name;
      c.at = now();
    } else {
      // No index came and none is held, so there is nothing to store.
      continue;
    }
    auto record = c.to_json();
    auto write = [p = *path, record = std::move(record)] {
      fs::create_directories(p.parent_path());
      write_json(p, record);
    };
    // Disk comes before memory: if the write throws, the cache keeps the old hash, and the next
    // sync asks with that one again.
    co_await core::blocking(std::move(write));
    std::lock_guard lock(caches.mu);
    caches.value.insert_or_assign(key, std::move(c));
  }

  // Reached only when no request or write above threw. If S1 and S2 are cached and only S1 is
  // offered, S2 goes.
  std::vector<fs::path> stale;
  {
    std::lock_guard lock(caches.mu);
    for (auto it = caches.value.begin(); it != caches.value.end();) {
      if (it->first.first == member.node && !ids.contains(it->first.second)) {
        if (auto p = cache_path(dir, it->first.first, it->first.second)) stale.push_back(*p);
        it = caches.value.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!stale.empty()) {
    auto remove = [stale = std::move(stale)] {
      for (const auto& p : stale) {
        // The error is ignored so that one file that cannot be removed does not keep the others.
        std::error_code ec;
        fs::remove(p, ec);
      }
    };
    co_await core::blocking(std::move(remove));
  }
}

Task<void> turn(std::shared_ptr<Family> f, std::shared_ptr<const Loop> loop) {
  const auto now = loop->now();
  // Reading the flag also clears it, so one request forces one exchange; a request made later in
  // this turn counts for the next.
  const bool forced = f->forced.exchange(false);
  if (forced || now >= f->last_directory + loop->directory_every) {
    auto ask = [f, loop, now]() -> std::optional<bool> {
      if (Family::stored(f->dir).empty()) return std::nullopt;
      // Set before the exchange, so a failing one is also retried only after directory_every,
      // unless forced. With nothing stored the time stays as it was, and the next turn looks
      // again.
      f->last_directory = now;
      return loop->directory ? loop->directory(*f) : f->directory();
    };
    try {
      auto dropped = co_await core::blocking(std::move(ask));
      if (dropped && *dropped && loop->notify) {
        loop->notify(std::string(i18n::t().family_stopped));
      }
    } catch (const std::exception& e) {
      print(fmt::format("annuaire familial : {}", core::chain(e)));
    }
  }

  std::shared_ptr<p2p::Endpoint> endpoint;
  if (loop->endpoint) endpoint = co_await loop->endpoint();
  auto load = [d = f->dir] {
    try {
      return registry::Home::open(d).load();
    } catch (const std::exception&) {
      // An unreadable registry is treated as an empty one: nobody is visited this turn.
      return registry::Registry{};
    }
  };
  auto registry = co_await core::blocking(std::move(load));
  if (endpoint && !registry.families.empty()) {
    co_await f->visit(endpoint, std::move(registry), loop);
  } else {
    std::lock_guard lock(f->online.mu);
    // Without visits the old entries would go stale, and sources() would still offer those members
    // as holders.
    f->online.value.clear();
  }
}

Task<void> run(std::shared_ptr<Family> f, std::shared_ptr<const Loop> loop) {
  for (;;) {
    co_await turn(f, loop);
    // enqueue() notifies wake, so a newly queued file need not wait for the whole pause.
    co_await core::first_of(f->wake.notified(), core::sleep(loop->wait));
  }
}

}  // namespace lumora::family

/*
 * Turns the family records held on this computer into JSON for the page. view() joins registry
 * groups with stored invites, reachability, cached shares and the download queue, while list() and
 * search() walk one cached index. Shared maps are read under their locks, and references into them
 * must not outlive the lock. Names are sorted and matched through lower(), so case does not
 * matter.
 */
#include "browse.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "chat.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "family_directory.hpp"
#include "i18n.hpp"

namespace lumora::family {

namespace json = core::json;

namespace {

bool ascii(std::string_view s) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass the
  // test.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences survive when lower() falls back to
    // this.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string_view last_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "photos/2024/a.jpg" gives "photos/2024", and "a.jpg" gives an empty view, which list() takes as
// the top folder.
std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The cached index of (node, zadud) under the held `caches` lock, or the refusal.
const Cached& cached(const std::map<CacheKey, Cached>& caches, const std::string& node,
                     const std::string& zadud) {
  auto it = caches.find(CacheKey{node, zadud});
  if (it == caches.end()) throw core::Error(std::string(i18n::t().no_file_list));
  return it->second;
}

json::Ordered item_json(const Item& item) {
  try {
    return item.to_json();
  } catch (const std::exception&) {
    // A destination that is not UTF-8 is still shown, as display text.
    auto shown = item;
    // Changes a copy, so the queued item keeps its real destination.
    shown.dest = core::utf8_lossy(item.dest.native());
    return shown.to_json();
  }
}

json::Ordered member_view(const registry::Member& m, const std::string& me,
                          const std::map<std::string, bool>& online,
                          const std::map<CacheKey, Cached>& caches) {
  json::Ordered v = json::Ordered::object();
  v["name"] = m.name;
  v["node"] = m.node;
  // `me` is empty when the node key could not be read; the first test keeps an empty node from
  // matching it.
  v["me"] = !me.empty() && m.node == me;
  v["organizer"] = m.organizer;
  if (auto o = online.find(m.node); o != online.end()) {
    v["online"] = o->second;
  } else {
    // Null means that no reachability is recorded for the member, which differs from a recorded
    // false.
    v["online"] = nullptr;
  }
  v["seen"] = m.seen;

  // The member's entries lie together in the map, which is ordered by node first.
  std::vector<std::pair<std::string, json::Ordered>> shares;
  // The empty string sorts before every other, so this key is the lower bound of the member's
  // entries, and the walk ends at the next node.
  for (auto it = caches.lower_bound(CacheKey{m.node, std::string()});
       it != caches.end() && it->first.first == m.node; ++it) {
    json::Ordered z = json::Ordered::object();
    z["id"] = it->first.second;
    z["name"] = it->second.name;
    z["at"] = it->second.at;
    z["complete"] = it->second.index.complete;
    // The lower-cased name is computed once as the sort key. Shares with equal names keep the
    // order of the map.
    shares.emplace_back(lower(it->second.name), std::move(z));
  }
  std::stable_sort(shares.begin(), shares.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto list = json::Ordered::array();
  for (auto& s : shares) list.push_back(std::move(s.second));
  v["shares"] = std::move(list);
  return v;
}

}  // namespace

std::string lower(std::string_view text) {
  if (ascii(text)) return ascii_lower(text);
  struct Close {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  // Each thread opens its own case map on first use and keeps it until the thread ends, so no lock
  // is needed. If opening failed, that thread lowers ASCII letters only.
  thread_local std::unique_ptr<UCaseMap, Close> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, Close>(ucasemap_open("", 0, &status));
  }();
  if (!map) return ascii_lower(text);
  // Lower-casing can lengthen UTF-8 text, so there is room to spare: 10 bytes get a buffer of 38.
  std::string out(text.size() * 3 + 8, '\0');
  for (;;) {
    // Reset on each round, because ICU functions return at once when handed a failed status.
    UErrorCode status = U_ZERO_ERROR;
    auto n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                  text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the full length needed, so the next round has room.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

json::Ordered entry_view(const proto::Entry& entry) {
  json::Ordered v = json::Ordered::object();
  v["name"] = std::string(last_part(entry.name));
  v["path"] = entry.name;
  v["is_dir"] = entry.is_dir;
  v["size"] = entry.version.size;
  // Nanoseconds become whole seconds: 1'500'000'000 gives 1.
  v["mtime"] = entry.version.mtime_ns / 1'000'000'000;
  return v;
}

json::Ordered view(Family& family, const registry::Registry& registry) {
  std::string me;
  try {
    me = machine_id(family.dir);
  } catch (const std::exception&) {
  }
  auto groups = json::Ordered::array();
  auto downloads = json::Ordered::array();
  {
    // Code that holds several of these locks must take them in this order, caches, online, queue,
    // or two threads could deadlock.
    std::lock_guard caches(family.caches.mu);
    std::lock_guard online(family.online.mu);
    const auto stored = Family::stored(family.dir);
    for (const auto& f : registry.families) {
      json::Ordered g = json::Ordered::object();
      g["name"] = f.name;
      g["code"] = f.code;
      g["organizer"] = f.organizer;
      auto members = json::Ordered::array();
      for (const auto& m : f.members) {
        members.push_back(member_view(m, me, family.online.value, family.caches.value));
      }
      g["members"] = std::move(members);
      auto invites = json::Ordered::array();
      // A group without stored credentials still gets an `invites` field, as an empty array.
      auto cred = std::find_if(stored.begin(), stored.end(),
                               [&](const Stored& s) { return s.code == f.code; });
      if (cred != stored.end()) {
        for (const auto& i : cred->invites) invites.push_back(i.to_json());
      }
      g["invites"] = std::move(invites);
      groups.push_back(std::move(g));
    }
    std::lock_guard queue(family.queue.mu);
    for (const auto& item : family.queue.value) downloads.push_back(item_json(item));
  }
  json::Ordered v = json::Ordered::object();
  v["groups"] = std::move(groups);
  v["downloads"] = std::move(downloads);
  return v;
}

json::Ordered list(Family& family, const std::string& node, const std::string& zadud,
                   std::string_view path) {
  std::vector<std::pair<std::string, json::Ordered>> kept;
  std::vector<bool> dirs;
  {
    std::lock_guard lock(family.caches.mu);
    const auto& c = cached(family.caches.value, node, zadud);
    for (const auto& e : c.index.entries) {
      // Only direct children match: for "photos", "photos/a.jpg" is kept and "photos/2024/b.jpg"
      // is not.
      if (parent_of(e.name) != path) continue;
      kept.emplace_back(lower(last_part(e.name)), entry_view(e));
      dirs.push_back(e.is_dir);
    }
  }
  // Sorts positions rather than entries, so `kept` and `dirs` stay aligned. Each position occurs
  // once, which lets the final loop move the entries out.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // When just one of the two is a folder, `a` comes first exactly if it is that folder.
    if (dirs[a] != dirs[b]) return static_cast<bool>(dirs[a]);
    return kept[a].first < kept[b].first;
  });
  auto out = json::Ordered::array();
  for (auto i : order) out.push_back(std::move(kept[i].second));
  return out;
}

json::Ordered search(Family& family, const std::string& node, const std::string& zadud,
                     std::string_view query) {
  // Prepared before the lock is taken. A blank query leaves an empty needle, which matches every
  // entry up to the limit.
  const auto needle = lower(chat::trim(query));
  auto out = json::Ordered::array();
  std::lock_guard lock(family.caches.mu);
  const auto& c = cached(family.caches.value, node, zadud);
  for (const auto& e : c.index.entries) {
    if (out.size() >= search_limit) break;
    // Compares the entry's own name, not its folders: "photo" finds the entry "photos" but not
    // "photos/a.jpg".
    if (!needle.empty() && lower(last_part(e.name)).find(needle) == std::string::npos) continue;
    out.push_back(entry_view(e));
  }
  return out;
}

}  // namespace lumora::family

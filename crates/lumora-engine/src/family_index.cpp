/*
 * Builds, caches and serves share indexes, and converts the client's stored copy to and from JSON.
 * A request is first checked against the registry, then answered from the cache or from a new walk
 * on the blocking pool, which is cached before any reply is sent. The hash of the encoded entries
 * decides whether the listing itself must travel. The mutex guards only the map, so it is never
 * held during a walk or a write.
 */
#include "family_index.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include "core/error.hpp"
#include "frame.hpp"
#include "fs.hpp"

namespace lumora::family {

namespace json = core::json;
using core::Error;
using core::Task;
using proto::Response;

namespace {

proto::Bytes32 blake3(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  proto::Bytes32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace

Built build(const std::filesystem::path& share_path, Limits limits) {
  auto root = fs::Root::open(share_path);
  auto deadline = Clock::now() + limits.time;
  // The empty path starts at the share's root and the empty query matches every name. The deadline
  // is tested between folders, so one large folder can run past it.
  auto found = root.search("", "", limits.entries, deadline);
  auto encoded = std::make_shared<const core::Bytes>(proto::to_bytes(found.entries));
  Built b;
  b.built_at = Clock::now();
  b.folder = share_path;
  b.hash = blake3(*encoded);
  b.encoded = std::move(encoded);
  b.complete = found.complete;
  return b;
}

std::optional<Built> Indexes::fresh(const std::string& id,
                                    const std::filesystem::path& path) const {
  auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  const Built& b = it->second;
  // The cast drops fractions: 599.9 s counts as 599 and is still fresh, while 600 s is not.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - b.built_at);
  if (age >= index_fresh || b.folder != path) return std::nullopt;
  // Returns a copy made under the lock; its shared pointer keeps the encoded bytes alive even if a
  // later put replaces the entry.
  return b;
}

void Indexes::put(const std::string& id, Built built) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(id, std::move(built));
}

std::optional<Built> Indexes::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// The strings are taken by value so the coroutine owns them across suspensions; `state`, `indexes`
// and `out` are references and must outlive the task.
Task<void> answer_index(const host::State& state, const std::shared_ptr<Indexes>& indexes,
                        std::string node, std::string id, std::optional<proto::Bytes32> known,
                        core::Writer& out) {
  auto path = state->read([&](const registry::Registry& r) -> std::optional<std::filesystem::path> {
    if (auto z = r.family_zadud(node, id)) return z->path;
    return std::nullopt;
  });
  if (!path) {
    Response refusal{Response::Error{std::string(not_visible_text)}};
    co_await proto::write_msg(out, refusal);
    co_return;
  }
  auto built = indexes->fresh(id, *path);
  if (!built) {
    auto job = [folder = *path] { return build(folder); };
    built.emplace(co_await core::blocking(std::move(job)));
    // Stores a copy, because `built` is still needed for the reply.
    indexes->put(id, *built);
  }
  if (known && *known == built->hash) {
    Response same{Response::Unchanged{}};
    co_await proto::write_msg(out, same);
    co_return;
  }
  // The header carries the byte count because the index follows as raw bytes, not as another
  // message.
  Response head{Response::IndexData{built->hash, built->encoded->size(), built->complete}};
  co_await proto::write_msg(out, head);
  co_await out.write(*built->encoded);
}

json::Ordered Index::to_json() const {
  json::Ordered j;
  j["hash"] = hash;
  json::Ordered list = json::Ordered::array();
  for (const auto& e : entries) {
    json::Ordered one;
    proto::to_json(one, e);
    list.push_back(std::move(one));
  }
  j["entries"] = std::move(list);
  j["complete"] = complete;
  return j;
}

Index Index::from_json(const json::Value& v) {
  json::Fields f(v, "struct Index");
  Index idx;
  const auto& hash = f.array("hash");
  if (hash.size() != idx.hash.size()) {
    throw Error(fmt::format("invalid length {}, expected an array of length 32", hash.size()),
                core::ErrorKind::invalid_data);
  }
  for (std::size_t i = 0; i < idx.hash.size(); ++i) {
    auto b = json::as_u64(hash[i], "hash");
    // Checked before narrowing, since 256 would otherwise become 0.
    if (b > 255) {
      throw Error(fmt::format("invalid value for `hash`: expected a byte, found {}", b),
                  core::ErrorKind::invalid_data);
    }
    idx.hash[i] = static_cast<std::uint8_t>(b);
  }
  for (const auto& e : f.array("entries")) {
    proto::Entry entry;
    proto::from_json(e, entry);
    idx.entries.push_back(std::move(entry));
  }
  idx.complete = f.boolean("complete");
  return idx;
}

std::string Index::to_text() const {
  return json::dump(to_json());
}

Index Index::parse(std::string_view text) {
  return from_json(json::parse(text));
}

}  // namespace lumora::family

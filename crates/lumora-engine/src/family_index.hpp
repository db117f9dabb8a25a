// Share indexes for family members: the whole listing of a share built in one walk, the
// node's cache of built indexes, the answer to Request::Index, and the record in which the
// family client keeps an index it received.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "host.hpp"
#include "proto.hpp"

namespace lumora::family {

using Clock = std::chrono::steady_clock;

// A walk stops at this many entries or after this time; the index is then incomplete.
inline constexpr std::size_t index_limit = 200'000;
inline constexpr std::chrono::seconds index_time{60};
// A built index is answered again, without a walk, while younger than this.
inline constexpr std::chrono::seconds index_fresh{600};

inline constexpr std::string_view not_visible_text = "zadud not visible to the family";

// One built index of a share.
struct Built {
  std::filesystem::path folder;  // the share's path at build time
  Clock::time_point built_at;
  // The entries in the compact encoding, shared read-only by the cache and every answer.
  std::shared_ptr<const core::Bytes> encoded;
  proto::Bytes32 hash{};  // BLAKE3 of `encoded`
  bool complete = false;
};

struct Limits {
  std::size_t entries = index_limit;
  Clock::duration time = index_time;
};

// Walks the share at `share_path` (blocking: run it on the blocking pool). Entry names are
// paths relative to the share; sorted by bytes when the walk completed.
Built build(const std::filesystem::path& share_path, Limits limits = {});

// The node's built indexes by share id. Entries are replaced by newer builds and never
// removed. Any thread may use it.
class Indexes {
 public:
  // The clock is replaceable for tests of the age limit.
  explicit Indexes(std::function<Clock::time_point()> clock = &Clock::now)
      : clock_(std::move(clock)) {}

  // The cached index of `id` when it is younger than index_fresh and was built from `path`.
  std::optional<Built> fresh(const std::string& id, const std::filesystem::path& path) const;
  void put(const std::string& id, Built built);
  std::optional<Built> get(const std::string& id) const;
  Clock::time_point now() const { return clock_(); }

 private:
  std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Built> map_;
};

// Answers one Request::Index of the member `node` on `out`: Response::Unchanged when `known`
// is the current hash, else Response::IndexData followed by the index bytes, or the
// refusal "zadud not visible to the family". A failed build or write throws; nothing is
// written or cached after a failed build.
core::Task<void> answer_index(const host::State& state, const std::shared_ptr<Indexes>& indexes,
                              std::string node, std::string id, std::optional<proto::Bytes32> known,
                              core::Writer& out);

// An index as the family client keeps it.
struct Index {
  proto::Bytes32 hash{};
  std::vector<proto::Entry> entries;
  bool complete = false;

  // {"hash":[32 numbers],"entries":[..],"complete":..}, written compact by to_text.
  core::json::Ordered to_json() const;
  // All three keys are required; others are skipped; `hash` holds exactly 32 bytes.
  static Index from_json(const core::json::Value& v);
  std::string to_text() const;
  static Index parse(std::string_view text);
  friend bool operator==(const Index&, const Index&) = default;
};

}  // namespace lumora::family

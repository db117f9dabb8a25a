// The family tab's views, built from what this computer already holds (the registry's
// groups, the stored credentials, the cached member indexes, the reachability and download
// records), and the browse commands on a member's cached index. Nothing here uses the
// network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "family_client.hpp"
#include "proto.hpp"
#include "registry.hpp"

namespace lumora::family {

// The most entries family_search answers.
inline constexpr std::size_t search_limit = 500;

// {"groups":[Group..],"downloads":[Item..]}. Holds `caches`, then `online`, and `queue`
// inside them; never fails (without a node key no member is `me`).
core::json::Ordered view(Family& family, const registry::Registry& registry);

// {"name","path","is_dir","size","mtime"} of one index entry.
core::json::Ordered entry_view(const proto::Entry& entry);

// The entries of the folder `path` ("" for the top) of the cached index of (node, zadud):
// folders first, then by lower-cased name. Refuses with `no_file_list` when no index of
// that share was received.
core::json::Ordered list(Family& family, const std::string& node, const std::string& zadud,
                         std::string_view path);
// At most search_limit entries whose own name holds the trimmed query, ignoring case, in
// index order.
core::json::Ordered search(Family& family, const std::string& node, const std::string& zadud,
                           std::string_view query);

// Unicode default lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string lower(std::string_view text);

}  // namespace lumora::family

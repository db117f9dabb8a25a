// The state snapshot the page polls: the node state, the sharing totals and peers, every
// share with its invitations, the family view and the unread count. Built afresh from the
// files and memory on every call; it carries no secret.
#pragma once

#include <cstdint>
#include <functional>

#include "core/json.hpp"
#include "registry.hpp"

namespace lumora::desktop {

struct App;

// {"id","name","download","expires_in"}: seconds left, 0 once passed, null without expiry.
core::json::Ordered invite_view(const registry::Invite& invite, std::uint64_t now);
// One ZadudView per share, in registry order, with the groups that see it and its
// invitations (expired ones included).
core::json::Ordered zadud_views(const registry::Registry& registry, std::uint64_t now);

// The Snapshot record. Throws the registry's load error; `autostart` is asked once, and
// counts false when it throws.
core::json::Ordered snapshot(App& app, const std::function<bool()>& autostart);

}  // namespace lumora::desktop

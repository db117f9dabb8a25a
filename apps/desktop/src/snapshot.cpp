/*
 * Builds the JSON picture of the program's current state. snapshot loads the registry and turns
 * its shares into views first, then takes the status lock and adds the live values: node status,
 * activity, family, unread messages and update. Loading ahead of the lock keeps file reading from
 * holding up a status change.
 */
#include "snapshot.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "app.hpp"
#include "browse.hpp"
#include "core/text.hpp"
#include "instance.hpp"

namespace lumora::desktop {

namespace json = core::json;

namespace {

// An object whose member list holds `n` members without growing: a snapshot makes thousands
// of these, and each growth is an allocation and a move of every member.
json::Ordered object_of(std::size_t n) {
  json::Ordered v = json::Ordered::object();
  v.get_ref<json::Ordered::object_t&>().reserve(n);
  return v;
}

json::Ordered array_of(std::size_t n) {
  json::Ordered v = json::Ordered::array();
  v.get_ref<json::Ordered::array_t&>().reserve(n);
  return v;
}

}  // namespace

json::Ordered invite_view(const registry::Invite& invite, std::uint64_t now) {
  json::Ordered v = object_of(4);
  v["id"] = invite.id;
  v["name"] = invite.name;
  v["download"] = invite.download;
  if (invite.expires_at) {
    // The comparison keeps the unsigned subtraction from wrapping. An expiry of 1000 gives 600 at
    // time 400 and 0 at time 1200; null is kept for invitations that do not expire.
    v["expires_in"] = *invite.expires_at > now ? *invite.expires_at - now : 0;
  } else {
    v["expires_in"] = nullptr;
  }
  return v;
}

json::Ordered zadud_views(const registry::Registry& registry, std::uint64_t now) {
  // One pass over the invitations, so that many shares with many invitations stay linear.
  std::unordered_map<std::string_view, std::vector<const registry::Invite*>> by_share;
  by_share.reserve(registry.shares.size());
  // Keys and pointers refer into `registry`, which must stay unchanged while this map is in use.
  for (const auto& i : registry.invites) by_share[i.zadud].push_back(&i);

  auto list = array_of(registry.shares.size());
  for (const auto& z : registry.shares) {
    json::Ordered v = object_of(6);
    v["id"] = z.id;
    v["name"] = z.name;
    // A path's native bytes need not be valid UTF-8, which JSON text requires.
    v["path"] = core::utf8_lossy(z.path.native());
    v["family"] = z.family;
    auto groups = json::Ordered::array();
    for (const auto& f : registry.families) {
      // Asking for each known group, rather than copying the share's own list, gives the codes in
      // registry order and leaves out codes of groups no longer there.
      if (z.visible_to(f.code)) groups.push_back(f.code);
    }
    v["groups"] = std::move(groups);
    // A share without invitations gets an empty array, not null.
    auto invites = json::Ordered::array();
    if (auto it = by_share.find(z.id); it != by_share.end()) {
      invites = array_of(it->second.size());
      for (const auto* i : it->second) invites.push_back(invite_view(*i, now));
    }
    v["invites"] = std::move(invites);
    list.push_back(std::move(v));
  }
  return list;
}

json::Ordered snapshot(App& app, const std::function<bool()>& autostart) {
  const auto registry = registry::Home::open(app.dir).load();
  const auto now = registry::now();
  auto shares = zadud_views(registry, now);

  // One place for each member set below; keep the number in step when adding one.
  json::Ordered s = object_of(12);
  std::lock_guard status(app.status_mu);
  s["host"] = status_json(app.status);
  if (auto address = instance(registry)) {
    s["instance"] = *address;
  } else {
    s["instance"] = nullptr;
  }
  bool starts = false;
  // If the autostart check throws, the setting is shown as off and the rest of the snapshot is
  // still delivered.
  try {
    starts = autostart();
  } catch (const std::exception&) {
  }
  s["autostart"] = starts;
  s["files"] = app.activity->files.load();
  s["bytes"] = app.activity->bytes.load();
  auto peers = json::Ordered::array();
  for (const auto& p : app.activity->peers()) peers.push_back(p.to_json());
  s["peers"] = std::move(peers);
  auto recent = json::Ordered::array();
  for (const auto& r : app.activity->recent()) recent.push_back(r.to_json());
  s["recent"] = std::move(recent);
  s["shares"] = std::move(shares);
  s["family"] = family::view(*app.family, registry);
  s["unread"] = app.family->chats->unread();
  s["version"] = std::string(version);
  {
    // Taken while status_mu is still held, so code that needs both locks must take them in this
    // order to avoid a deadlock.
    std::lock_guard update(app.update_mu);
    if (app.update) {
      s["update"] = *app.update;
    } else {
      s["update"] = nullptr;
    }
  }
  return s;
}

}  // namespace lumora::desktop

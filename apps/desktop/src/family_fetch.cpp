// A queued file fetched as a blob from every member that may hold it, one after another,
// each continuing where the previous one stopped; and the worker that fetches the files of
// an unreachable member from the members that hold a copy.
#include <fmt/format.h>

#include <set>
#include <system_error>

#include "blobs.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "family_client.hpp"
#include "family_directory.hpp"
#include "i18n.hpp"

namespace lumora::family {

namespace fs = std::filesystem;
using core::Error;
using core::Task;

namespace {

// The socket address of a member's open connection when it runs on a direct path.
std::optional<asio::ip::udp::endpoint> direct_path(const guest::Guest& g) {
  if (g.is_closed()) return std::nullopt;
  auto path = g.connection()->path();
  auto colon = path.remote.rfind(':');
  if (path.relayed || colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(path.remote.substr(0, colon), ec);
  if (ec) return std::nullopt;
  try {
    return asio::ip::udp::endpoint(
        address, static_cast<std::uint16_t>(std::stoul(path.remote.substr(colon + 1))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<p2p::Addr> Family::sources(std::string_view owner, bool include_owner) {
  registry::Registry r;
  try {
    r = registry::Home::open(dir).load();
  } catch (const std::exception&) {
  }
  std::string me;
  try {
    me = machine_id(dir);
  } catch (const std::exception&) {
  }
  std::map<std::string, bool> up;
  {
    std::lock_guard lock(online.mu);
    up = online.value;
  }
  std::vector<p2p::Addr> out;
  std::set<std::string> seen;
  for (const auto& f : r.families) {
    for (const auto& m : f.members) {
      if (m.node == me) continue;
      if (m.node == owner && !include_owner) continue;
      if (m.node != owner) {
        auto it = up.find(m.node);
        if (it == up.end() || !it->second) continue;
      }
      if (!seen.insert(m.node).second) continue;
      try {
        out.push_back(blobs::member_addr(m.node, m.relays));
      } catch (const std::exception&) {
        // A member whose address cannot be read is no source.
      }
    }
  }
  // A member already reached directly is dialled there too: a new connection through the
  // relay would carry the whole blob over it until it found the direct path itself.
  {
    std::lock_guard lock(conns.mu);
    for (auto& addr : out) {
      auto it = conns.value.find(addr.node.to_string());
      if (it == conns.value.end()) continue;
      if (auto direct = direct_path(*it->second)) addr.direct.push_back(*direct);
    }
  }
  return blobs::shuffled(std::move(out));
}

Task<std::string> Family::fetch(std::shared_ptr<p2p::Endpoint> endpoint, std::uint64_t id,
                                std::string remote, proto::Version version, Item item,
                                blobs::BlobInfo info, bool include_owner) {
  auto self = shared_from_this();
  const auto* store = blob_store.get();
  if (!store) throw Error("multi-source downloads not available");
  auto blobs = *store;
  auto progress = [self, id](std::uint64_t held) {
    {
      std::lock_guard lock(self->queue.mu);
      for (auto& i : self->queue.value) {
        if (i.id == id) i.done = held;
      }
    }
    std::lock_guard lock(self->cancelled_ids.mu);
    return !self->cancelled_ids.value.contains(id);
  };
  auto from = sources(item.node, include_owner);
  co_await blobs->fetch(std::move(endpoint), std::move(from), info, item.node, remote, version,
                        std::move(progress));
  // The file carries its version's time, by which a restart knows it as finished.
  std::optional<std::uint64_t> mtime;
  if (version.mtime_ns != 0) mtime = version.mtime_ns;
  co_await blobs->export_(info.hash, item.dest, true, mtime);
  std::error_code ec;
  fs::remove(part_path(item.dest), ec);
  co_return core::utf8_lossy(item.dest.filename().native());
}

Task<void> Family::work_offline(registry::Member member, std::shared_ptr<p2p::Endpoint> endpoint,
                                Notifier notify) {
  auto self = shared_from_this();
  struct Release {
    Family& f;
    std::string node;
    ~Release() {
      std::lock_guard lock(f.busy.mu);
      f.busy.value.erase(node);
    }
  } release{*this, member.node};
  if (!blob_store.get()) co_return;

  std::vector<std::shared_ptr<guest::Guest>> holders;
  {
    std::lock_guard online_lock(online.mu);
    std::lock_guard conns_lock(conns.mu);
    for (const auto& [node, up] : online.value) {
      if (!up) continue;
      auto it = conns.value.find(node);
      if (it != conns.value.end() && !it->second->is_closed()) holders.push_back(it->second);
    }
  }
  if (holders.empty()) co_return;

  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(queue.mu);
    for (const auto& i : queue.value) {
      if (i.node == member.node && i.state == Step::waiting) ids.push_back(i.id);
    }
  }
  for (auto id : ids) {
    std::optional<Item> item;
    {
      std::lock_guard lock(queue.mu);
      for (const auto& i : queue.value) {
        if (i.id == id) item = i;
      }
    }
    if (!item) continue;
    const auto remote = fmt::format("{}/{}", item->zadud, item->path);
    const auto version = item->version();
    std::optional<proto::Response::Blob> blob;
    for (const auto& h : holders) {
      try {
        std::optional<std::string> owner = member.node;
        blob = co_await h->blob(std::move(owner), remote, version);
        break;
      } catch (const std::exception&) {
        // This member holds no copy it may give us; ask the next.
      }
    }
    if (!blob) continue;
    change_soon(id, change::Running{});
    std::string name;
    std::exception_ptr failed;
    try {
      blobs::BlobInfo info{blob->groups, blob->hash, blob->size};
      name = co_await fetch(endpoint, id, remote, version, *item, std::move(info), false);
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed) {
      change_soon(id, change::Done{});
      if (notify) notify(i18n::t().file_received(name, member.name));
      continue;
    }
    bool cancelled = false;
    {
      std::lock_guard lock(cancelled_ids.mu);
      cancelled = cancelled_ids.value.erase(id) > 0;
    }
    if (cancelled) {
      drop_item(id);
    } else {
      change_soon(id, change::WaitingError{core::chain(failed)});
    }
  }
}

}  // namespace lumora::family

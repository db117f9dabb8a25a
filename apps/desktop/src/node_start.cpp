/*
 * Starts and restarts this computer's node and builds the callbacks it is given. start_host holds
 * the router lock from the old node's shutdown to the new router, so starts cannot overlap, and it
 * records the outcome in the status under a separate mutex. spawn_node_task runs the first start
 * and then the watch loop in one task.
 */
#include "node_start.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "app.hpp"
#include "blobs.hpp"
#include "chat_received.hpp"
#include "core/error.hpp"
#include "node.hpp"
#include "registry.hpp"
#include "watch.hpp"

namespace lumora::desktop {

namespace {

constexpr std::uint64_t changed_gap = 30;

void set_status(App& app, Status s) {
  std::lock_guard lock(app.status_mu);
  app.status = std::move(s);
}

// The blob store of the run: opened by the first start that manages it, kept after. Only
// start_host opens it, under the router lock, so two openings never race.
std::shared_ptr<blobs::Blobs> blob_store(App& app) {
  // Only a successful opening is stored. After a failure the node runs without a store, and the
  // next start tries again.
  if (auto set = app.family->blob_store.get()) return *set;
  try {
    auto opened = blobs::Blobs::open(app.dir);
    app.family->blob_store.set(opened);
    return opened;
  } catch (const std::exception& e) {
    std::fputs(
        fmt::format("téléchargement multi-source indisponible : {}\n", core::chain(e)).c_str(),
        stderr);
    return nullptr;
  }
}

}  // namespace

core::Task<void> start_host(std::shared_ptr<App> app, family::OnChat on_chat, rtc::Options webrtc) {
  auto guard = co_await app->router_lock.lock();
  // The exchange empties `router` before the shutdown is awaited, so a start that fails later
  // leaves it null rather than pointing at a stopped node.
  if (auto old = std::exchange(app->router, nullptr)) {
    try {
      if (!old->is_shutdown()) co_await old->shutdown();
    } catch (const std::exception&) {
      // The old node's own failure changes nothing: it is gone either way.
    }
  }

  std::shared_ptr<p2p::Endpoint> endpoint;
  std::exception_ptr failed;
  try {
    endpoint = co_await host::bind(registry::Home::open(app->dir), app->relay_trust);
  } catch (...) {
    failed = std::current_exception();
  }
  // A failed bind ends the start as Offline; a failure while the router is assembled is reported
  // as Error.
  if (failed) {
    set_status(*app, status::Offline{core::chain(failed)});
    co_return;
  }
  // Taken now because the endpoint is moved into spawn_family before the status is set.
  auto short_id = endpoint->node_id().short_id();
  auto on_changed = family_changed(app->family, registry::now);
  auto open_blobs = [app] { return blob_store(*app); };
  std::shared_ptr<blobs::Blobs> blobs = co_await core::blocking(std::move(open_blobs));
  try {
    auto router = host::spawn_family(std::move(endpoint), registry::Home::open(app->dir),
                                     app->activity, std::move(on_changed), std::move(on_chat),
                                     std::move(blobs), std::move(webrtc));
    app->router = std::move(router);
    set_status(*app, status::Online{std::move(short_id)});
  } catch (const std::exception& e) {
    set_status(*app, status::Error{core::chain(e)});
  }
}

// Not a default argument: GCC 12 fails on a braced default of a coroutine's parameter.
core::Task<void> start_host(std::shared_ptr<App> app, family::OnChat on_chat) {
  return start_host(std::move(app), std::move(on_chat), rtc::Options{});
}

core::Task<void> start_host(shell::App handle) {
  return start_host(handle.state<App>(), chat_callback(handle));
}

family::OnChanged family_changed(std::shared_ptr<family::Family> family,
                                 std::function<std::uint64_t()> clock) {
  return [family = std::move(family), clock = std::move(clock)] {
    auto now = clock();
    auto previous = family->last_changed.exchange(now);
    // The first test keeps the unsigned subtraction from wrapping when the clock steps back. Since
    // each call replaces the time, calls at 100, 129 and 131 are 29 and 2 seconds apart and the
    // last two wake nothing.
    if (previous <= now && now - previous >= changed_gap) {
      // Set before the notify, so that whoever it wakes finds the flag already set.
      family->forced = true;
      family->wake.notify_one();
    }
  };
}

family::OnChat chat_callback(shell::App handle) {
  return [handle = std::move(handle)](const std::string& node, const proto::Chat& chat) {
    return chat::received(handle, node, chat);
  };
}

void spawn_node_task(shell::App& handle) {
  auto tray = handle.tray_by_id("main");
  // The lambda captures nothing and takes its state as parameters: those are kept in the
  // coroutine's frame, while captures would be lost with the lambda object.
  auto task = [](shell::App handle, std::optional<shell::Tray> tray) -> core::Task<void> {
    co_await start_host(handle);
    co_await watch(handle, std::move(tray));
  };
  core::spawn(handle.executor(), task(handle, std::move(tray)), "lumora_desktop", "nœud");
}

}  // namespace lumora::desktop

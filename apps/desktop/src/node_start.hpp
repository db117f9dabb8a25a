// This computer's node in the desktop program: its (re)start under App's router lock, the
// blob store opened once per run, and the two callbacks through which the family protocol
// reaches the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/task.hpp"
#include "family.hpp"
#include "family_client.hpp"
#include "rtc.hpp"
#include "shell/shell.hpp"

namespace lumora::desktop {

struct App;

// Rebuilds the node: shuts the running one down, binds a new endpoint from the registry
// and the node key, assembles the router; the outcome is App's `router` and `status`.
// Never throws; calls run one after the other. `webrtc` says where browser guests' peer
// connections gather (every IPv4 interface; tests in a loopback-only namespace name
// 127.0.0.1).
core::Task<void> start_host(std::shared_ptr<App> app, family::OnChat on_chat, rtc::Options webrtc);
core::Task<void> start_host(std::shared_ptr<App> app, family::OnChat on_chat);
core::Task<void> start_host(shell::App handle);

// The family-changed callback: wakes the family loop for a call at least 30 s after the
// previous call (the time of every call is kept).
family::OnChanged family_changed(std::shared_ptr<family::Family> family,
                                 std::function<std::uint64_t()> clock);
// The chat callback: hands the message to the chat reception, and takes it once it is
// written.
family::OnChat chat_callback(shell::App handle);

// The node task of the set-up hook: the node's first start, then the watch loop.
void spawn_node_task(shell::App& handle);

}  // namespace lumora::desktop

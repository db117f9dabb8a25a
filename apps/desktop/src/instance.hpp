// The instance this computer uses (relay, guests' web app, STUN server), named by one
// address in the settings, and the change of it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "family.hpp"
#include "registry.hpp"
#include "shell/shell.hpp"

namespace lumora::desktop {

struct App;

// The instance address the registry names: its first relay, unless there is none or the
// web-app origin is still the built-in one.
std::optional<std::string> instance(const registry::Registry& r);

// The three instance settings made from one cleaned address.
struct InstanceSettings {
  std::string relay;  // "https://{host}": the relay and the web-app origin
  std::string stun;   // "stun:{host before any ':'}:3478"
};

// What the user typed, cleaned: blanks at both ends, any run of leading "https://" then
// of "http://", and trailing "/" removed. Nothing when the rest is empty or still holds a
// "/" or a space.
std::optional<InstanceSettings> clean_address(std::string_view address);

// Load, change, save of the registry of `dir`, under the registry's writer lock.
void edit(const std::filesystem::path& dir, const std::function<void(registry::Registry&)>& change);

// Replaces the instance settings (after checking the relay text with the endpoint
// builder) and restarts the node; answers the relay text. Refusals are `bad_address`.
core::Task<std::string> set_instance(std::shared_ptr<App> app, family::OnChat on_chat,
                                     std::string address);
core::Task<std::string> set_instance(shell::App handle, std::string address);

}  // namespace lumora::desktop

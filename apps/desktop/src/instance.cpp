/*
 * Turns one typed address into the relay, web-app and STUN settings, and reads the current
 * instance back from the registry. set_instance() cleans the address, saves the settings on a
 * blocking thread and only then starts the host, so a failed save never reaches the restart.
 */
#include "instance.hpp"

#include <fmt/format.h>

#include "app.hpp"
#include "chat.hpp"
#include "core/error.hpp"
#include "i18n.hpp"
#include "node.hpp"
#include "node_start.hpp"

namespace lumora::desktop {

namespace {

// Drops every copy of `prefix` at the start of `text`.
void strip_all(std::string_view& text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
}

}  // namespace

std::optional<std::string> instance(const registry::Registry& r) {
  if (r.relays.empty() || r.webapp == registry::default_webapp()) return std::nullopt;
  return r.relays.front();
}

std::optional<InstanceSettings> clean_address(std::string_view address) {
  auto text = chat::trim(address);
  strip_all(text, "https://");
  strip_all(text, "http://");
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text.find_first_of("/ ") != std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, text.find(':'));
  return InstanceSettings{fmt::format("https://{}", text), fmt::format("stun:{}:3478", host)};
}

void edit(const std::filesystem::path& dir,
          const std::function<void(registry::Registry&)>& change) {
  registry::Home::open(dir).update([&](registry::Registry& r) { change(r); });
}

core::Task<std::string> set_instance(std::shared_ptr<App> app, family::OnChat on_chat,
                                     std::string address) {
  auto settings = clean_address(address);
  if (!settings) throw core::Error(std::string(i18n::t().bad_address));
  // The endpoint builder is called only for its refusal, before the first assignment, so a
  // rejected relay leaves `r` untouched.
  auto change = [s = *settings](registry::Registry& r) {
    (void)host::endpoint_builder({s.relay});
    r.relays = {s.relay};
    r.webapp = s.relay;
    r.stun = {s.stun};
  };
  auto job = [dir = app->dir, change] { edit(dir, change); };
  co_await core::blocking(std::move(job));
  co_await start_host(app, std::move(on_chat));
  co_return settings->relay;
}

core::Task<std::string> set_instance(shell::App handle, std::string address) {
  return set_instance(handle.state<App>(), chat_callback(handle), std::move(address));
}

}  // namespace lumora::desktop

// The page's command set: the one table of the 26 names with their bodies, the typed
// reading of a call's arguments, and the bodies of the node and registry commands.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "shell/shell.hpp"

namespace lumora::desktop {

// Every name the page may call. A call whose name is not one of these, byte for byte, is
// not handled.
inline constexpr std::array<std::string_view, 26> command_names = {
    "snapshot",         "set_lang",           "add_zadud",
    "remove_zadud",     "create_invite",      "revoke",
    "set_instance",     "set_autostart",      "update_now",
    "family_refresh",   "family_list",        "family_search",
    "family_download",  "family_open",        "family_cancel",
    "family_join",      "family_create",      "family_invite",
    "family_leave",     "family_remove",      "family_cancel_invite",
    "family_add_zadud", "family_set_visible", "chat_list",
    "chat_read",        "chat_send"};

// A call's arguments, read by key. A missing required key or a value of another JSON type
// fails with the reader's text ("missing field `lang`", "invalid type for `enabled`: ...");
// an optional key that is absent or null is none; an unsigned number refuses a negative
// or fractional value.
class Args {
 public:
  explicit Args(const shell::Json& args) : fields_(args, "arguments") {}

  std::string text(std::string_view key) const { return fields_.text(key); }
  std::optional<std::string> opt_text(std::string_view key) const { return fields_.opt_text(key); }
  bool boolean(std::string_view key) const { return fields_.boolean(key); }
  std::uint64_t u64(std::string_view key) const { return fields_.u64(key); }
  std::optional<std::uint64_t> opt_u64(std::string_view key) const { return fields_.opt_u64(key); }

 private:
  core::json::Fields fields_;
};

// The answer of a body in the key order it was built with.
inline shell::Answer answer(core::json::Ordered v) {
  return v;
}

// The one command table. Synchronous bodies run on the thread the shell delivers the call
// on and must not wait for the network; asynchronous ones run as tasks on the runtime and
// answer once when they end. A body's failure answers its error chain as one text.
class Dispatcher {
 public:
  using Entry = shell::Commands::Entry;

  // Throws std::logic_error for a name outside command_names or registered twice.
  Dispatcher& sync(std::string_view name, shell::SyncCommand body);
  Dispatcher& async(std::string_view name, shell::AsyncCommand body);

  // The body of `name`, matched whole; null when none is registered under it.
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return table_.size(); }

  // The table as the window shell takes it.
  shell::Commands commands() const;

 private:
  Dispatcher& add(std::string_view name, Entry body);
  std::map<std::string, Entry, std::less<>> table_;
};

// The program's commands, one register call per area. The download commands
// (family_download, family_open, family_cancel) are registered by the download queue.
void register_node_commands(Dispatcher& d);
void register_group_commands(Dispatcher& d);
void register_browse_commands(Dispatcher& d);
void register_chat_commands(Dispatcher& d);

// Bodies of the registry commands, on the data folder `dir`; each load-change-save holds
// the registry's writer lock. Failures throw core::Error with the chain.

// A name of only white space counts as none: the share is named after its folder.
void add_zadud(const std::filesystem::path& dir, const std::filesystem::path& path,
               const std::optional<std::string>& name);
void remove_zadud(const std::filesystem::path& dir, std::string_view id);
void revoke(const std::filesystem::path& dir, std::string_view id);
// Selects the language; the tray menu is rebuilt (through `rebuild_tray`) only when it
// changed.
void set_lang(std::string_view lang, const std::function<void()>& rebuild_tray);

}  // namespace lumora::desktop

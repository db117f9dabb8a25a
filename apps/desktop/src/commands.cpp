/*
 * Registers bodies for the page's commands and turns the table into the form the window shell
 * takes. A call's JSON arguments pass through Args, the typed values go to a plain function
 * working on the data folder or the shared App, and commands that only change something answer
 * with an empty Json. Registration comes first, since commands() passes on the table as it stands
 * at that moment. The registry bodies take a folder and no shell handle, so they can run without a
 * window.
 */
#include "commands.hpp"

#include <algorithm>
#include <stdexcept>

#include "app.hpp"
#include "browse.hpp"
#include "chat.hpp"
#include "i18n.hpp"
#include "instance.hpp"
#include "invite.hpp"
#include "registry.hpp"
#include "snapshot.hpp"
#include "update.hpp"

namespace lumora::desktop {

Dispatcher& Dispatcher::add(std::string_view name, Entry body) {
  if (std::find(command_names.begin(), command_names.end(), name) == command_names.end()) {
    throw std::logic_error("no such command: " + std::string(name));
  }
  // emplace leaves an existing entry untouched, so a second registration fails here and does not
  // replace the first body.
  if (!table_.emplace(std::string(name), std::move(body)).second) {
    throw std::logic_error("command registered twice: " + std::string(name));
  }
  return *this;
}

Dispatcher& Dispatcher::sync(std::string_view name, shell::SyncCommand body) {
  return add(name, Entry(std::move(body)));
}

Dispatcher& Dispatcher::async(std::string_view name, shell::AsyncCommand body) {
  return add(name, Entry(std::move(body)));
}

// The pointer leads into a map node, so it stays valid while further commands are added, but not
// beyond the Dispatcher.
const Dispatcher::Entry* Dispatcher::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

shell::Commands Dispatcher::commands() const {
  shell::Commands c;
  for (const auto& [name, entry] : table_) {
    std::visit(
        [&, &name = name](const auto& fn) {
          using F = std::decay_t<decltype(fn)>;
          // The type held by the variant picks the call; a further body type would fall into the
          // else branch and have to fit async().
          if constexpr (std::is_same_v<F, shell::SyncCommand>) {
            c.sync(name, fn);
          } else {
            c.async(name, fn);
          }
        },
        entry);
  }
  return c;
}

void add_zadud(const std::filesystem::path& dir, const std::filesystem::path& path,
               const std::optional<std::string>& name) {
  std::optional<std::string> given;
  // trim only decides whether the name is blank: "  " becomes none, while " Photos " is passed on
  // with its spaces.
  if (name && !chat::trim(*name).empty()) given = *name;
  registry::Home::open(dir).update([&](registry::Registry& r) { r.add_zadud(path, given); });
}

void remove_zadud(const std::filesystem::path& dir, std::string_view id) {
  registry::Home::open(dir).update([&](registry::Registry& r) { r.remove_zadud(id); });
}

void revoke(const std::filesystem::path& dir, std::string_view id) {
  registry::Home::open(dir).update([&](registry::Registry& r) { r.revoke(id); });
}

void set_lang(std::string_view lang, const std::function<void()>& rebuild_tray) {
  if (i18n::set(lang)) rebuild_tray();
}

namespace {

// The returned pointer lives until the end of the calling expression, so a reference such as
// state(app)->dir holds for the whole call.
std::shared_ptr<App> state(const shell::App& app) {
  return app.state<App>();
}

}  // namespace

void register_node_commands(Dispatcher& d) {
  d.sync("snapshot", [](shell::App& app, const shell::Json&) {
    return answer(snapshot(*state(app), [&app] { return app.autostart_enabled(); }));
  });
  d.sync("set_lang", [](shell::App& app, const shell::Json& args) {
    set_lang(Args(args).text("lang"), [&app] {
      // Without a tray of this id the language still changes; there is just no menu to replace.
      if (auto tray = app.tray_by_id("main")) tray->set_menu(tray_menu());
    });
    return shell::Json();
  });
  d.sync("add_zadud", [](shell::App& app, const shell::Json& args) {
    Args a(args);
    add_zadud(state(app)->dir, a.text("path"), a.opt_text("name"));
    return shell::Json();
  });
  d.sync("remove_zadud", [](shell::App& app, const shell::Json& args) {
    remove_zadud(state(app)->dir, Args(args).text("id"));
    return shell::Json();
  });
  d.sync("revoke", [](shell::App& app, const shell::Json& args) {
    revoke(state(app)->dir, Args(args).text("id"));
    return shell::Json();
  });
  d.sync("create_invite", [](shell::App& app, const shell::Json& args) {
    return answer(create_invite(state(app)->dir, InviteArgs::from_json(args)).to_json());
  });
  // Handle and arguments come by value because the task can outlive the call that started it;
  // references to the caller's objects could dangle after the first co_await.
  d.async("set_instance", [](shell::App app, shell::Json args) -> core::Task<shell::Answer> {
    auto address = Args(args).text("address");
    co_return shell::Json(co_await set_instance(app, std::move(address)));
  });
  d.sync("set_autostart", [](shell::App& app, const shell::Json& args) {
    if (Args(args).boolean("enabled")) {
      app.enable_autostart();
    } else {
      app.disable_autostart();
    }
    return shell::Json();
  });
  d.async("update_now", [](shell::App app, shell::Json args) { return update_now(app, args); });
  d.sync("family_refresh", [](shell::App& app, const shell::Json&) {
    // Only sets marks and wakes a waiter, which is why a synchronous body will do.
    state(app)->family->refresh();
    return shell::Json();
  });
}

// A missing or mistyped argument fails in Args, before list or search is entered.
void register_browse_commands(Dispatcher& d) {
  d.sync("family_list", [](shell::App& app, const shell::Json& args) {
    Args a(args);
    return answer(
        family::list(*state(app)->family, a.text("node"), a.text("zadud"), a.text("path")));
  });
  d.sync("family_search", [](shell::App& app, const shell::Json& args) {
    Args a(args);
    return answer(
        family::search(*state(app)->family, a.text("node"), a.text("zadud"), a.text("query")));
  });
}

}  // namespace lumora::desktop

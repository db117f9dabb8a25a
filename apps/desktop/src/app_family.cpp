/*
 * Ties the family client to the running program. family_loop() packs the callbacks that
 * family::run works with: the endpoint of the current router, desktop notifications and chat
 * delivery. The page's download commands unpack their JSON arguments and pass them on with the
 * download folder or the file opener.
 */
#include "app_family.hpp"

#include <gio/gio.h>
#include <glib.h>

#include "app.hpp"
#include "commands.hpp"

namespace lumora::desktop {

std::optional<std::filesystem::path> download_folder() {
  // GLib owns the returned string, so it is copied into the path and not freed. It is null when
  // the desktop defines no such folder.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

std::shared_ptr<const family::Loop> family_loop(std::shared_ptr<App> app, family::Notifier notify) {
  auto loop = std::make_shared<family::Loop>();
  loop->endpoint = [app]() -> core::Task<std::shared_ptr<p2p::Endpoint>> {
    // The guard is held until the endpoint has been read, so a node restart cannot swap the router
    // in between. Each call looks again and so sees a replaced router.
    auto guard = co_await app->router_lock.lock();
    if (!app->router) co_return nullptr;
    co_return app->router->endpoint();
  };
  loop->notify = std::move(notify);
  loop->deliver_chat = [](std::shared_ptr<family::Family> f, registry::Member member,
                          std::shared_ptr<guest::Guest> conn) {
    return f->deliver_chat(std::move(member), std::move(conn));
  };
  return loop;
}

std::shared_ptr<const family::Loop> family_loop(shell::App handle) {
  return family_loop(handle.state<App>(),
                     [handle](std::string text) { notify(handle, std::move(text)); });
}

void spawn_family_loop(shell::App& handle) {
  // The state is taken inside the task: a shell built without it (a window test) has no
  // family loop and still starts.
  auto task = [](shell::App handle) -> core::Task<void> {
    auto app = handle.state<App>();
    co_await family::run(app->family, family_loop(handle));
  };
  // The handle is a by-value parameter, so the coroutine frame keeps its own copy. A capture would
  // live in the lambda object, which is gone once this function returns.
  core::spawn(handle.executor(), task(handle), "lumora_desktop::family", "boucle familiale");
}

std::uint64_t family_download(shell::App& handle, std::string_view node, std::string_view zadud,
                              std::string_view path) {
  return family::family_download(*handle.state<App>()->family, download_folder(), node, zadud,
                                 path);
}

void family_cancel(shell::App& handle, std::uint64_t id) {
  family::family_cancel(*handle.state<App>()->family, id);
}

void open_with_default_app(const std::filesystem::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  // Both calls share `error`. The launch runs only if the conversion succeeded, so it starts with
  // `error` still null, as GLib requires.
  if (uri) {
    // The desktop's association for the file's type, started as its own process: no
    // command line is ever put together from the file's name.
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
  }
  if (error) {
    // The exception is built before g_error_free releases the message.
    core::Error e(error->message);
    g_error_free(error);
    throw e;
  }
}

void family_open(shell::App& handle, std::uint64_t id) {
  family::family_open(*handle.state<App>()->family, id, open_with_default_app);
}

void register_download_commands(Dispatcher& d) {
  d.sync("family_download", [](shell::App& app, const shell::Json& args) {
    Args a(args);
    return shell::Json(family_download(app, a.text("node"), a.text("zadud"), a.text("path")));
  });
  d.sync("family_cancel", [](shell::App& app, const shell::Json& args) {
    family_cancel(app, Args(args).u64("id"));
    return shell::Json();
  });
  d.sync("family_open", [](shell::App& app, const shell::Json& args) {
    family_open(app, Args(args).u64("id"));
    return shell::Json();
  });
}

}  // namespace lumora::desktop

/*
 * Starts the desktop program and connects the window shell to the shared `App` state. run() finds
 * the data folder, repairs the registry, loads the saved totals and recent transfers, then builds
 * the shell and enters its event loop. The builder hands `App` to the shell, and hooks and tasks
 * fetch it from there with state<App>(). The set-up hook installs the tray and starts the
 * background loops on the runtime's executor. Closing a window hides it, and the tray's quit item
 * ends the program.
 */
#include "app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app_family.hpp"
#include "chat_commands.hpp"
#include "chat_received.hpp"
#include "commands.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "i18n.hpp"
#include "instance.hpp"
#include "invite.hpp"
#include "node_start.hpp"
#include "update.hpp"

extern "C" void lumora_resources_register_resource(void);

namespace lumora::desktop {

void register_resources() {
  // A function-local static is initialised once, even with concurrent callers, so repeated calls
  // register the resources a single time.
  static const bool done = [] {
    lumora_resources_register_resource();
    return true;
  }();
  (void)done;
}

namespace {

// Stops start-up: the message on standard error, exit status 101.
[[noreturn]] void stop(const std::string& message) {
  std::cerr << message << std::endl;
  // _Exit runs no destructors or exit handlers and need not flush C streams, so they are flushed
  // here first.
  std::fflush(nullptr);
  std::_Exit(101);
}

// An empty HOME counts as unset here, and the password database is asked next.
std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry matches, leaving `found` null, so both are checked.
  // pw_dir points into `buf`, and the path copies it before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads decimal digits after at most one '+'. Empty, non-digit and overflowing input all give 0,
// so callers cannot tell them from a real zero.
std::uint64_t parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

core::json::Ordered status_json(const Status& s) {
  core::json::Ordered out;
  // The branch is chosen at compile time for each alternative. A new alternative without a branch
  // here would still compile and leave `out` without a state.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, status::Starting>) {
          out["state"] = "starting";
        } else if constexpr (std::is_same_v<V, status::Online>) {
          out["state"] = "online";
          out["detail"] = v.detail;
        } else if constexpr (std::is_same_v<V, status::Offline>) {
          out["state"] = "offline";
          out["detail"] = v.detail;
        } else if constexpr (std::is_same_v<V, status::Error>) {
          out["state"] = "error";
          out["detail"] = v.detail;
        }
      },
      s);
  return out;
}

std::optional<std::filesystem::path> data_folder() {
  // getenv returns null only for an unset variable, so an empty value gives an empty path, and
  // files joined to it are relative to the working directory.
  if (const char* dir = std::getenv("LUMORA_HOME")) return std::filesystem::path(dir);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".lumora-share";
}

bool names_instance(const registry::Registry& r) {
  if (r.webapp == older_webapp) return false;
  if (r.relays.empty()) return false;
  return r.webapp != registry::default_webapp();
}

void repair_instance(const registry::Home& home) {
  registry::Registry r;
  try {
    r = home.load();
  } catch (const std::exception& e) {
    // An unreadable registry is left exactly as it is; the node will not start on it, and
    // the user learns why here and in its status.
    std::cerr << fmt::format("registre illisible : {}", core::chain(e)) << std::endl;
    return;
  }
  if (names_instance(r)) return;
  auto origin = fmt::format("https://{}", instance_host);
  // Web app, relays and STUN servers are replaced together, so no entry of the old lists stays
  // beside the new origin. The other fields go back as loaded.
  r.webapp = origin;
  r.relays = {origin};
  r.stun = {fmt::format("stun:{}:3478", instance_host)};
  try {
    home.save(r);
  } catch (const std::exception& e) {
    std::cerr << fmt::format("passage à {} : {}", instance_host, core::chain(e)) << std::endl;
  }
}

std::pair<std::uint64_t, std::uint64_t> parse_stats(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Stops after two words: "12 3400 x" gives {12, 3400}, "12" gives {12, 0} and "abc 5" gives {0,
  // 5}.
  while (i < text.size() && pieces.size() < 2) {
    while (i < text.size() && is_space(text[i])) ++i;
    auto start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return {pieces.size() > 0 ? parse_u64(pieces[0]) : 0,
          pieces.size() > 1 ? parse_u64(pieces[1]) : 0};
}

std::pair<std::uint64_t, std::uint64_t> read_stats(const std::filesystem::path& dir) {
  std::optional<std::string> text;
  try {
    // Two numbers: anything larger is not ours.
    text = core::read_file(dir / "stats", 4096);
  } catch (const std::exception&) {
  }
  // No file, a failed read and text that is not UTF-8 all count as no totals, so start-up goes on.
  if (!text || !core::valid_utf8(*text)) return {0, 0};
  return parse_stats(*text);
}

std::vector<activity::Sent> read_recent(const std::filesystem::path& dir) {
  try {
    // Twenty transfers: a megabyte is many times that.
    auto text = core::read_file(dir / "recent.json", std::uint64_t{1} << 20);
    if (!text) return {};
    auto v = core::json::parse(*text);
    if (!v.is_array()) return {};
    std::vector<activity::Sent> list;
    // The surrounding catch covers the whole loop, so one entry that from_json refuses by throwing
    // empties the entire list.
    for (const auto& item : v) list.push_back(activity::Sent::from_json(item));
    return list;
  } catch (const std::exception&) {
    return {};
  }
}

std::string human(std::uint64_t bytes) {
  const auto& d = i18n::t();
  if (bytes < 1024) return fmt::format("{} {}", bytes, d.units[0]);
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t k = 1;
  // 1536 bytes become 1.5 with units[1], and 1048576 become 1.0 with units[2]. The bound on `k`
  // keeps the index within units[4], whose number may then grow past 1024.
  while (v >= 1024.0 && k < 4) {
    v /= 1024.0;
    ++k;
  }
  auto number = fmt::format("{:.1f}", v);
  std::string out;
  // fmt writes '.' whatever the locale, so the separator of the user's language is put in by hand.
  for (char c : number) {
    if (c == '.') {
      out += d.decimal_sep;
    } else {
      out += c;
    }
  }
  return fmt::format("{} {}", out, d.units[k]);
}

void notify(const shell::App& app, std::string body) {
  app.notify(std::string(product), std::move(body));
}

shell::Menu tray_menu() {
  const auto& d = i18n::t();
  return {{"open", std::string(d.tray_open)},
          shell::MenuItem::separator(),
          {"quit", std::string(d.tray_quit)}};
}

void show_main(shell::App& app) {
  auto window = app.window("main");
  if (!window) return;
  // Undoes both ways the window can be out of sight, minimised or hidden by on_window_event,
  // before asking for the focus.
  window->unminimize();
  window->show();
  window->set_focus();
}

void on_tray_menu(shell::App& app, const std::string& item) {
  // The ids must match those given in tray_menu(); any other id is ignored.
  if (item == "open") {
    show_main(app);
  } else if (item == "quit") {
    app.exit(0);
  }
}

void on_setup(shell::App& app) {
  // The icon is linked into the program, so register_resources() has to run before this hook.
  auto icon = shell::resource_bytes("/lumora/icons/tray.png");
  if (!icon) throw core::Error("tray icon missing from the program");
  app.tray({.id = "main",
            .icon_png = *icon,
            .tooltip = std::string(product),
            .menu = tray_menu(),
            .on_menu = on_tray_menu});
  core::spawn(app.executor(), update_loop(app), "lumora_desktop", "update_loop");
  spawn_family_loop(app);
}

void on_page_load(shell::Window& window, shell::PageLoad load) {
  // shell_config() creates the main window invisible; showing it once the page has loaded spares
  // the user an empty frame.
  if (window.label() == "main" && load == shell::PageLoad::finished) window.show();
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  // Without this the window would close, and the tray's open item would have nothing to bring
  // back.
  event.prevent_close();
  window.hide();
}

shell::Config shell_config(const std::filesystem::path& dir) {
  shell::Config c;
  c.product = std::string(product);
  c.identifier = "lumora-zadud";
  c.windows = {{.label = "main",
                .page = "index.html",
                .title = std::string(product),
                .width = 1000,
                .height = 780,
                .min_width = 420,
                .min_height = 400,
                .centre = true,
                .visible = false}};
  // Content comes from the program itself. The two exceptions are images in data: URLs and inline
  // styles, which the browser engine would otherwise refuse.
  c.csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
  c.assets = shell::resource_assets("/lumora/dist");
  c.data_dir = dir;
  return c;
}

Dispatcher program_commands() {
  Dispatcher d;
  register_node_commands(d);
  register_group_commands(d);
  register_browse_commands(d);
  register_chat_commands(d);
  register_download_commands(d);
  return d;
}

shell::Builder shell_builder(std::shared_ptr<App> app, asio::any_io_executor ex) {
  // `app` is moved into manage() below, so the window-event handler needs its own reference.
  auto focus = app;
  shell::Builder b;
  b.plugin(shell::DialogPlugin{})
      .plugin(shell::OpenerPlugin{{std::string(whatsapp_host)}})
      .plugin(shell::NotificationPlugin{})
      .plugin(shell::AutostartPlugin{});
  // The self-update plug-in comes here, after start at login.
  b.manage(std::make_shared<shell::update::Updater>(update_config(), std::string(version)));
  b.manage(std::move(app))
      .runtime(std::move(ex))
      .setup([](shell::App& a) {
        // Runs first, so a missing tray icon throws before the message and node tasks are started.
        on_setup(a);
        core::spawn(a.executor(), chat_push_loop(a.state<App>()), "lumora_desktop", "messages");
        spawn_node_task(a);
      })
      .on_page_load(on_page_load)
      .on_window_event([focus](shell::Window& w, shell::WindowEvent& e) {
        if (w.label() == "main") track_focus(*focus, e);
        on_window_event(w, e);
      })
      .invoke_handler(program_commands().commands());
  return b;
}

int run() {
  register_resources();
  auto dir = data_folder();
  if (!dir) stop("dossier personnel introuvable");
  // Optional, because the home is opened inside the try but used after it.
  std::optional<registry::Home> home;
  try {
    home.emplace(registry::Home::open(*dir));
  } catch (const std::exception& e) {
    stop("dossier de données inaccessible: " + core::chain(e));
  }
  // Comes before the shell is built, so the node task spawned at set-up starts after the registry
  // is repaired.
  repair_instance(*home);
  auto [files, bytes] = read_stats(*dir);
  auto activity = activity::Activity::create(files, bytes);
  if (auto recent = read_recent(*dir); !recent.empty()) activity->set_recent(std::move(recent));

  // Static, so it outlives `app` and the shell, which hold its executor and are destroyed when
  // run() returns.
  static core::Runtime runtime;
  auto app = std::make_shared<App>(*dir, activity, runtime.executor());
  // Set before the shell exists, because the loops started at set-up read app->family without a
  // null check.
  app->family = family::Family::create(runtime.executor(), *dir);
  try {
    auto shell = shell_builder(app, runtime.executor()).build(shell_config(*dir));
    return shell.run();
  } catch (const std::exception& e) {
    stop("échec du lancement de Lumora Zadud: " + core::chain(e));
  }
}

}  // namespace lumora::desktop

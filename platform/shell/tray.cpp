// The tray icon through libayatana-appindicator. Its title is the only text the library
// exports, and hosts show it as the tooltip.
#include <fcntl.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "shell/detail.hpp"

namespace lumora::shell {

namespace {

// The data one menu item needs when it is clicked. The link to the core is weak because the core's
// tray table holds the menu whose signal closures own these records: a strong pointer would form a
// cycle. The strings are copies, since the Menu they come from may be gone by then.
struct Clicked {
  std::weak_ptr<Core> core;
  std::string tray;
  std::string item;
};

// GLib calls this when it destroys the closure, so each record lives exactly as long as its signal
// connection.
void free_clicked(gpointer data, GClosure*) {
  delete static_cast<Clicked*>(data);
}

// Finds the tray again by id on each click, so a click for a tray no longer in the table does
// nothing.
void on_item(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<Clicked*>(data);
  core::guarded("shell tray menu", [c] {
    auto core = c->core.lock();
    if (!core) return;
    auto it = core->trays.find(c->tray);
    if (it == core->trays.end() || !it->second.on_menu) return;
    auto app = Detail::app(core);
    it->second.on_menu(app, c->item);
  });
}

// An item with an empty id becomes a separator and its label is ignored.
GtkMenu* build_menu(Core& core, const std::string& tray, const Menu& menu) {
  auto* m = GTK_MENU(gtk_menu_new());
  for (const auto& item : menu) {
    GtkWidget* w = nullptr;
    if (item.id.empty()) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.label.c_str());
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item),
                            new Clicked{core.self, tray, item.id}, free_clicked, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(GTK_WIDGET(m));
  // A new widget carries a floating reference. Sinking it gives the caller a reference of its own,
  // which set_menu later releases.
  return GTK_MENU(g_object_ref_sink(m));
}

// The library takes icons by name from a folder, so the image goes into a private one.
std::string icon_folder(const std::string& id, std::span<const std::byte> png) {
  if (png.size() < 8 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
    throw core::Error("tray icon is not a PNG image");
  }
  auto pattern = std::string(g_get_tmp_dir()) + "/lumora-tray-XXXXXX";
  // mkdtemp fills in the X's in place, so `pattern` is the real folder path from here on.
  if (!::mkdtemp(pattern.data())) throw core::from_errno(errno, "creating the tray icon folder");
  // The file name without ".png" must equal the icon name that App::tray passes: id "main" gives
  // "main-icon.png" here and "main-icon" there.
  auto file = pattern + "/" + id + "-icon.png";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw core::from_errno(errno, "writing the tray icon");
  try {
    core::with_context("writing the tray icon", [&] { core::write_all(fd, png); });
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return pattern;
}

}  // namespace

Tray App::tray(TrayConfig config) const {
  auto& core = *core_;
  if (config.id.empty()) throw core::Error("tray icon without an id");
  // Checked before icon_folder runs, so a duplicate id leaves no folder behind.
  if (core.trays.count(config.id)) throw core::Error("tray icon " + config.id + " exists already");
  TrayState state;
  state.icon_dir = icon_folder(config.id, config.icon_png);
  auto icon = config.id + "-icon";
  state.indicator = app_indicator_new_with_path(config.id.c_str(), icon.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                state.icon_dir.c_str());
  if (!state.indicator) throw core::Error("tray icon could not be created");
  app_indicator_set_title(state.indicator, config.tooltip.c_str());
  state.on_menu = std::move(config.on_menu);
  auto& slot = core.trays[config.id] = std::move(state);
  slot.menu = build_menu(core, config.id, config.menu);
  app_indicator_set_menu(slot.indicator, slot.menu);
  // An indicator starts passive, that is hidden, so it is shown only once its menu is in place.
  app_indicator_set_status(slot.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Tray(core_, config.id);
}

std::optional<Tray> App::tray_by_id(std::string_view id) const {
  if (!core_->trays.count(std::string(id))) return std::nullopt;
  return Tray(core_, std::string(id));
}

void Tray::set_tooltip(std::string text) const {
  on_main([core = core_, id = id_, text = std::move(text)] {
    auto it = core->trays.find(id);
    if (it != core->trays.end()) app_indicator_set_title(it->second.indicator, text.c_str());
  });
}

void Tray::set_menu(Menu menu) const {
  on_main([core = core_, id = id_, menu = std::move(menu)] {
    auto it = core->trays.find(id);
    if (it == core->trays.end()) return;
    auto* m = build_menu(*core, id, menu);
    // The indicator moves to the new menu before the old one loses our reference.
    app_indicator_set_menu(it->second.indicator, m);
    if (it->second.menu) g_object_unref(it->second.menu);
    it->second.menu = m;
  });
}

}  // namespace lumora::shell

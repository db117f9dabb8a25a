#include "chat_received.hpp"

#include "app.hpp"
#include "i18n.hpp"
#include "registry.hpp"

namespace lumora::chat {

namespace {

std::string sender_name(const std::filesystem::path& dir, const std::string& from) {
  try {
    if (auto m = registry::Home::open(dir).load().member(from)) return m->name;
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

void received(Chats& chats, const std::filesystem::path& dir, const std::function<bool()>& focused,
              const std::function<void(std::string)>& notify, const std::string& from,
              const proto::Chat& chat) {
  try {
    if (!chats.receive(from, chat)) return;
    if (focused()) return;
    notify(i18n::t().chat_line(sender_name(dir, from), chat.text));
  } catch (const std::exception&) {
    // The store reports its own failures; the sender is answered either way.
  }
}

void received(const shell::App& handle, const std::string& from, const proto::Chat& chat) {
  std::shared_ptr<desktop::App> app;
  try {
    app = handle.state<desktop::App>();
  } catch (const std::exception&) {
    return;
  }
  received(
      *app->family->chats, app->dir, [&] { return app->main_focused.load(); },
      [&](std::string text) { desktop::notify(handle, std::move(text)); }, from, chat);
}

}  // namespace lumora::chat

namespace lumora::desktop {

void track_focus(App& app, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::focused) app.main_focused = true;
  // A close request hides the window (or closes it): either way it no longer has the focus,
  // whether or not the system reports the focus leaving a window that was unmapped.
  if (event.kind == Kind::unfocused || event.kind == Kind::destroyed ||
      event.kind == Kind::close_requested) {
    app.main_focused = false;
  }
}

}  // namespace lumora::desktop

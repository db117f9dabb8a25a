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

core::Task<bool> received(std::shared_ptr<Chats> chats, std::filesystem::path dir,
                          std::function<bool()> focused, std::function<void(std::string)> notify,
                          std::string from, proto::Chat chat) {
  try {
    if (chats->receive(from, chat) && !focused()) {
      notify(i18n::t().chat_line(sender_name(dir, from), chat.text));
    }
  } catch (const std::exception&) {
    // The store reports its own failures; what was stored is still written below.
  }
  try {
    // Also for a message already stored: the sender asks again when an earlier answer was
    // lost or refused, and may forget it only once it is on disk.
    co_return co_await chats->flush();
  } catch (const std::exception&) {
    co_return false;
  }
}

core::Task<bool> received(shell::App handle, std::string from, proto::Chat chat) {
  std::shared_ptr<desktop::App> app;
  try {
    app = handle.state<desktop::App>();
  } catch (const std::exception&) {
    co_return false;
  }
  // Named first: GCC mishandles a lambda temporary that lives across a co_await.
  std::function<bool()> focused = [app] { return app->main_focused.load(); };
  std::function<void(std::string)> notify = [handle](std::string text) {
    desktop::notify(handle, std::move(text));
  };
  co_return co_await received(app->family->chats, app->dir, std::move(focused), std::move(notify),
                              std::move(from), std::move(chat));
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

/*
 * Connects the page's chat commands to the family's message store and to the running node. A sent
 * message is stored first and pushed at once if a node runs; chat_push_loop() comes back for
 * messages that still wait. Both paths get the endpoint from running_endpoint(), which releases
 * the router lock before the push begins. File work and pushes go through core::blocking.
 */
#include "chat_commands.hpp"

#include "app.hpp"
#include "commands.hpp"
#include "core/error.hpp"
#include "family_directory.hpp"
#include "i18n.hpp"

namespace lumora::desktop {

namespace json = core::json;

void chat_write(family::Family& family, const std::string& group,
                const std::optional<std::string>& to, const std::string& text) {
  // The registry is loaded for each message, so the recipients follow the membership saved at that
  // moment.
  const auto reg = registry::Home::open(family.dir).load();
  const auto me = family::machine_id(family.dir);
  std::vector<std::string> recipients;
  for (const auto& f : reg.families) {
    // A code that matches no group leaves `recipients` empty, and write() decides the outcome from
    // that.
    if (f.code != group) continue;
    for (const auto& m : f.members) recipients.push_back(m.node);
  }
  switch (family.chats->write(group, recipients, me, to, text)) {
    case chat::Chats::Written::invalid_text:
      throw core::Error(std::string(i18n::t().bad_message));
    case chat::Chats::Written::nobody:
      throw core::Error(std::string(i18n::t().no_recipient));
    case chat::Chats::Written::written:
      return;
  }
}

core::Task<std::shared_ptr<p2p::Endpoint>> running_endpoint(std::shared_ptr<App> app) {
  auto guard = co_await app->router_lock.lock();
  // A router that has been shut down can still be set here, so it is treated as no running node.
  if (!app->router || app->router->is_shutdown()) co_return nullptr;
  co_return app->router->endpoint();
}

core::Task<void> chat_send(std::shared_ptr<App> app, std::string group,
                           std::optional<std::string> to, std::string text) {
  auto family = app->family;
  // Named jobs: GCC 12 mishandles a capturing lambda made inside a co_await expression.
  auto write = [family, group, to, text] { chat_write(*family, group, to, text); };
  // Awaited before the endpoint is looked up, so the message goes to the store even when no node
  // runs.
  co_await core::blocking(std::move(write));
  if (auto endpoint = co_await running_endpoint(app)) {
    auto push = [family, endpoint] { family->push_chat(endpoint); };
    co_await core::blocking(std::move(push));
  }
}

json::Ordered msg_view(const chat::Msg& m) {
  json::Ordered v = json::Ordered::object();
  v["id"] = m.id;
  v["from"] = m.from;
  v["group"] = m.group;
  v["with"] = m.with;
  v["text"] = m.text;
  v["at"] = m.at;
  v["pending"] = m.pending;
  v["read"] = m.read;
  return v;
}

json::Ordered chat_list(const chat::Chats& chats, std::uint64_t rev) {
  auto listing = chats.list(rev);
  // An empty result becomes JSON null, telling the page that its revision is current.
  if (!listing) return nullptr;
  auto msgs = json::Ordered::array();
  for (const auto& m : listing->msgs) msgs.push_back(msg_view(m));
  json::Ordered v = json::Ordered::object();
  v["rev"] = listing->rev;
  v["msgs"] = std::move(msgs);
  return v;
}

core::Task<void> chat_push_loop(std::shared_ptr<App> app,
                                std::chrono::steady_clock::duration every) {
  for (;;) {
    // Sleeps first, so the first push comes one full interval after start-up.
    co_await core::sleep(every);
    auto family = app->family;
    // Checked before the router lock is requested, so an idle round does not wait for a node
    // restart.
    if (family->chats->waiting().empty()) continue;
    if (auto endpoint = co_await running_endpoint(app)) {
      auto push = [family, endpoint] { family->push_chat(endpoint); };
      co_await core::blocking(std::move(push));
    }
  }
}

void register_chat_commands(Dispatcher& d) {
  d.sync("chat_list", [](shell::App& app, const shell::Json& args) {
    return answer(chat_list(*app.state<App>()->family->chats, Args(args).u64("rev")));
  });
  d.sync("chat_read", [](shell::App& app, const shell::Json& args) {
    app.state<App>()->family->chats->read(Args(args).text("conv"));
    return shell::Json();
  });
  // Takes `app` and `args` by value, unlike the sync handlers, because the coroutine suspends and
  // references could dangle by the time it resumes.
  d.async("chat_send", [](shell::App app, shell::Json args) -> core::Task<shell::Answer> {
    Args a(args);
    auto group = a.text("group");
    auto to = a.opt_text("to");
    auto text = a.text("text");
    auto sending = chat_send(app.state<App>(), std::move(group), std::move(to), std::move(text));
    co_await std::move(sending);
    co_return shell::Json();
  });
}

}  // namespace lumora::desktop

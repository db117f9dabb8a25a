// Delivery of the chat messages written here to the members they wait for.
#include <cstdio>
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"
#include "family_client.hpp"

namespace lumora::family {

void Family::push_chat(std::shared_ptr<p2p::Endpoint> endpoint) {
  registry::Registry reg;
  try {
    reg = registry::Home::open(dir).load();
  } catch (const std::exception&) {
  }
  const auto waiting = chats->waiting();
  if (waiting.empty()) return;
  auto deliver = [](std::shared_ptr<Family> self, std::shared_ptr<p2p::Endpoint> ep,
                    registry::Member member) -> core::Task<void> {
    std::shared_ptr<guest::Guest> conn;
    try {
      // Tasks are made in statements of their own: GCC 12 mishandles temporaries with
      // destructors inside a co_await expression.
      auto connecting = self->connect(std::move(ep), member);
      conn = co_await std::move(connecting);
    } catch (const std::exception&) {
      // Unreachable: the messages stay waiting for the next push or visit.
      co_return;
    }
    {
      std::lock_guard lock(self->online.mu);
      self->online.value[member.node] = true;
    }
    auto delivery = self->deliver_chat(std::move(member), std::move(conn));
    co_await std::move(delivery);
  };
  std::set<std::string> met;
  for (const auto& f : reg.families) {
    for (const auto& m : f.members) {
      if (!waiting.contains(m.node) || !met.insert(m.node).second) continue;
      core::spawn(endpoint->executor(), deliver(shared_from_this(), endpoint, m), "lumora_desktop",
                  "messages");
    }
  }
}

core::Task<void> Family::deliver_chat(registry::Member member, std::shared_ptr<guest::Guest> conn) {
  std::exception_ptr failed;
  try {
    chat::Send send = [conn](proto::Chat c) { return conn->chat(std::move(c)); };
    auto delivery = chats->deliver(member.node, std::move(send));
    co_await std::move(delivery);
  } catch (...) {
    failed = std::current_exception();
  }
  std::lock_guard lock(chat_errors.mu);
  auto& errors = chat_errors.value;
  if (!failed) {
    errors.erase(member.node);
    co_return;
  }
  auto text = core::chain(failed);
  auto it = errors.find(member.node);
  if (it != errors.end() && it->second == text) co_return;
  // The name and the answer come from outside: escaped, so they cannot forge a log line.
  std::fprintf(stderr, "messages pour %s : %s\n", core::escape_control(member.name).c_str(),
               core::escape_control(text).c_str());
  errors[member.node] = std::move(text);
}

}  // namespace lumora::family

// The chat commands of the page (send, list, read) and the loop that pushes waiting
// messages to the members every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chat.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "family_client.hpp"
#include "p2p/endpoint.hpp"

namespace lumora::desktop {

struct App;

// Stores a message written here for the members of `group` (or `to` alone). Refusals are
// `bad_message` and `no_recipient`; an unreadable registry or node key fails with its
// chain. Blocking (files).
void chat_write(family::Family& family, const std::string& group,
                const std::optional<std::string>& to, const std::string& text);

// The running node's endpoint, taken under the router lock (so it waits for a restart);
// null while no node runs.
core::Task<std::shared_ptr<p2p::Endpoint>> running_endpoint(std::shared_ptr<App> app);

// chat_send: stores the message, then starts its deliveries without waiting for them.
core::Task<void> chat_send(std::shared_ptr<App> app, std::string group,
                           std::optional<std::string> to, std::string text);

// chat_list: null when `rev` is the store's revision, else {"rev":..,"msgs":[Msg..]}.
core::json::Ordered chat_list(const chat::Chats& chats, std::uint64_t rev);
// One message as the page reads it; `pending` always present.
core::json::Ordered msg_view(const chat::Msg& msg);

// Every `every`, while some message waits, push_chat with the running node's endpoint.
core::Task<void> chat_push_loop(
    std::shared_ptr<App> app, std::chrono::steady_clock::duration every = std::chrono::seconds(30));

}  // namespace lumora::desktop

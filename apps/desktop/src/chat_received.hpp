// A chat message that a member's computer sent here: stored, and shown to the user unless
// the main window has the focus.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "chat.hpp"
#include "core/task.hpp"
#include "proto.hpp"
#include "shell/shell.hpp"

namespace lumora::chat {

// Stores the message in `chats`; only a new one is announced, through `notify`, and only
// when `focused` says no. The sender's name comes from the registry of `dir` (empty when
// it is not listed or cannot be read). Completes once the message is in the file, true:
// the answer then tells the sender it may forget the message, so that promise holds across
// a crash. False when the file could not be written: the sender keeps the message and
// sends it again later, and the store tries the disk again then. Never throws.
core::Task<bool> received(std::shared_ptr<Chats> chats, std::filesystem::path dir,
                          std::function<bool()> focused, std::function<void(std::string)> notify,
                          std::string from, proto::Chat chat);

// The same for the program: its chat store, its data folder, its main window's focus and
// its notifications.
core::Task<bool> received(shell::App handle, std::string from, proto::Chat chat);

}  // namespace lumora::chat

namespace lumora::desktop {

struct App;

// Keeps App's `main_focused` in step with the main window's focus events.
void track_focus(App& app, const shell::WindowEvent& event);

}  // namespace lumora::desktop

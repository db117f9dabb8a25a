// A chat message that a member's computer sent here: stored, and shown to the user unless
// the main window has the focus.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "chat.hpp"
#include "proto.hpp"
#include "shell/shell.hpp"

namespace lumora::chat {

// Stores the message in `chats`; only a new one is announced, through `notify`, and only
// when `focused` says no. The sender's name comes from the registry of `dir` (empty when
// it is not listed or cannot be read). Never throws.
void received(Chats& chats, const std::filesystem::path& dir, const std::function<bool()>& focused,
              const std::function<void(std::string)>& notify, const std::string& from,
              const proto::Chat& chat);

// The same for the program: its chat store, its data folder, its main window's focus and
// its notifications.
void received(const shell::App& handle, const std::string& from, const proto::Chat& chat);

}  // namespace lumora::chat

namespace lumora::desktop {

struct App;

// Keeps App's `main_focused` in step with the main window's focus events.
void track_focus(App& app, const shell::WindowEvent& event);

}  // namespace lumora::desktop

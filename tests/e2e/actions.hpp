// What a person does in a program's page, written once for every end-to-end test: each
// action clicks the page's buttons, types into its fields and reads what the page shows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace lumora::e2e {

// Helpers every page script can use: `until` waits for what a person would see, `click`
// presses a button by its text, `type` fills a field as the keyboard would, `tab` and
// `subtab` open a tab, `card` finds a card by its title, `errorLine` reads the error line.
extern const char* const prelude;

// Runs `body` in `p`'s page after the prelude; `args` are the script's `arguments`.
Json ui(Program& p, const std::string& body, const Json& args = Json::array());

// The state the status badge shows ("starting", "online", "offline", "error").
std::string badge_state(Program& p);
// Waits until the status badge shows online.
void wait_online(Program& p, int limit_ms = 90000);

// Shares `folder` with guests through the folder dialog of the personal tab.
void share_folder(Program& p, const std::filesystem::path& folder);
// Makes an invitation link to the shared folder named `share` for `guest`.
std::string make_invitation(Program& p, const std::string& share, const std::string& guest);

// Founds the family group `group` as `me` and returns the invitation link for `invitee`.
std::string create_group(Program& p, const std::string& group, const std::string& me,
                         const std::string& invitee);
// Creates one more invitation in the open group's members view; returns the link.
std::string invite_member(Program& p, const std::string& invitee);
// Joins a group with the pasted link and waits for the welcome line.
void join_group(Program& p, const std::string& link);
// Shows `folder` to the family through the folder dialog of the family folders view.
void show_to_family(Program& p, const std::filesystem::path& folder);
// Opens `member`'s folders in the family folders view and waits for the listing.
void open_member_folders(Program& p, const std::string& member);
// Asks for everything in the open member folder.
void download_everything(Program& p);

// Writes `text` in the conversation of `group` and sends it.
void send_chat(Program& p, const std::string& group, const std::string& text);
// Opens the conversation of `group` and waits until `text` shows in its thread.
void wait_chat(Program& p, const std::string& group, const std::string& text, int limit_ms = 60000);

// The family downloads list as the page shows it: one line per row, "name: state".
std::vector<std::string> download_rows(Program& p);
// The group names in the family tab's groups view, and the open group's member names.
std::vector<std::string> group_names(Program& p);
std::vector<std::string> member_names(Program& p);

}  // namespace lumora::e2e

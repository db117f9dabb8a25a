// What a person does in a page beyond the steps of the story (people.hpp): one more family
// invitation, a folder download, chat, and what the family tab lists.
#pragma once

#include <string>
#include <vector>

#include "people.hpp"

namespace lumora::e2e {

// Creates one more invitation in the open group's members view and returns its link, once
// the page shows a link it did not show before.
std::string invite_member(Program& p, const std::string& invitee);
// The text of the error line after asking for one more invitation.
std::string invite_member_refused(Program& p, const std::string& invitee);

// Asks for everything in the open member folder.
void download_everything(Program& p);
// The family downloads list as the page shows it: one line per row, "name: state".
std::vector<std::string> download_rows(Program& p);

// Writes `text` in the conversation of `group` and sends it.
void send_chat(Program& p, const std::string& group, const std::string& text);
// Opens the conversation of `group` and waits until `text` shows in its thread.
void wait_chat(Program& p, const std::string& group, const std::string& text, int limit_ms = 60000);

// The group names in the family tab's groups view, and the open group's member names.
std::vector<std::string> group_names(Program& p);
std::vector<std::string> member_names(Program& p);

}  // namespace lumora::e2e

// The family group commands: create, join, invite, cancel an invitation, remove a member,
// leave, add a folder for a group, show or hide a folder for a group; with the helpers only
// they use. The bodies block on HTTPS and files: the commands run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "family_client.hpp"
#include "registry.hpp"

namespace lumora::family {

// The two codes of an invitation as the user pasted or typed them.
struct JoinCodes {
  std::string family;
  std::string invite;
  friend bool operator==(const JoinCodes&, const JoinCodes&) = default;
};

// A pasted link (its part after the last "#") or the two codes typed apart, split at white
// space, "," or "/". Nothing unless exactly two pieces remain and each is a valid code: at
// least six ASCII letters or digits, and nothing but those and "-".
std::optional<JoinCodes> parse_codes(std::string_view input);

// The registry's relays, empty when it cannot be read.
std::vector<std::string> relays(const std::filesystem::path& dir);

// Shows (or hides) the shares with id `share` ("*": every share) to the group `code`. Shares
// seen by every group first get the explicit list of the current groups. Nothing changes
// when no registry family has that code.
void set_visible(registry::Registry& registry, std::string_view share, std::string_view code,
                 bool visible);

// What family_invite answers.
struct NewFamilyInvite {
  std::string name;
  std::string family;
  std::string invite;
  std::string link;
  std::string whatsapp;
  std::string qr_svg;
  std::optional<std::string> email;
  std::optional<std::string> mail_error;

  // {"name","family","invite","link","whatsapp","qr_svg","email","mail_error"}
  core::json::Ordered to_json() const;
};

// The command bodies; failures throw core::Error with the text the user sees.
void create(Family& family, const std::string& name, const std::string& me);
// The group's name as the service answered it.
std::string join(Family& family, std::string_view input);
NewFamilyInvite invite(Family& family, const std::string& code, const std::string& name,
                       const std::optional<std::string>& email);
void cancel_invite(Family& family, const std::string& code, const std::string& name);
void remove_member(Family& family, const std::string& code, const std::string& node);
void leave(Family& family, const std::string& code);
void add_zadud(Family& family, const std::filesystem::path& path, const std::string& code);
void set_visible(Family& family, const std::string& share, const std::string& code, bool visible);

}  // namespace lumora::family

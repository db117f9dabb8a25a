// The program's own texts in English, Spanish and French, and the current language.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::i18n {

// One language's texts; the three instances live for the whole program.
struct Dict {
  std::string_view lang_code;
  std::string_view tray_open;
  std::string_view tray_quit;
  std::array<std::string_view, 5> units;
  std::string_view decimal_sep;
  std::string (*tip_invites)(std::uint64_t n);
  std::string (*tip_guests)(std::uint64_t n);
  std::string (*opened)(std::string_view who, std::string_view share);
  std::string (*disconnected)(std::string_view who, std::string_view amount);
  std::string (*update_installed)(std::string_view version);
  std::string_view need_instance;
  std::string_view bad_address;
  std::string (*family_browsing)(std::string_view who);
  std::string (*file_received)(std::string_view file, std::string_view member);
  std::string_view family_stopped;
  std::string_view join_hint;
  std::string_view no_file_list;
  std::string_view bad_file_name;
  std::string_view cancelled;
  std::string (*chat_line)(std::string_view who, std::string_view text);
  std::string_view bad_message;
  std::string_view no_recipient;
  std::string_view directory_unreachable;
};

extern const Dict EN;
extern const Dict ES;
extern const Dict FR;

// The example host of `bad_address`, as a user would type it.
inline constexpr std::string_view example_host = "zadud.example.org";

// The current dictionary; the reference stays valid after another thread switches.
const Dict& t();
// "fr" and "es" select their dictionary, any other code English. True when it changed.
bool set(std::string_view code);

}  // namespace lumora::i18n

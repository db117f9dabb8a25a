// Text helpers: hex, base58 (Bitcoin alphabet), UTF-8 checks and escaping for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::core {

// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> bytes);
// Strict: an even number of hex digits (either case), else nullopt.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

// Base58 with the Bitcoin alphabet; each leading zero byte is one '1'.
std::string base58(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> unbase58(std::string_view text);

bool valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, for text that is shown.
std::string utf8_lossy(std::string_view text);
// Control characters (and backslash) escaped as \n, \t, \xNN, so text from a peer cannot
// forge log lines.
std::string escape_control(std::string_view text);

}  // namespace lumora::core

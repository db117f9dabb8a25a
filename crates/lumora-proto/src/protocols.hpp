// The identifiers both ends of the peer protocols agree on: the ALPN of each protocol, and
// the application codes and reasons with which a host ends a stream or a connection.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumora::proto {

// Guests browsing one shared folder.
inline constexpr std::string_view zadud_alpn = "lumora/zadud/0";
// Family members' computers.
inline constexpr std::string_view family_alpn = "lumora/family/0";

// A connection the host closes because access ended or was never granted. The requesting
// side reads this code as "access revoked by the owner", whatever the reason text.
inline constexpr std::uint64_t refused_code = 403;
inline constexpr std::string_view invitation_revoked = "invitation revoked";
inline constexpr std::string_view family_access_revoked = "family access revoked";
inline constexpr std::string_view not_a_family_member = "not a family member";

// The stream code of an answer abandoned half-way.
inline constexpr std::uint64_t abandoned_code = 1;

}  // namespace lumora::proto

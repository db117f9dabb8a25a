// The one STUN exchange the host makes itself: after a peer connection has stopped, a
// browser's connectivity check for it gets a signed error response, which ends the
// browser's connection at once instead of after its checks time out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.hpp"

namespace lumora::webrtc::stun {

// The error a refused check carries: 403 "Forbidden" (a code the browser takes as final).
inline constexpr int refusal_code = 403;

// The signed error response to `packet` when it is a binding request for the local ICE
// user fragment `ufrag` whose MESSAGE-INTEGRITY checks with the local password `pwd`;
// nullopt for anything else (no answer goes to a sender that cannot prove it knows the
// password).
std::optional<core::Bytes> refusal(std::span<const std::uint8_t> packet, std::string_view ufrag,
                                   std::string_view pwd);

// The FINGERPRINT checksum (CRC-32), which a test checks the response with.
std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace lumora::webrtc::stun

// Checks on SDP text from a peer, made before the WebRTC stack sees it, and the conversion
// of ICE server addresses into the form the stack takes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::webrtc {

// Bounds on an offer: a browser's data-channel offer is a few kilobytes.
inline constexpr std::size_t max_offer_size = 64 * 1024;
inline constexpr std::size_t max_offer_lines = 1024;
inline constexpr std::size_t max_media_sections = 16;

// What an accepted offer holds.
struct OfferSummary {
  std::size_t media = 0;         // m= sections
  std::size_t data_section = 0;  // index of the first data-channel section
  std::size_t candidates = 0;    // a=candidate lines in all sections
};

// Accepts SDP text that can be answered with data channels: an SDP session description
// (v=0 first, then o=, s= and t=; every line "x=value" in printable text, within the
// bounds above) with at least one data-channel section ("m=application ... DTLS/SCTP ...")
// carrying ICE credentials and a DTLS fingerprint, at media or session level. Throws
// core::Error (kind invalid_data) "invalid SDP offer" with the reason as its cause.
OfferSummary check_offer(std::string_view sdp);

// "stun:host:port" (or "stun:host", port 3478) as the stack's URI "stun://host:port";
// nullopt for anything else (another scheme, a bad host or port, a query).
std::optional<std::string> stun_uri(std::string_view url);

}  // namespace lumora::webrtc

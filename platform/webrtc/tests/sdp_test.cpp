// The offer checks made before webrtcbin sees a peer's SDP, and the STUN address form.
#include "webrtc/sdp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace lumora::webrtc {
namespace {

// Binary mode keeps the CRLF line ends, which erase_line and several cases below search for. A
// missing file gives an empty string.
std::string chromium_offer() {
  std::ifstream in(std::string(LUMORA_WEBRTC_TESTDATA) + "/chromium_offer.sdp", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the first match only. It throws when there is none, so a case cannot go on with an
// unchanged offer if the test data changes.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
  return text.replace(at, from.size(), to);
}

// Searching with the line break in front matches the prefix at a line start only, and so cannot
// find the first line. Erasing from that break up to the next leaves one break: "a\r\nb=1\r\nc"
// becomes "a\r\nc".
std::string erase_line(std::string text, std::string_view prefix) {
  auto at = text.find(std::string("\r\n") + std::string(prefix));
  if (at == std::string::npos) throw std::runtime_error("no line " + std::string(prefix));
  auto end = text.find("\r\n", at + 2);
  return text.erase(at, end - at);
}

// The error chain of check_offer, or "accepted".
std::string verdict(std::string_view sdp) {
  try {
    check_offer(sdp);
    return "accepted";
  } catch (const core::Error& e) {
    // Checked here so that every refusal that goes through this helper is also tested for its
    // kind.
    EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
    return e.chain();
  }
}

TEST(CheckOffer, ChromiumsOfferIsAcceptedWithItsCandidates) {
  auto offer = chromium_offer();
  // Stops at once when the data file could not be read, instead of reporting a refused empty
  // offer.
  ASSERT_FALSE(offer.empty());
  auto s = check_offer(offer);
  EXPECT_EQ(s.media, 1u);
  EXPECT_EQ(s.data_section, 0u);
  EXPECT_EQ(s.candidates, 2u);
  // Plain LF line ends, as some stacks write them.
  std::string lf;
  for (char c : offer)
    if (c != '\r') lf += c;
  EXPECT_EQ(verdict(lf), "accepted");
}

// Each case alters one thing in an offer that is otherwise accepted, so the expected reason can
// come from that change alone. The full error chain is compared, which fixes the wording and the
// line numbers too.
TEST(CheckOffer, RefusalsNameTheReason) {
  const std::string offer = chromium_offer();
  // Moves the user fragment to the session while the password stays in the section, so the
  // accepted case also covers credentials split over both levels.
  std::string session_level = erase_line(offer, "a=ice-ufrag");
  session_level = replace(session_level, "t=0 0\r\n", "t=0 0\r\na=ice-ufrag:L7No\r\n");
  // One byte above the limit of 65536. The size is tested before any line is read, so the filler
  // needs no valid form.
  std::string huge = offer + std::string(65537 - offer.size(), 'a');
  std::string many_lines = offer;
  // Each line is 5 bytes, 5500 in all, which keeps the text below the size limit so that the limit
  // on lines is the one reached.
  for (int i = 0; i < 1100; ++i) many_lines += "a=x\r\n";
  struct Case {
    const char* label;
    // A std::string, because one case holds a NUL byte, at which a plain C string would end.
    std::string sdp;
    std::string expected;
  };
  const Case cases[] = {
      {"credentials at session level are enough", session_level, "accepted"},
      {"empty text", "", "invalid SDP offer: empty text"},
      {"blank lines only", "\r\n\r\n", "invalid SDP offer: empty text"},
      {"not SDP at all", "hello", "invalid SDP offer: line 1: expected a letter, '=' and a value"},
      {"a JSON offer object", R"({"type":"offer","sdp":"v=0"})",
       "invalid SDP offer: line 1: expected a letter, '=' and a value"},
      {"wrong version", replace(offer, "v=0", "v=1"),
       "invalid SDP offer: line 1: expected \"v=0\""},
      {"a NUL byte inside a line", replace(offer, "s=-", std::string("s=\0-", 4)),
       "invalid SDP offer: line 3: control character"},
      {"invalid UTF-8", replace(offer, "s=-", "s=\xff"), "invalid SDP offer: not UTF-8 text"},
      {"an upper-case type letter", replace(offer, "s=-", "S=-"),
       "invalid SDP offer: line 3: expected a letter, '=' and a value"},
      {"a blank line in the middle", replace(offer, "s=-\r\n", "s=-\r\n\r\n"),
       "invalid SDP offer: line 4: expected a letter, '=' and a value"},
      {"two versions", replace(offer, "s=-", "v=0"), "invalid SDP offer: line 3: a second v= line"},
      {"no origin", erase_line(offer, "o="), "invalid SDP offer: missing o=, s= or t= line"},
      {"audio only: no data-channel section",
       replace(offer, "m=application 56781 UDP/DTLS/SCTP webrtc-datachannel",
               "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "invalid SDP offer: no data-channel section"},
      {"a refused (port 0) data section", replace(offer, "m=application 56781", "m=application 0"),
       "invalid SDP offer: no data-channel section"},
      {"a truncated m= line",
       replace(offer, "m=application 56781 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9"),
       "invalid SDP offer: line 8: incomplete m= line"},
      {"a port that is not a number", replace(offer, "m=application 56781", "m=application x"),
       "invalid SDP offer: line 8: bad port in m= line"},
      {"no ICE password", erase_line(offer, "a=ice-pwd"),
       "invalid SDP offer: data-channel section without ICE credentials"},
      {"no fingerprint", erase_line(offer, "a=fingerprint"),
       "invalid SDP offer: data-channel section without DTLS fingerprint"},
      {"a fingerprint without its hash function",
       replace(offer, "a=fingerprint:sha-256 ", "a=fingerprint:"),
       "invalid SDP offer: line 15: malformed a=fingerprint"},
      {"an empty ICE user fragment", replace(offer, "a=ice-ufrag:L7No", "a=ice-ufrag:"),
       "invalid SDP offer: line 12: malformed a=ice-ufrag"},
      {"too large", huge, "invalid SDP offer: 65537 bytes, at most 65536 allowed"},
      {"too many lines", many_lines, "invalid SDP offer: more than 1024 lines"},
  };
  for (const auto& c : cases) {
    // Adds the label to a failure message, which otherwise would not tell which case it came from.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(verdict(c.sdp), c.expected);
  }
}

TEST(CheckOffer, MediaSectionsAreBounded) {
  std::string offer = chromium_offer();
  // With the offer's own section this makes 17, one more than allowed. The limit is reached while
  // the lines are read, before the data section is looked for.
  for (int i = 0; i < 16; ++i) offer += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  EXPECT_EQ(verdict(offer), "invalid SDP offer: more than 16 media sections");
}

// The accepted forms cover a name, an IPv4 address, a bracketed IPv6 address, the default port and
// an address already written with slashes. The refused ones fail at different steps: "turn:" and
// "stuns:" at the scheme, "user@host" at the host's characters, and "3478?transport=udp" at the
// port, which must be digits to its end.
TEST(StunUri, RegistryTextsBecomeTheStacksForm) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"stun:stun.example.org:3478", "stun://stun.example.org:3478"},
      {"stun:192.0.2.1:19302", "stun://192.0.2.1:19302"},
      {"stun:stun.example.org", "stun://stun.example.org:3478"},
      {"stun:[2001:db8::1]:3478", "stun://[2001:db8::1]:3478"},
      {"stun://host:1", "stun://host:1"},
      // Refused: the stack would misread them or they are not STUN.
      {"turn:relay.example.org:3478", std::nullopt},
      {"stuns:stun.example.org:5349", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:34x", std::nullopt},
      {"stun:host:+3478", std::nullopt},
      {"stun:ho st:3478", std::nullopt},
      {"stun:host:3478?transport=udp", std::nullopt},
      {"stun:user@host:3478", std::nullopt},
      {"stun:[zz::1]:3478", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Compares optionals: an expected nullopt matches only a refusal, so an accepted address fails
    // the case whatever its text.
    EXPECT_EQ(stun_uri(c.url), c.expected);
  }
}

}  // namespace
}  // namespace lumora::webrtc

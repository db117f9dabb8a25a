/*
 * Splits an SDP offer into lines, checks them in order and sums up what they hold, and separately
 * rewrites STUN addresses. check_offer bounds the text first, then walks the lines while filling
 * session flags, session credentials and a list of sections, and last looks for the first data
 * section. Each attribute passes through note_attribute into the credentials of the level it
 * stands in. A broken rule ends the check with a throw, whereas stun_uri answers a bad address
 * with nullopt. The parsing works on views into the caller's text.
 */
#include "webrtc/sdp.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace lumora::webrtc {

namespace {

// The loop variable is unsigned so that bytes from 0x80 up, the parts of multi-byte UTF-8
// characters, pass; as a signed char they would compare below 0x20.
bool printable(std::string_view line) {
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Runs of spaces count as one separator, so "a  b " gives two words. A tab does not separate. The
// views point into `s`, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Trailing spaces bring `i` to the end with `j == i`; the test keeps an empty word out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What the ICE and DTLS attributes of one level (the session or a media section) hold.
struct Credentials {
  bool ufrag = false;
  bool pwd = false;
  bool fingerprint = false;
};

// Notes an a= attribute; false when it is one of ours and malformed.
bool note_attribute(std::string_view value, Credentials& c) {
  // A match needs the colon right after the name, so "ice-ufragx:1" or a bare "ice-ufrag" counts
  // as an unknown attribute and is accepted. "ice-ufrag:" does match, with an empty value.
  auto attr = [&](std::string_view name) -> std::optional<std::string_view> {
    if (value.size() > name.size() && value.substr(0, name.size()) == name &&
        value[name.size()] == ':') {
      return value.substr(name.size() + 1);
    }
    return std::nullopt;
  };
  if (auto v = attr("ice-ufrag")) {
    c.ufrag = !v->empty();
    return c.ufrag;
  }
  if (auto v = attr("ice-pwd")) {
    c.pwd = !v->empty();
    return c.pwd;
  }
  if (auto v = attr("fingerprint")) {
    // Expects a hash function and a digest, as in "sha-256 AB:CD". Just the number of words is
    // checked, not their content.
    auto w = words(*v);
    c.fingerprint = w.size() == 2;
    return c.fingerprint;
  }
  return true;
}

struct Section {
  bool data = false;
  Credentials creds;
};

}  // namespace

OfferSummary check_offer(std::string_view sdp) {
  // Returns the error instead of throwing it, so each call site reads `throw fail(...)` and the
  // compiler sees that control ends there.
  auto fail = [](std::string reason) {
    return core::context("invalid SDP offer",
                         core::Error(std::move(reason), core::ErrorKind::invalid_data));
  };
  if (sdp.empty()) throw fail("empty text");
  // Comes before the UTF-8 scan and the splitting, so the work on oversized text stays small.
  if (sdp.size() > max_offer_size) {
    throw fail(fmt::format("{} bytes, at most {} allowed", sdp.size(), max_offer_size));
  }
  if (!core::valid_utf8(sdp)) throw fail("not UTF-8 text");

  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    // With no newline left, `end` is npos and substr takes the rest, so a last line without a line
    // end is kept.
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > max_offer_lines) {
      throw fail(fmt::format("more than {} lines", max_offer_lines));
    }
  }
  // Blank lines may only close the text.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) throw fail("empty text");

  OfferSummary summary;
  Credentials session;
  std::vector<Section> sections;
  bool has_o = false, has_s = false, has_t = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    const std::size_t number = i + 1;
    // The length is tested first because `line[1]` is read next. A blank line in the middle fails
    // here; "s=" with an empty value passes.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      throw fail(fmt::format("line {}: expected a letter, '=' and a value", number));
    }
    if (!printable(line)) throw fail(fmt::format("line {}: control character", number));
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (i == 0) {
      if (line != "v=0") throw fail("line 1: expected \"v=0\"");
      continue;
    }
    if (type == 'v') throw fail(fmt::format("line {}: a second v= line", number));
    if (type == 'm') {
      // Tested before the push: 16 sections are accepted and the 17th m= line throws.
      if (sections.size() == max_media_sections) {
        throw fail(fmt::format("more than {} media sections", max_media_sections));
      }
      auto w = words(value);
      if (w.size() < 4) throw fail(fmt::format("line {}: incomplete m= line", number));
      // Cuts off a port count: "9/2" gives "9". Without a slash find returns npos and the whole
      // word stays.
      auto port = w[1].substr(0, w[1].find('/'));
      if (!is_digits(port) || port.size() > 5) {
        throw fail(fmt::format("line {}: bad port in m= line", number));
      }
      const bool sctp = w[2] == "UDP/DTLS/SCTP" || w[2] == "TCP/DTLS/SCTP" || w[2] == "DTLS/SCTP";
      // A section with port 0 is refused by its sender, so it is no data section, yet it still
      // takes an index and counts in `media`.
      sections.push_back(Section{w[0] == "application" && sctp && port != "0", {}});
      continue;
    }
    // These flags are set just by lines before the first m= line; a t= line inside a section does
    // not make up for a missing one.
    if (sections.empty()) {
      has_o |= type == 'o';
      has_s |= type == 's';
      has_t |= type == 't';
    }
    if (type == 'a') {
      Credentials& c = sections.empty() ? session : sections.back().creds;
      if (!note_attribute(value, c)) {
        // Quotes the name up to the colon, which keeps the value, possibly a password, out of the
        // message.
        throw fail(fmt::format("line {}: malformed a={}", number,
                               core::escape_control(value.substr(0, value.find(':')))));
      }
      if (value.substr(0, 10) == "candidate:") ++summary.candidates;
    }
  }
  if (!has_o || !has_s || !has_t) throw fail("missing o=, s= or t= line");
  summary.media = sections.size();
  bool found = false;
  // The first data section decides: if it lacks credentials the offer fails, even when a later one
  // is complete.
  for (std::size_t i = 0; i < sections.size() && !found; ++i) {
    if (!sections[i].data) continue;
    const auto& c = sections[i].creds;
    // Each credential is looked up on its own, so the user fragment may come from the session and
    // the password from the section.
    if (!(c.ufrag || session.ufrag) || !(c.pwd || session.pwd)) {
      throw fail("data-channel section without ICE credentials");
    }
    if (!(c.fingerprint || session.fingerprint)) {
      throw fail("data-channel section without DTLS fingerprint");
    }
    summary.data_section = i;
    found = true;
  }
  if (!found) throw fail("no data-channel section");
  return summary;
}

std::optional<std::string> stun_uri(std::string_view url) {
  constexpr std::string_view scheme = "stun:";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  auto rest = url.substr(scheme.size());
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view host;
  std::string_view port = "3478";
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // `close < 2` turns down "[]", which has no address between the brackets.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = rest.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                c == ':' || c == '.';
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Splits at the first colon. Any further colon lands in the port text and fails the digit
    // test.
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '.' || c == '-';
      if (!ok) return std::nullopt;
    }
  }
  // from_chars must consume the whole port, so "34x" fails, and is_digits also rules out an empty
  // port or a sign. The number is printed back, so "03478" comes out as 3478.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || !is_digits(port) || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return fmt::format("stun://{}:{}", host, value);
}

}  // namespace lumora::webrtc

/*
 * Checks that a datagram is a signed STUN binding request for a given ICE user and builds the
 * signed error response to it. refusal first reads the fixed header, then walks the attributes up
 * to the integrity, then compares user name and HMAC, and only then writes a reply. In both
 * directions the length field has to be set before the HMAC or checksum is taken, since those
 * cover it. No state is kept between calls.
 */
#include "webrtc/stun.hpp"

#include <glib.h>
#include <sodium.h>

#include <array>
#include <cstring>

namespace lumora::webrtc::stun {

namespace {

constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_error = 0x0111;
constexpr std::uint32_t magic_cookie = 0x2112A442;
constexpr std::uint16_t attr_username = 0x0006;
constexpr std::uint16_t attr_integrity = 0x0008;
constexpr std::uint16_t attr_error_code = 0x0009;
constexpr std::uint16_t attr_fingerprint = 0x8028;
constexpr std::uint32_t fingerprint_xor = 0x5354554e;
constexpr std::size_t header_size = 20;
constexpr std::size_t integrity_size = 20;
// Far above any connectivity check; a longer datagram is no check of ours.
constexpr std::size_t max_request = 1500;
constexpr std::string_view reason = "Forbidden";

// Rounds up to a multiple of four, the STUN attribute alignment: 9 becomes 12, and 12 stays 12.
std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// `body` counts the bytes after the 20-byte header; the field sits at offset 2, so `m` must
// already hold four bytes.
void set_length(core::Bytes& m, std::size_t body) {
  core::put_be16(std::span<std::uint8_t>(m.data() + 2, 2), static_cast<std::uint16_t>(body));
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::span<const std::uint8_t> data) {
  GHmac* h = g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(key.data()), key.size());
  g_hmac_update(h, data.data(), static_cast<gssize>(data.size()));
  std::array<std::uint8_t, 20> out{};
  gsize n = out.size();
  // `n` goes in as the buffer size and comes back as the digest length.
  g_hmac_get_digest(h, out.data(), &n);
  g_hmac_unref(h);
  return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::optional<core::Bytes> refusal(std::span<const std::uint8_t> packet, std::string_view ufrag,
                                   std::string_view pwd) {
  // An empty `ufrag` would match any user name that starts with a colon, so it is turned down
  // here.
  if (packet.size() < header_size || packet.size() > max_request || ufrag.empty()) {
    return std::nullopt;
  }
  if (core::get_be16(packet) != binding_request) return std::nullopt;
  if (core::get_be32(packet.subspan(4)) != magic_cookie) return std::nullopt;
  const std::size_t body = core::get_be16(packet.subspan(2));
  // The size test above keeps the subtraction from wrapping.
  if (body != packet.size() - header_size || body % 4 != 0) return std::nullopt;

  std::optional<std::span<const std::uint8_t>> username;
  std::optional<std::size_t> integrity_at;
  for (std::size_t at = header_size; at < packet.size();) {
    if (packet.size() - at < 4) return std::nullopt;
    const std::uint16_t type = core::get_be16(packet.subspan(at));
    const std::size_t len = core::get_be16(packet.subspan(at + 2));
    // Compares with the bytes left rather than adding to `at`; the test for four bytes above keeps
    // this difference from going below zero.
    if (padded(len) > packet.size() - at - 4) return std::nullopt;
    auto value = packet.subspan(at + 4, len);
    if (type == attr_username && !username) username = value;
    if (type == attr_integrity) {
      if (len != integrity_size) return std::nullopt;
      integrity_at = at;
      // What follows the integrity is not covered by it (a fingerprint at most).
      break;
    }
    at += 4 + padded(len);
  }
  if (!username || !integrity_at) return std::nullopt;
  // The user name of a check is "<receiver's fragment>:<sender's fragment>".
  std::string_view name(reinterpret_cast<const char*>(username->data()), username->size());
  // The name must be longer than `ufrag`, which also makes the index of the colon valid.
  if (name.size() <= ufrag.size() || name.substr(0, ufrag.size()) != ufrag ||
      name[ufrag.size()] != ':') {
    return std::nullopt;
  }
  core::Bytes signed_part(packet.begin(),
                          packet.begin() + static_cast<std::ptrdiff_t>(*integrity_at));
  // The sender signed with a length that ends at the integrity, before any fingerprint. With the
  // attribute at offset 40 that is 40 + 4 + 20 - 20 = 44.
  set_length(signed_part, *integrity_at + 4 + integrity_size - header_size);
  auto expected = hmac_sha1(pwd, signed_part);
  // Takes the same time wherever the bytes differ, so timing does not tell how much of a guess
  // matched.
  if (sodium_memcmp(expected.data(), packet.data() + *integrity_at + 4, integrity_size) != 0) {
    return std::nullopt;
  }

  core::Bytes out;
  core::put_be16(out, binding_error);
  core::put_be16(out, 0);
  out.insert(out.end(), packet.begin() + 4, packet.begin() + header_size);  // cookie, id
  core::put_be16(out, attr_error_code);
  // The length is 4 + 9 = 13 and leaves out the padding, which is added below: 37 bytes grow to
  // 40.
  core::put_be16(out, static_cast<std::uint16_t>(4 + reason.size()));
  core::put_be16(out, 0);
  out.push_back(static_cast<std::uint8_t>(refusal_code / 100));
  out.push_back(static_cast<std::uint8_t>(refusal_code % 100));
  out.insert(out.end(), reason.begin(), reason.end());
  out.resize(padded(out.size()), 0);

  const std::size_t mi_at = out.size();
  set_length(out, mi_at + 4 + integrity_size - header_size);
  auto mac = hmac_sha1(pwd, out);
  core::put_be16(out, attr_integrity);
  core::put_be16(out, integrity_size);
  out.insert(out.end(), mac.begin(), mac.end());

  // Counts the 8-byte fingerprint before it is appended, because the checksum covers this field:
  // 64 + 8 - 20 = 52.
  set_length(out, out.size() + 8 - header_size);
  const std::uint32_t fp = crc32(out) ^ fingerprint_xor;
  core::put_be16(out, attr_fingerprint);
  core::put_be16(out, 4);
  core::put_be32(out, fp);
  return out;
}

}  // namespace lumora::webrtc::stun

// The refusal a stopped connection gives to a browser's connectivity check, against a check
// that Chromium sent to the host (its credentials from the host's answer).
#include "webrtc/stun.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace lumora::webrtc::stun {
namespace {

// This fragment and the password below belong to chromium_check: its USERNAME starts with the one
// and its MESSAGE-INTEGRITY was made with the other. They can only be changed together with the
// packet.
constexpr std::string_view ufrag = "klpUfXNMmWGwskqYqX28rzUvR06qqtKs";
constexpr std::string_view pwd = "Vbnf1Ksu2UBdnxf9/Nbgjw8KZMU+fKb+";

core::Bytes from_hex(std::string_view hex) {
  core::Bytes out;
  // Takes two digits at a time, so "6c" becomes 108. The bound leaves out a last digit without a
  // partner.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// USERNAME, GOOG-NETWORK-INFO, ICE-CONTROLLING, USE-CANDIDATE, PRIORITY, MESSAGE-INTEGRITY,
// FINGERPRINT, as Chromium 156 sends them.
const core::Bytes chromium_check = from_hex(
    "0001006c2112a4426a4c683457633645514e6b6f000600256b6c705566584e4d6d574777736b715971583238"
    "727a55765230367171744b733a37776270000000c057000400010032802a00085872c11c3228f9bd0025000000"
    "2400046e7f1eff000800146ad86c622a55fd7994299c39b2ecc5341650e02e802800046db2d712");
// A DTLS record that reached the same port.
const core::Bytes chromium_dtls = from_hex(
    "17fefd0001000000001175002c0ab235e12a928a43196f1db0161b8fa1e74a369b37cfc2fb69fce3bbae4db846"
    "d82428a2b039ceb64a0abc5c");

TEST(Stun, Crc32IsTheFingerprintChromiumComputes) {
  // FINGERPRINT is the last attribute, 4 bytes of header and 4 of value. The checksum covers what
  // lies before it, and `at + 4` is where the value starts.
  const std::size_t at = chromium_check.size() - 8;
  std::span<const std::uint8_t> covered(chromium_check.data(), at);
  // STUN stores the checksum XORed with this constant, while crc32 returns the plain value.
  EXPECT_EQ(crc32(covered) ^ 0x5354554eu,
            core::get_be32(std::span<const std::uint8_t>(chromium_check).subspan(at + 4)));
}

TEST(Stun, ACheckWithTheRightCredentialsGetsASigned403) {
  auto reply = refusal(chromium_check, ufrag, pwd);
  ASSERT_TRUE(reply);
  std::span<const std::uint8_t> r(*reply);
  ASSERT_GE(r.size(), 20u);
  EXPECT_EQ(core::get_be16(r), 0x0111);  // binding error response
  // The header's length leaves out the 20 bytes of the header itself.
  EXPECT_EQ(core::get_be16(r.subspan(2)), r.size() - 20);
  // Same magic cookie and transaction id.
  EXPECT_TRUE(std::equal(r.begin() + 4, r.begin() + 20, chromium_check.begin() + 4));

  // ERROR-CODE, MESSAGE-INTEGRITY, FINGERPRINT, in that order.
  ASSERT_EQ(core::get_be16(r.subspan(20)), 0x0009);
  // Counts 4 bytes that hold the code and the 9 letters of "Forbidden", so 13, without padding.
  const std::size_t error_len = core::get_be16(r.subspan(22));
  EXPECT_EQ(r[26] * 100 + r[27], 403);
  EXPECT_EQ(std::string(r.begin() + 28, r.begin() + 24 + static_cast<std::ptrdiff_t>(error_len)),
            "Forbidden");
  // Rounds 13 up to 16, which puts MESSAGE-INTEGRITY at 40. With its 24 bytes and the 8 of
  // FINGERPRINT the response is 72 bytes long.
  const std::size_t mi = 24 + ((error_len + 3) & ~std::size_t{3});
  ASSERT_EQ(r.size(), mi + 24 + 8);
  ASSERT_EQ(core::get_be16(r.subspan(mi)), 0x0008);
  core::Bytes signed_part(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(mi));
  // The signature was made with a length that ends at MESSAGE-INTEGRITY, 40 + 24 - 20 = 44, while
  // the finished header says 52. The copy must be set back to 44 or the HMAC would differ.
  core::put_be16(std::span<std::uint8_t>(signed_part.data() + 2, 2),
                 static_cast<std::uint16_t>(mi + 24 - 20));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), pwd.data(), static_cast<int>(pwd.size()), signed_part.data(), signed_part.size(),
       mac, &mac_len);
  ASSERT_EQ(mac_len, 20u);
  EXPECT_TRUE(std::equal(mac, mac + 20, r.begin() + static_cast<std::ptrdiff_t>(mi) + 4));
  const std::size_t fp = mi + 24;
  ASSERT_EQ(core::get_be16(r.subspan(fp)), 0x8028);
  // Unlike the HMAC, the checksum is taken over the header as sent, with its final length.
  EXPECT_EQ(core::get_be32(r.subspan(fp + 4)), crc32(r.subspan(0, fp)) ^ 0x5354554eu);
}

TEST(Stun, AnythingElseGetsNoAnswer) {
  // Works on a copy and alters one byte, so the rest of the packet stays as Chromium sent it.
  auto changed = [](std::size_t at, std::uint8_t v) {
    core::Bytes b = chromium_check;
    b[at] = v;
    return b;
  };
  core::Bytes cut = chromium_check;
  // The header still announces 108 bytes after itself, but only 104 are left.
  cut.resize(cut.size() - 4);
  core::Bytes overrun = chromium_check;
  // The USERNAME attribute's length pointing past the end.
  core::put_be16(std::span<std::uint8_t>(overrun.data() + 22, 2), 0xfff0);
  core::Bytes huge(2000, 0);
  std::copy(chromium_check.begin(), chromium_check.end(), huge.begin());
  // The length is made to agree with the size, 1980 for 2000 bytes, so the packet does not fail on
  // a mismatch between the two.
  core::put_be16(std::span<std::uint8_t>(huge.data() + 2, 2), 2000 - 20);
  // A bare header whose length is set to 0: consistent in itself, but with nothing that proves the
  // password.
  core::Bytes no_integrity(chromium_check.begin(), chromium_check.begin() + 20);
  core::put_be16(std::span<std::uint8_t>(no_integrity.data() + 2, 2), 0);

  struct Case {
    const char* name;
    core::Bytes packet;
    std::string_view ufrag;
    std::string_view pwd;
  };
  // The prefix case passes 8 of the fragment's 32 characters: the whole fragment has to match, not
  // just the start of USERNAME. The empty fragment is the extreme of this, as it is a prefix of
  // anything. Offset 93 lies in the value of PRIORITY and offset 100 is the first byte of the
  // HMAC.
  const std::vector<Case> cases = {
      {"wrong password", chromium_check, ufrag, "Vbej1Zxh7BPrbpm0/Xggjr5ZNJF+hHf-"},
      {"another fragment", chromium_check, "AlpUfXNMmWGwskqYqX28rzUvR06qqtKs", pwd},
      {"fragment that is only a prefix", chromium_check, ufrag.substr(0, 8), pwd},
      {"empty fragment", chromium_check, "", pwd},
      {"the priority changed", changed(93, 0x70), ufrag, pwd},
      {"the integrity changed", changed(100, 0x00), ufrag, pwd},
      {"a success response", changed(0, 0x01), ufrag, pwd},
      {"a wrong magic cookie", changed(4, 0x22), ufrag, pwd},
      {"cut short", cut, ufrag, pwd},
      {"an attribute past the end", overrun, ufrag, pwd},
      {"longer than any check", huge, ufrag, pwd},
      {"no integrity", no_integrity, ufrag, pwd},
      {"a header alone, cut", core::Bytes(chromium_check.begin(), chromium_check.begin() + 19),
       ufrag, pwd},
      {"DTLS", chromium_dtls, ufrag, pwd},
      {"empty", core::Bytes{}, ufrag, pwd},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(refusal(c.packet, c.ufrag, c.pwd)) << c.name;
  }
}

}  // namespace
}  // namespace lumora::webrtc::stun

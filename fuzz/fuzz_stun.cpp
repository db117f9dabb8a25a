// After a peer connection stopped, its ports answer any UDP sender: the refusal must come
// only for a binding request that proves the connection's password, and then be a
// well-formed signed error response to that very request. Whatever the datagram, never a
// crash, an overread or an answer to anything else.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/bytes.hpp"
#include "webrtc/stun.hpp"

namespace {

// The credentials of the seed corpus's checks (a host answer that Chromium checked).
constexpr std::string_view ufrag = "klpUfXNMmWGwskqYqX28rzUvR06qqtKs";
constexpr std::string_view pwd = "Vbnf1Ksu2UBdnxf9/Nbgjw8KZMU+fKb+";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora;
  std::span<const std::uint8_t> packet(data, size);
  auto reply = webrtc::stun::refusal(packet, ufrag, pwd);
  if (!reply) return 0;
  // Only a binding request with the magic cookie, of the size its header gives, is answered.
  if (size < 20 || size > 1500 || core::get_be16(packet) != 0x0001 ||
      core::get_be32(packet.subspan(4)) != 0x2112A442u ||
      core::get_be16(packet.subspan(2)) != size - 20) {
    std::abort();
  }
  std::span<const std::uint8_t> r(*reply);
  // A binding error response of the length it says, to the same transaction.
  if (r.size() < 20 + 8 || r.size() % 4 != 0 || core::get_be16(r) != 0x0111 ||
      core::get_be16(r.subspan(2)) != r.size() - 20) {
    std::abort();
  }
  for (std::size_t i = 4; i < 20; ++i) {
    if (r[i] != packet[i]) std::abort();
  }
  // It ends with a FINGERPRINT that checks.
  const std::size_t fp = r.size() - 8;
  if (core::get_be16(r.subspan(fp)) != 0x8028 ||
      (webrtc::stun::crc32(r.first(fp)) ^ 0x5354554eu) != core::get_be32(r.subspan(fp + 4))) {
    std::abort();
  }
  // Answering the same datagram again gives the same bytes.
  auto again = webrtc::stun::refusal(packet, ufrag, pwd);
  if (!again || *again != *reply) std::abort();
  return 0;
}

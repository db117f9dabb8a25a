// A guest's Request::Offer reaches the offer checks before webrtcbin: whatever the text,
// they must answer with a summary or an "invalid SDP offer" error, never crash or loop, and
// an accepted offer must satisfy what the answering side relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto s = lumora::webrtc::check_offer(text);
    if (size > lumora::webrtc::max_offer_size || s.media == 0 || s.data_section >= s.media ||
        s.media > lumora::webrtc::max_media_sections || text.substr(0, 3) != "v=0") {
      std::abort();
    }
  } catch (const lumora::core::Error& e) {
    if (std::string_view(e.what()) != "invalid SDP offer") std::abort();
  }
  // The STUN form never lets a separator through into webrtcbin's URI.
  if (auto uri = lumora::webrtc::stun_uri(text)) {
    if (uri->find_first_of("@?#/ ", 7) != std::string::npos) std::abort();
  }
  return 0;
}

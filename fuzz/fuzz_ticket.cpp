// The base58 text of a ticket, as an invitation link carries it after "/#".
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/text.hpp"
#include "ticket.hpp"

// Text that decodes must survive two round trips, through the binary form and through a full link,
// and must also print without crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  proto::Ticket t;
  try {
    t = proto::Ticket::from_text(text);
  } catch (const core::Error& e) {
    if (std::strcmp(e.what(), "invalid ticket") != 0) std::abort();
    return 0;
  }
  core::Bytes bytes = proto::to_bytes(t);
  if (!(proto::Ticket::from_bytes(bytes) == t)) std::abort();
  std::string link = t.link("https://app.example/");
  if (link.rfind("https://app.example/#", 0) != 0) std::abort();
  if (!(proto::Ticket::from_text(std::string_view(link).substr(21)) == t)) std::abort();
  (void)proto::to_text(t);
  return 0;
}

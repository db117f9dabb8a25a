// The update manifest comes from a server over the network: its reader must refuse any text
// with a clean error and never crash, and what it accepts must be an update newer than the
// running build. The version comparison it rests on must be a consistent order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/update.hpp"

namespace update = lumora::shell::update;
using lumora::core::Error;

namespace {

int sign(int c) {
  return (c > 0) - (c < 0);
}

// Any text as a version: equal to itself, and compared the same both ways with another.
void check_versions(std::string_view a, std::string_view b) {
  try {
    auto va = update::Version::parse(a);
    if (compare(va, va) != 0) std::abort();
    auto vb = update::Version::parse(b);
    if (sign(compare(va, vb)) != -sign(compare(vb, va))) std::abort();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view current : {"0.0.0", "1.1.13", "1.2.0-rc.1"}) {
    try {
      auto u = update::read_manifest(body, current, update::Package::program);
      if (!u) continue;
      // Only a newer build is offered, and it names where to fetch it.
      if (!(update::Version::parse(current) < update::Version::parse(u->version))) std::abort();
      if (u->current_version != current) std::abort();
    } catch (const Error& e) {
      if (std::string_view(e.what()).find("invalid update manifest") != 0) std::abort();
    }
  }
  // The first line against the rest, as two versions.
  auto cut = body.find('\n');
  check_versions(body.substr(0, cut), cut == std::string_view::npos ? "" : body.substr(cut + 1));
  (void)update::expand_endpoint(body, "1.1.13", update::Package::program);
  return 0;
}

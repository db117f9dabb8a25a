#include "frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace lumora::proto {

namespace {

// The first read buffer, and the least it grows by.
constexpr std::size_t read_step = 64 * 1024;

}  // namespace

core::Task<void> write_msg(core::Writer& w, const Request& r) {
  core::Bytes bytes = to_frame(r);
  co_await w.write(bytes);
}

core::Task<void> write_msg(core::Writer& w, const Response& r) {
  core::Bytes bytes = to_frame(r);
  co_await w.write(bytes);
}

core::Task<core::Bytes> read_frame(core::Reader& r) {
  std::array<std::uint8_t, 4> head{};
  co_await core::read_exact(r, head);
  std::size_t len = 0;
  for (std::uint8_t b : head) len = (len << 8) | b;
  if (len > max_message) {
    throw core::Error(fmt::format("message too large ({} bytes)", len),
                      core::ErrorKind::invalid_data);
  }
  core::Bytes body;
  std::size_t filled = 0;
  while (filled < len) {
    if (filled == body.size()) {
      // Doubling what has arrived keeps a large message to a few copies, while a peer
      // that announces much and sends little gets only one step.
      body.resize(std::min(len, filled + std::max(filled, read_step)));
    }
    std::span<std::uint8_t> room = std::span(body).subspan(filled);
    std::size_t n = co_await r.read_some(room);
    if (n == 0) throw core::Error("truncated message", core::ErrorKind::invalid_data);
    filled += n;
  }
  co_return body;
}

}  // namespace lumora::proto

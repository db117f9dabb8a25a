// Any message a relay peer sends must decode to a frame or fail with core::Error, and a
// decoded frame must encode back to the very same bytes. A batch's entries must also come
// back unchanged when a builder writes them again, and batches built from the input's
// bytes must decode to what was put in.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "p2p/relay_frame.hpp"

namespace relay = lumora::p2p::relay;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void rebuild(relay::FrameType type, const relay::BatchEntries& entries,
             std::span<const std::uint8_t> message) {
  relay::BatchBuilder b(type);
  std::size_t n = 0;
  for (const auto& e : entries) {
    check(!e.datagram.empty() && e.datagram.size() <= relay::max_datagram_size);
    check(b.add(e.node, e.datagram));
    ++n;
  }
  check(n == entries.size() && n > 0 && n <= relay::max_batch_datagrams);
  check(b.size() == message.size());
  auto again = b.take();
  check(same(again, message));
}

// Cuts the input into datagrams: two bytes of length, then that many bytes (or what is left).
void build_from(std::span<const std::uint8_t> data) {
  relay::BatchBuilder b(relay::FrameType::recv_batch);
  struct Piece {
    lumora::p2p::NodeId node;
    std::span<const std::uint8_t> datagram;
  };
  std::vector<Piece> added;
  std::size_t pos = 0;
  while (pos + 2 < data.size()) {
    std::size_t len = (std::size_t{data[pos]} << 8 | data[pos + 1]) + 1;
    pos += 2;
    len = std::min(len, data.size() - pos);
    std::array<std::uint8_t, lumora::p2p::NodeId::size> id;
    id.fill(static_cast<std::uint8_t>(added.size()));
    lumora::p2p::NodeId node(id);
    auto piece = data.subspan(pos, len);
    pos += len;
    if (!b.add(node, piece)) {
      check(b.count() == relay::max_batch_datagrams ||
            b.size() + b.cost(piece.size()) > relay::max_message_size);
      break;
    }
    added.push_back({node, piece});
  }
  if (b.empty()) return;
  auto message = b.take();
  check(message.size() <= relay::max_message_size);
  auto frame = relay::decode(message);
  const auto& entries = std::get<relay::RecvBatch>(frame).entries;
  check(entries.size() == added.size());
  std::size_t i = 0;
  for (const auto& e : entries) {
    check(e.node == added[i].node && same(e.datagram, added[i].datagram));
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> message(data, size);
  try {
    auto frame = relay::decode(message);
    auto again = relay::encode(frame);
    check(same(again, message));
    if (auto* s = std::get_if<relay::SendBatch>(&frame)) {
      rebuild(relay::FrameType::send_batch, s->entries, message);
    } else if (auto* r = std::get_if<relay::RecvBatch>(&frame)) {
      rebuild(relay::FrameType::recv_batch, r->entries, message);
    }
  } catch (const lumora::core::Error&) {
  }
  build_from(message);
  return 0;
}

// Any datagram that reaches the UDP socket may be taken for a probe: the decoder must
// refuse what it does not understand without crashing, and what it accepts must encode
// back to the same bytes (the format has one encoding per message) and decode equal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/probe.hpp"

namespace probe = lumora::p2p::probe;

namespace {

template <class T>
bool same_probe(const T& a, const T& b) {
  return a.from == b.from && a.to == b.to && a.nonce == b.nonce;
}

bool same(const probe::Message& a, const probe::Message& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<probe::Addresses>(&a)) {
    return x->direct == std::get<probe::Addresses>(b).direct;
  }
  if (const auto* x = std::get_if<probe::Ping>(&a)) return same_probe(*x, std::get<probe::Ping>(b));
  return same_probe(std::get<probe::Pong>(a), std::get<probe::Pong>(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> datagram(data, size);
  auto message = probe::decode(datagram);
  if (!message) return 0;
  // A message taken for QUIC would never reach the decoder.
  if (!probe::is_probe(datagram)) std::abort();
  auto again = probe::encode(*message);
  if (!std::equal(again.begin(), again.end(), datagram.begin(), datagram.end())) std::abort();
  auto back = probe::decode(again);
  if (!back || !same(*message, *back)) std::abort();
  return 0;
}

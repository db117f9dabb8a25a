/*
 * Writes and reads the wire form of the path-finding messages: four magic bytes, a type byte, then
 * a body whose integers go high byte first. encode and decode mirror each other field by field, so
 * a change to one needs the same change in the other. decode reads through a Cursor that remembers
 * the first short read, and it accepts a message only when the body is used up exactly.
 */
#include "p2p/probe.hpp"

#include <cstring>

namespace lumora::p2p::probe {
namespace {

constexpr std::uint8_t magic[4] = {0x00, 'l', 'z', 'p'};
enum Type : std::uint8_t { addresses = 1, ping = 2, pong = 3 };

// Cursor::u64 reads this order back: 0x0102 becomes six zero bytes, then 01 and 02.
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Failure sticks: after one short take, later ones return empty spans even if bytes remain.
// Several fields can thus be read in a row and ok checked once, but a span must not be indexed
// before that check.
struct Cursor {
  std::span<const std::uint8_t> rest;
  bool ok = true;
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    auto r = rest.first(n);
    rest = rest.subspan(n);
    return r;
  }
  std::uint64_t u64() {
    auto b = take(8);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
  }
  NodeId node() {
    auto b = take(NodeId::size);
    return ok ? NodeId::from_bytes(b) : NodeId();
  }
};

}  // namespace

bool is_probe(std::span<const std::uint8_t> d) {
  // The size test comes first so that memcmp, and decode's look at the type byte, stay within the
  // datagram. The type itself is not judged here; decode refuses unknown ones.
  return d.size() >= sizeof(magic) + 1 && std::memcmp(d.data(), magic, sizeof(magic)) == 0;
}

std::vector<std::uint8_t> encode(const Message& m) {
  std::vector<std::uint8_t> out(magic, magic + sizeof(magic));
  if (const auto* a = std::get_if<Addresses>(&m)) {
    out.push_back(addresses);
    // A longer list is cut to its first 16 entries, because decode refuses a larger count. An
    // entry takes 7 bytes for IPv4 and 19 for IPv6, so the message is at most 6 + 16 * 19 = 310
    // bytes.
    std::size_t n = std::min(a->direct.size(), max_addresses);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const auto& ep = a->direct[i];
      if (ep.address().is_v4()) {
        out.push_back(4);
        auto b = ep.address().to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      } else {
        out.push_back(6);
        auto b = ep.address().to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      }
      out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
      out.push_back(static_cast<std::uint8_t>(ep.port()));
    }
  } else {
    bool is_ping = std::holds_alternative<Ping>(m);
    const NodeId& from = is_ping ? std::get<Ping>(m).from : std::get<Pong>(m).from;
    const NodeId& to = is_ping ? std::get<Ping>(m).to : std::get<Pong>(m).to;
    std::uint64_t nonce = is_ping ? std::get<Ping>(m).nonce : std::get<Pong>(m).nonce;
    out.push_back(is_ping ? ping : pong);
    out.insert(out.end(), from.bytes().begin(), from.bytes().end());
    out.insert(out.end(), to.bytes().begin(), to.bytes().end());
    put64(out, nonce);
  }
  return out;
}

std::optional<Message> decode(std::span<const std::uint8_t> d) {
  if (!is_probe(d)) return std::nullopt;
  Cursor c{d.subspan(sizeof(magic) + 1)};
  switch (d[sizeof(magic)]) {
    case addresses: {
      auto n = c.take(1);
      if (!c.ok || n[0] > max_addresses) return std::nullopt;
      Addresses a;
      for (std::size_t i = 0; i < n[0]; ++i) {
        auto fam = c.take(1);
        if (!c.ok) return std::nullopt;
        boost::asio::ip::address addr;
        if (fam[0] == 4) {
          boost::asio::ip::address_v4::bytes_type b;
          auto s = c.take(b.size());
          if (!c.ok) return std::nullopt;
          std::memcpy(b.data(), s.data(), b.size());
          addr = boost::asio::ip::address_v4(b);
        } else if (fam[0] == 6) {
          boost::asio::ip::address_v6::bytes_type b;
          auto s = c.take(b.size());
          if (!c.ok) return std::nullopt;
          std::memcpy(b.data(), s.data(), b.size());
          addr = boost::asio::ip::address_v6(b);
        } else {
          return std::nullopt;
        }
        auto p = c.take(2);
        if (!c.ok) return std::nullopt;
        // Bytes 0x1F and 0x90 give 0x1F90, port 8080. A port of 0 refuses the whole message, not
        // just its entry.
        auto port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        if (port == 0) return std::nullopt;
        a.direct.emplace_back(addr, port);
      }
      if (!c.rest.empty()) return std::nullopt;
      return a;
    }
    case ping:
    case pong: {
      NodeId from = c.node();
      NodeId to = c.node();
      // Separate statements fix the reading order as from, to, nonce, the order encode writes.
      std::uint64_t nonce = c.u64();
      if (!c.ok || !c.rest.empty()) return std::nullopt;
      if (d[sizeof(magic)] == ping) return Ping{from, to, nonce};
      return Pong{from, to, nonce};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace lumora::p2p::probe

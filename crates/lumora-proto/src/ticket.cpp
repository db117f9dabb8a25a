/*
 * Turns a ticket into compact bytes and a base58 link, and reads both back. Writing passes
 * put_ticket to wire::encode, which runs it once to measure and once to write. Reading goes in
 * steps: from_text undoes the base58, from_bytes gives a failure its outer message, and decode
 * takes the fields in the order put_ticket wrote them.
 */
#include "ticket.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "wire.hpp"

namespace lumora::proto {

namespace {

// Far more than any real ticket; it keeps the quadratic base58 decoding cheap.
constexpr std::size_t max_text = 16 * 1024;

template <class S>
void put_ticket(S& s, const Ticket& t) {
  s.raw(t.node);
  s.varint(t.relays.size());
  for (const std::string& r : t.relays) s.text(r);
  s.raw(t.invite);
  s.raw(t.secret);
}

Ticket decode(std::span<const std::uint8_t> bytes) {
  wire::Decoder d(bytes);
  Ticket t;
  d.raw(t.node);
  // Each relay text takes at least one byte, its length, so a count above the bytes left is
  // refused before memory is reserved for it.
  std::size_t n = d.count(1);
  t.relays.reserve(wire::Decoder::reservation(n, sizeof(std::string)));
  for (std::size_t i = 0; i < n; ++i) d.text(t.relays.emplace_back());
  d.raw(t.invite);
  d.raw(t.secret);
  return t;
}

}  // namespace

core::Bytes to_bytes(const Ticket& t) {
  return wire::encode([&](auto& sink) { put_ticket(sink, t); });
}

std::string Ticket::link(std::string_view base) const {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/#{}", base, core::base58(to_bytes(*this)));
}

Ticket Ticket::from_bytes(std::span<const std::uint8_t> bytes) {
  try {
    return decode(bytes);
  } catch (const core::Error& e) {
    // The decoder's outer "invalid message" says nothing more than "invalid ticket".
    throw core::Error(e.messages().back(), core::ErrorKind::invalid_data).context("invalid ticket");
  }
}

Ticket Ticket::from_text(std::string_view base58) {
  if (base58.size() > max_text) {
    throw core::Error(fmt::format("ticket text of {} characters is too long", base58.size()),
                      core::ErrorKind::invalid_data)
        .context("invalid ticket");
  }
  std::optional<std::vector<std::uint8_t>> bytes = core::unbase58(base58);
  if (!bytes) {
    throw core::Error("invalid base58 text", core::ErrorKind::invalid_data)
        .context("invalid ticket");
  }
  return from_bytes(*bytes);
}

std::string to_text(const Ticket& t) {
  std::vector<std::string> relays;
  relays.reserve(t.relays.size());
  for (const std::string& r : t.relays) relays.push_back(quote_text(r));
  // The two dots stand where the secret would be. Relays are quoted so that one with a comma in it
  // still reads as a single item.
  return fmt::format("Ticket {{ node: {}, relays: [{}], invite: {}, .. }}", core::hex(t.node),
                     fmt::join(relays, ", "), core::base58(t.invite));
}

}  // namespace lumora::proto

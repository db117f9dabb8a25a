// What an invitation link carries, and the link itself.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto.hpp"

namespace lumora::proto {

struct Ticket {
  Bytes32 node{};                   // the host's node id
  std::vector<std::string> relays;  // relay addresses as the registry stores them
  Bytes8 invite{};                  // its base58 text is the invitation's id
  Bytes32 secret{};                 // exists only here and in the link

  // base without its trailing '/', then "/#", then the base58 text of the encoding.
  std::string link(std::string_view base) const;

  // The program only writes tickets; reading them back serves tests and fuzzing. Errors
  // are core::Error "invalid ticket" (kind invalid_data) with the cause.
  static Ticket from_bytes(std::span<const std::uint8_t> bytes);
  static Ticket from_text(std::string_view base58);

  bool operator==(const Ticket&) const = default;
};

// The compact encoding: node, relay count and texts, invite, secret.
core::Bytes to_bytes(const Ticket& t);

// A readable form for logs and test failures; the secret is never part of it.
std::string to_text(const Ticket& t);
inline std::ostream& operator<<(std::ostream& os, const Ticket& t) {
  return os << to_text(t);
}

}  // namespace lumora::proto

template <>
struct fmt::formatter<lumora::proto::Ticket> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::proto::Ticket& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(lumora::proto::to_text(t), ctx);
  }
};

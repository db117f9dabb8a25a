// Invitation links as the user hands them on: the stored invitation with its link, the
// WhatsApp share link and the QR code drawn as SVG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace lumora::desktop {

// What create_invite answers, once: the only copy of the link that carries the secret.
struct NewInvite {
  std::string name;
  std::string link;
  std::string whatsapp;
  std::string qr_svg;

  // {"name":..,"link":..,"whatsapp":..,"qr_svg":..}
  core::json::Ordered to_json() const;
};

struct InviteArgs {
  std::string zadud;  // a share's id or name
  std::optional<std::string> name = std::nullopt;
  bool download = false;
  std::optional<std::uint64_t> hours = std::nullopt;  // absent, null or 0: no expiry

  // The IPC arguments `zadud`, `name`, `download`, `hours`.
  static InviteArgs from_json(const core::json::Value& args);
};

// now + hours x 3600, or nothing for no expiry; a time past 64 bits is refused, never
// wrapped into one in the past.
std::optional<std::uint64_t> expiry(std::uint64_t now, std::optional<std::uint64_t> hours);

// Stores a new invitation to a share of the data folder `dir` and makes its link. Refuses
// without an instance address (`need_instance`); throws core::Error with the chain.
NewInvite create_invite(const std::filesystem::path& dir, const InviteArgs& args);

// https://wa.me/?text= and the link, every byte but ASCII letters and digits as %XX.
std::string whatsapp_link(std::string_view link);
// The QR code of `text` (smallest version, level M, quiet zone of 4) as an SVG at least
// 220 pixels wide. Throws core::Error with the encoder's reason.
std::string qr_svg(std::string_view text);
// (WhatsApp share link, QR code SVG) of a link.
std::pair<std::string, std::string> zadud_link(std::string_view link);

}  // namespace lumora::desktop

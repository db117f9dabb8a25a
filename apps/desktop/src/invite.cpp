/*
 * Creates an invitation in the registry and prepares the ways to hand it over: the link itself, a
 * WhatsApp address that carries it and a QR code as SVG. create_invite() does the registry work
 * inside one update, then passes the finished link to zadud_link() once the update is over. The QR
 * path goes from encode(), which gives a square of modules, to qr_svg(), which scales it and draws
 * it as a single path.
 */
#include "invite.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "app.hpp"
#include "chat.hpp"
#include "core/error.hpp"
#include "i18n.hpp"
#include "instance.hpp"
#include "registry.hpp"

namespace lumora::desktop {

namespace {

constexpr std::uint64_t seconds_per_hour = 3600;
// Counted in modules on each side; the QR standard asks for a blank margin of four so that
// scanners can find the symbol.
constexpr int quiet_zone = 4;
constexpr int min_pixels = 220;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// Narrower than the unreserved set of URLs: "-", ".", "_" and "~" are escaped too, which still
// decodes to the same text.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::unique_ptr<QRcode, QrFree> encode(std::string_view text) {
  // Cleared first, so that the value read after a failure does not stem from an earlier call.
  errno = 0;
  QRcode* q = nullptr;
  if (text.find('\0') == std::string_view::npos) {
    std::string s(text);
    // Version 0 lets the library pick a size that fits the text, and the last argument keeps upper
    // and lower case apart.
    q = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // A C string would end at the first NUL: such a text can only go whole in 8-bit mode.
    auto data = reinterpret_cast<const unsigned char*>(text.data());
    q = QRcode_encodeData(static_cast<int>(text.size()), data, 0, QR_ECLEVEL_M);
  }
  if (!q) {
    int err = errno;
    if (err == ERANGE)
      throw core::Error("QR code: content too long", core::ErrorKind::invalid_data);
    throw core::Error(std::string("QR code: ") + std::strerror(err ? err : EINVAL));
  }
  return std::unique_ptr<QRcode, QrFree>(q);
}

}  // namespace

core::json::Ordered NewInvite::to_json() const {
  core::json::Ordered out = core::json::Ordered::object();
  out["name"] = name;
  out["link"] = link;
  out["whatsapp"] = whatsapp;
  out["qr_svg"] = qr_svg;
  return out;
}

InviteArgs InviteArgs::from_json(const core::json::Value& args) {
  core::json::Fields f(args, "arguments");
  InviteArgs a;
  a.zadud = f.text("zadud");
  a.name = f.opt_text("name");
  a.download = f.boolean("download");
  a.hours = f.opt_u64("hours");
  return a;
}

std::optional<std::uint64_t> expiry(std::uint64_t now, std::optional<std::uint64_t> hours) {
  if (!hours || *hours == 0) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The division test comes first, so the product in the second test cannot wrap around; that test
  // then guards the sum. At now = 1000, 2 hours give 8200.
  if (*hours > max / seconds_per_hour || *hours * seconds_per_hour > max - now) {
    throw core::Error("invitation expiry out of range", core::ErrorKind::invalid_data);
  }
  return now + *hours * seconds_per_hour;
}

NewInvite create_invite(const std::filesystem::path& dir, const InviteArgs& args) {
  auto home = registry::Home::open(dir);
  auto key = home.secret_key();
  std::optional<std::string> name;
  // A name made only of blanks counts as no name; any other name is passed on as typed, untrimmed.
  if (args.name && !chat::trim(*args.name).empty()) name = args.name;
  NewInvite out;
  // Load, change and save under the registry's writer lock, so that a revocation or a
  // change made meanwhile by another command is never written over.
  home.update([&](registry::Registry& r) {
    if (!instance(r)) throw core::Error(std::string(i18n::t().need_instance));
    auto expires = expiry(registry::now(), args.hours);
    auto created = r.create_invite(key.public_key(), args.zadud, name, args.download, expires);
    out.name = created.invite.name;
    out.link = created.ticket.link(r.webapp);
  });
  std::tie(out.whatsapp, out.qr_svg) = zadud_link(out.link);
  return out;
}

std::string whatsapp_link(std::string_view link) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = fmt::format("https://{}/?text=", whatsapp_host);
  // An escaped byte takes three characters, so this reserves for the worst case.
  out.reserve(out.size() + link.size() * 3);
  for (char ch : link) {
    auto c = static_cast<unsigned char>(ch);
    // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9" and a "/" becomes "%2F".
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::string qr_svg(std::string_view text) {
  auto q = encode(text);
  const int n = q->width;
  const int side = n + 2 * quiet_zone;
  // Rounds up to whole pixels per module, so the image is at least min_pixels wide. A symbol of 21
  // modules has side 29, m = 248 / 29 = 8 and px = 232.
  const int m = std::max(1, (min_pixels + side - 1) / side);
  const int px = side * m;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      px);
  // One rectangle per horizontal run of dark modules.
  for (int y = 0; y < n; ++y) {
    const unsigned char* row = q->data + static_cast<std::size_t>(y) * n;
    for (int x = 0; x < n;) {
      // Only the lowest bit of a libqrencode module says dark or light; the other bits describe
      // its role.
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < n && (row[x] & 1)) ++x;
      int w = (x - start) * m;
      // Dark modules 3 to 5 of row 0 at m = 8 give "M56,32h24v8h-24z": the margin shifts the start
      // to (3 + 4) * 8 and (0 + 4) * 8.
      fmt::format_to(std::back_inserter(out), "M{},{}h{}v{}h-{}z", (start + quiet_zone) * m,
                     (y + quiet_zone) * m, w, m, w);
    }
  }
  out += "\"/></svg>";
  return out;
}

std::pair<std::string, std::string> zadud_link(std::string_view link) {
  auto svg = qr_svg(link);
  return {whatsapp_link(link), std::move(svg)};
}

}  // namespace lumora::desktop

// Invitation links: the stored invitation and its link, the WhatsApp link, and the QR code
// checked by rendering it with rsvg-convert and reading it back with zbarimg.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/blake3.hpp"
#include "core/text.hpp"
#include "desktop_testing.hpp"
#include "i18n.hpp"
#include "invite.hpp"
#include "registry.hpp"
#include "ticket.hpp"

namespace lumora::desktop {
namespace {

using testing::TempDir;

// What a reader of the rendered picture finds: the text and the geometry of the symbol.
struct Rendered {
  std::string decoded;
  // Width and height are in pixels and cover the whole picture, quiet zone included.
  int width = 0;
  int height = 0;
  int module = 0;   // pixels per module
  int modules = 0;  // modules per side, quiet zone excluded
  // Set when the dark area is as wide as it is high and starts at the same distance from the left
  // and the top edge.
  bool square_modules = false;
};

// Returns what the command writes to its standard output. The exit status is not looked at, so a
// tool that is not installed shows up as an empty result.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Goes from SVG to PNG, reads the text with zbarimg and then measures the pixels itself, so the
// content and the geometry are checked independently of each other.
Rendered render(const std::string& svg, const std::filesystem::path& dir) {
  auto svg_path = dir / "qr.svg";
  auto png_path = dir / "qr.png";
  testing::write_text(svg_path, svg);
  run_capture("rsvg-convert -o '" + png_path.string() + "' '" + svg_path.string() + "'");
  Rendered r;
  r.decoded = run_capture("zbarimg --raw -q '" + png_path.string() + "'");
  // zbarimg ends its output with a newline that is not part of the link; one is removed so that
  // the texts can be compared.
  if (!r.decoded.empty() && r.decoded.back() == '\n') r.decoded.pop_back();

  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png_path.c_str(), &err);
  if (!pix) {
    // Records the failure and returns with module still 0, on which the caller's assertion ends
    // the test.
    ADD_FAILURE() << (err ? err->message : "cannot read the picture");
    if (err) g_error_free(err);
    return r;
  }
  r.width = gdk_pixbuf_get_width(pix);
  r.height = gdk_pixbuf_get_height(pix);
  int stride = gdk_pixbuf_get_rowstride(pix);
  int channels = gdk_pixbuf_get_n_channels(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  // The box starts inside out, so the first dark pixel sets all four sides. If there is none, x1
  // stays at -1, which is tested after the loop.
  int x0 = r.width, y0 = r.height, x1 = -1, y1 = -1;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      // Rows may be padded, so the step from one row to the next is the row stride and not width
      // times channels.
      const guchar* p = px + y * stride + x * channels;
      // The picture is black on white, so the first channel alone tells dark from light.
      if (p[0] < 128) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  }
  g_object_unref(pix);
  // The finder patterns touch three corners: the dark box is the symbol, the rest is the
  // quiet zone of 4 modules.
  if (x1 < 0) return r;
  // A symbol of 25 modules drawn at 7 pixels each starts at x0 = 28, which gives 28 / 4 = 7, and
  // ends at x1 = 202, so (202 - 28 + 1) / 7 = 25 modules.
  r.module = x0 / 4;
  if (r.module > 0) r.modules = (x1 - x0 + 1) / r.module;
  r.square_modules = x0 == y0 && (x1 - x0) == (y1 - y0);
  return r;
}

// Makes a text of n characters that looks like base58 but encodes nothing. The index rule is
// fixed, so every run tests the same links: i = 3 gives 21 + 1 = 22, the letter P.
std::string base58_of(std::size_t n) {
  static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[(i * 7 + i / 3) % alphabet.size()]);
  return s;
}

TEST(QrCode, ReadsBackAsTheLinkAtTheSmallestModuleSize) {
  TempDir dir;
  const std::vector<std::string> links = {
      "https://x.io/#1",
      "https://zadud.example.org/#" + base58_of(180),
      "https://zadud.example.org/#" + base58_of(600),
      "https://zadud.example.org/#" + base58_of(1500),
  };
  // The links grow from 15 characters to over 1500, which takes the check from small symbols with
  // large modules to large symbols with small ones.
  for (const auto& link : links) {
    SCOPED_TRACE(std::to_string(link.size()) + " bytes");
    auto svg = qr_svg(link);
    auto r = render(svg, dir.path());
    EXPECT_EQ(r.decoded, link);
    ASSERT_GT(r.module, 0);
    EXPECT_TRUE(r.square_modules);
    EXPECT_EQ(r.width, r.height);
    const int side = r.modules + 8;
    EXPECT_EQ(r.width, side * r.module) << "quiet zone of 4 modules on every side";
    // Standard symbols have 17 + 4v modules on a side, with v from 1 to 40.
    EXPECT_EQ((r.modules - 17) % 4, 0) << "a standard symbol, not Micro QR";
    // The smallest whole module size for at least 220 pixels.
    EXPECT_GE(r.width, 220);
    // This is a division rounded up. For 25 modules the side is 33, and (220 + 32) / 33 = 7 pixels
    // gives a width of 231, while 6 pixels would give only 198.
    EXPECT_EQ(r.module, std::max(1, (220 + side - 1) / side));
  }
}

TEST(QrCode, SameLinkSameBytesAndTooLongRefused) {
  auto link = "https://zadud.example.org/#" + base58_of(300);
  EXPECT_EQ(qr_svg(link), qr_svg(link));
  EXPECT_NE(qr_svg(link), qr_svg(link + "x"));
  auto svg = qr_svg(link);
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);
  // Past the largest symbol at level M.
  try {
    // The byte E9 is neither a digit nor in the alphanumeric set, so the text needs byte mode,
    // where the largest symbol at level M holds 2331 bytes.
    qr_svg(std::string(4000, '\xe9'));
    ADD_FAILURE() << "a text no symbol holds must be refused";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "QR code: content too long");
  }
}

TEST(WhatsappLink, PercentEncoding) {
  struct Case {
    const char* label;
    std::string link;
    std::string text;  // after "?text="
  };
  // Only ASCII letters and digits pass. All other input is encoded byte by byte, so the two bytes
  // of é become two groups.
  const Case cases[] = {
      {"letters and digits pass unchanged", "Abc09xyZ", "Abc09xyZ"},
      {"the separators of a link are encoded in upper case", "https://a.b/#Z",
       "https%3A%2F%2Fa%2Eb%2F%23Z"},
      {"unreserved marks are encoded too", "-._~", "%2D%2E%5F%7E"},
      {"a space and a percent sign", "a b%", "a%20b%25"},
      {"each byte of a UTF-8 character", "é", "%C3%A9"},
      {"an empty link", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(whatsapp_link(c.link), "https://wa.me/?text=" + c.text);
  }
  auto [wa, svg] = zadud_link("https://a.b/#Z");
  EXPECT_EQ(wa, whatsapp_link("https://a.b/#Z"));
  EXPECT_EQ(svg, qr_svg("https://a.b/#Z"));
}

// The result is now plus hours times 3600, so 1000 and 24 give 87400. Zero hours and no hours both
// mean an invitation without an end.
TEST(Expiry, HoursAndRange) {
  EXPECT_EQ(expiry(1000, 24), 1000u + 86400u);
  EXPECT_EQ(expiry(1000, 0), std::nullopt);
  EXPECT_EQ(expiry(1000, std::nullopt), std::nullopt);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // hours x 3600 itself past 64 bits, and now + a product that still fits.
  EXPECT_THROW(expiry(1000, max / 3600 + 1), core::Error);
  // max / 3600 * 3600 is 15 below the 64-bit limit: adding 1000 goes past it, while adding 0, as
  // in the next line, still fits.
  EXPECT_THROW(expiry(1000, max / 3600), core::Error);
  EXPECT_EQ(expiry(0, max / 3600), max / 3600 * 3600);
}

// A data folder with an instance and two shares, one of them named twice.
struct Folder {
  Folder() {
    std::filesystem::create_directories(share_dir.path() / "a");
    std::filesystem::create_directories(share_dir.path() / "b");
    // The web-app address ends in a slash and the relay address does not; the link tests expect a
    // single slash before the "#".
    home.update([&](registry::Registry& r) {
      r.relays = {"https://zadud.example.org"};
      r.webapp = "https://zadud.example.org/";
      docs = r.add_zadud(share_dir.path() / "a", "Docs").id;
      r.add_zadud(share_dir.path() / "a", "Twice");
      r.add_zadud(share_dir.path() / "b", "Twice");
    });
  }
  TempDir data, share_dir;
  // home is opened on data's path, so it must stay declared after data.
  registry::Home home = registry::Home::open(data.path());
  std::string docs;
};

TEST(CreateInvite, StoresTheInvitationAndAnswersItsLink) {
  Folder f;
  // The clock is read before and after the call, so the stored expiry can be bounded without
  // knowing the exact second at which it was made.
  auto before = registry::now();
  auto out = create_invite(f.data.path(),
                           {.zadud = "Docs", .name = "  Marie ", .download = true, .hours = 24});
  auto after = registry::now();
  auto r = f.home.load();
  ASSERT_EQ(r.invites.size(), 1u);
  const auto& inv = r.invites[0];
  EXPECT_EQ(inv.name, "  Marie ") << "a name with spaces around it is kept as given";
  EXPECT_EQ(out.name, inv.name);
  // The share was named "Docs" in the request, but the invitation stores its identifier.
  EXPECT_EQ(inv.zadud, f.docs);
  EXPECT_TRUE(inv.download);
  ASSERT_TRUE(inv.expires_at);
  EXPECT_GE(*inv.expires_at, before + 86400);
  EXPECT_LE(*inv.expires_at, after + 86400);

  const std::string prefix = "https://zadud.example.org/#";
  ASSERT_EQ(out.link.substr(0, prefix.size()), prefix);
  // Everything after the "#" is the ticket. Decoding it ties the link to this computer's key, to
  // the relays and to the stored invitation.
  auto ticket = proto::Ticket::from_text(out.link.substr(prefix.size()));
  EXPECT_EQ(ticket.node, f.home.secret_key().public_key().bytes());
  EXPECT_EQ(ticket.relays, r.relays);
  EXPECT_EQ(core::base58(ticket.invite), inv.id);
  // The link carries the secret itself, while the invitation holds its BLAKE3 hash in hexadecimal.
  EXPECT_EQ(core::hex(core::blake3(ticket.secret)), inv.secret_hash);
  EXPECT_EQ(out.whatsapp, whatsapp_link(out.link));
  EXPECT_EQ(out.qr_svg, qr_svg(out.link));
  auto json = out.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // Comparing lists and not sets makes the order of the keys part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "link", "whatsapp", "qr_svg"}));
}

TEST(CreateInvite, NameDefaultsAndNoExpiry) {
  Folder f;
  // A name made only of blanks counts as no name, and in both cases the invitation's own id takes
  // its place.
  for (std::optional<std::string> name :
       {std::optional<std::string>("   "), std::optional<std::string>()}) {
    auto out = create_invite(f.data.path(),
                             {.zadud = f.docs, .name = name, .download = false, .hours = 0});
    // Both passes share one folder, so the invitation just made is the last in the list.
    auto r = f.home.load();
    const auto& inv = r.invites.back();
    EXPECT_EQ(inv.name, inv.id);
    EXPECT_EQ(out.name, inv.id);
    EXPECT_FALSE(inv.expires_at);
  }
}

TEST(CreateInvite, RefusalsStoreNothing) {
  // The expected errors are the English texts.
  i18n::set("en");
  struct Case {
    const char* label;
    std::function<void(Folder&)> prepare;
    InviteArgs args;
    std::string error;
  };
  const Case cases[] = {
      {"no relay: no instance, even with shares",
       [](Folder& f) { f.home.update([](registry::Registry& r) { r.relays.clear(); }); },
       {.zadud = "Docs"},
       "set the instance address first"},
      {"the built-in web-app origin: no instance",
       [](Folder& f) {
         f.home.update([](registry::Registry& r) { r.webapp = registry::default_webapp(); });
       },
       {.zadud = "Docs"},
       "set the instance address first"},
      {"a share name that two shares carry",
       [](Folder&) {},
       {.zadud = "Twice"},
       "several zaduds are named \"Twice\", use the identifier"},
      {"no such share", [](Folder&) {}, {.zadud = "Nope"}, "zadud not found: Nope"},
      {"an expiry past 64 bits",
       [](Folder&) {},
       {.zadud = "Docs", .hours = std::numeric_limits<std::uint64_t>::max()},
       "invitation expiry out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case gets a folder of its own, because prepare may change the registry.
    Folder f;
    c.prepare(f);
    // Read after prepare, so the comparison at the end covers only what create_invite did.
    auto before = testing::read_text(f.data.path() / "registry.json");
    try {
      create_invite(f.data.path(), c.args);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(core::chain(e), c.error);
    }
    EXPECT_EQ(testing::read_text(f.data.path() / "registry.json"), before);
  }
}

TEST(CreateInvite, DataFolderThatCannotBeWrittenStoresNothing) {
  Folder f;
  (void)f.home.secret_key();
  auto before = testing::read_text(f.data.path() / "registry.json");
  // Permissions do not stop root: a folder in the temporary file's place does.
  std::filesystem::create_directories(f.data.path() / "registry.json.tmp" / "x");
  ::chmod(f.data.path().c_str(), 0500);
  EXPECT_THROW(create_invite(f.data.path(), {.zadud = "Docs"}), core::Error);
  ::chmod(f.data.path().c_str(), 0700);
  // Write permission is back by now, which is also needed to delete the folder's entries when the
  // test ends. The file must be byte for byte what it was before the call.
  EXPECT_EQ(testing::read_text(f.data.path() / "registry.json"), before);
  EXPECT_TRUE(f.home.load().invites.empty());
}

}  // namespace
}  // namespace lumora::desktop

// The three dictionaries, the language switch and the byte counts for display.
#include "i18n.hpp"

#include <gtest/gtest.h>

#include "app.hpp"

namespace lumora {
namespace {

// The current language is shared by the whole process. The destructor puts English back even when
// an assertion ends a test early, so the tests that follow do not depend on their order.
struct Lang : ::testing::Test {
  ~Lang() override { i18n::set("en"); }
};

TEST_F(Lang, HumanTable) {
  struct Case {
    const char* label;
    const char* lang;
    std::uint64_t bytes;
    const char* text;
  };
  // 1280 / 1024 is exactly 1.25, and the tie goes to the even digit, 1.2. 1048575 bytes are still
  // below 1 MB, so KB is chosen first and 1023.999 then rounds up to 1024.0. The largest count
  // divided by 2^40 is about 2^24, that is 16777216.0, as there is no unit above TB.
  const Case cases[] = {
      {"Zero bytes", "en", 0, "0 B"},
      {"Below 1024 stays whole", "en", 1023, "1023 B"},
      {"French unit", "fr", 512, "512 o"},
      {"1024 is one KB", "en", 1024, "1.0 KB"},
      {"An exact tie goes to the even digit", "en", 1280, "1.2 KB"},
      {"Spanish decimal comma", "es", 1536, "1,5 KB"},
      {"French decimal comma and unit", "fr", 1536, "1,5 Ko"},
      {"The unit is chosen before rounding", "en", 1048575, "1024.0 KB"},
      {"One MiB", "en", 1048576, "1.0 MB"},
      {"The largest count stays in TB", "en", UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // human() takes its decimal mark and its unit from the current language, so the switch must
    // come before the call.
    i18n::set(c.lang);
    EXPECT_EQ(desktop::human(c.bytes), c.text);
  }
}

// The steps form one sequence: each starts from the language that the step before it left, so
// reordering or inserting a row changes the expected results of those after it.
TEST_F(Lang, SetTable) {
  struct Step {
    const char* code;
    bool changed;
    const char* current;
  };
  // Codes are compared exactly, and one that is not known selects English. "FR" therefore changes
  // Spanish to English and returns true, while the empty code right after it finds English already
  // set and returns false.
  const Step steps[] = {
      {"fr", true, "fr"}, {"fr", false, "fr"}, {"es", true, "es"},
      {"FR", true, "en"}, {"", false, "en"},   {"en", false, "en"},
      {"fr", true, "fr"}, {"de", true, "en"},  {"es ", false, "en"},
  };
  // Fixes the starting point, without which the first "fr" might not count as a change.
  i18n::set("en");
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("set(\"") + s.code + "\")");
    EXPECT_EQ(i18n::set(s.code), s.changed);
    EXPECT_EQ(i18n::t().lang_code, s.current);
  }
}

// t() returns a reference to one dictionary, not to whatever is current. Code that keeps it across
// a switch goes on showing the old language and must call t() again.
TEST_F(Lang, KeptReferenceKeepsItsLanguage) {
  i18n::set("fr");
  const auto& d = i18n::t();
  i18n::set("es");
  EXPECT_EQ(d.tray_open, "Ouvrir Lumora Zadud");
  EXPECT_EQ(i18n::t().tray_open, "Abrir Lumora Zadud");
}

TEST(Tooltips, PluralRules) {
  struct Case {
    const i18n::Dict* dict;
    std::uint64_t n;
    const char* invites;
    const char* guests;
  };
  // English and Spanish use the singular for 1 alone, French for 0 and 1; the rows for 0 are the
  // ones that tell the rules apart.
  const Case cases[] = {
      {&i18n::EN, 0, "Lumora Zadud: 0 active invitations", "Lumora Zadud: 0 guests connected"},
      {&i18n::EN, 1, "Lumora Zadud: 1 active invitation", "Lumora Zadud: 1 guest connected"},
      {&i18n::EN, 2, "Lumora Zadud: 2 active invitations", "Lumora Zadud: 2 guests connected"},
      {&i18n::ES, 0, "Lumora Zadud: 0 invitaciones activas",
       "Lumora Zadud: 0 invitados conectados"},
      {&i18n::ES, 1, "Lumora Zadud: 1 invitación activa", "Lumora Zadud: 1 invitado conectado"},
      {&i18n::ES, 2, "Lumora Zadud: 2 invitaciones activas",
       "Lumora Zadud: 2 invitados conectados"},
      {&i18n::FR, 0, "Lumora Zadud : 0 invitation active", "Lumora Zadud : 0 invité connecté"},
      {&i18n::FR, 1, "Lumora Zadud : 1 invitation active", "Lumora Zadud : 1 invité connecté"},
      {&i18n::FR, 2, "Lumora Zadud : 2 invitations actives", "Lumora Zadud : 2 invités connectés"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dict->lang_code) + " " + std::to_string(c.n));
    EXPECT_EQ(c.dict->tip_invites(c.n), c.invites);
    EXPECT_EQ(c.dict->tip_guests(c.n), c.guests);
  }
}

TEST(Texts, QuotationMarksByteForByte) {
  // English “ ” (U+201C, U+201D); Spanish « » tight; French « » with a plain space inside.
  EXPECT_EQ(i18n::EN.opened("Ana", "Photos"), "Ana opened \xE2\x80\x9CPhotos\xE2\x80\x9D");
  EXPECT_EQ(i18n::ES.opened("Ana", "Photos"), "Ana ha abierto \xC2\xABPhotos\xC2\xBB");
  EXPECT_EQ(i18n::FR.opened("Ana", "Photos"), "Ana a ouvert \xC2\xAB Photos \xC2\xBB");
  // The literal is cut after \x9C because a hexadecimal escape takes in every hexadecimal digit
  // that follows, and the "a" of "a.txt" is one.
  EXPECT_EQ(i18n::EN.file_received("a.txt", "Bo"),
            "\xE2\x80\x9C"
            "a.txt\xE2\x80\x9D received from Bo");
  EXPECT_EQ(i18n::ES.file_received("a.txt", "Bo"),
            "\xC2\xAB"
            "a.txt\xC2\xBB recibido de Bo");
  EXPECT_EQ(i18n::FR.file_received("a.txt", "Bo"), "\xC2\xAB a.txt \xC2\xBB re\xC3\xA7u de Bo");
}

// The arguments are different texts, so swapping them would show. Amounts arrive already formatted
// and are inserted as given, decimal mark included.
TEST(Texts, FunctionsFillTheirArgumentsInOrder) {
  EXPECT_EQ(i18n::EN.disconnected("Ana", "1.5 KB"), "Ana disconnected, 1.5 KB sent");
  EXPECT_EQ(i18n::ES.disconnected("Ana", "1,5 KB"), "Ana se ha desconectado, 1,5 KB enviados");
  EXPECT_EQ(i18n::FR.disconnected("Ana", "1,5 Ko"), "Ana s'est déconnecté, 1,5 Ko envoyés");
  EXPECT_EQ(i18n::FR.update_installed("1.2.0"),
            "Mise à jour 1.2.0 installée, redémarrage dès qu'aucun invité n'est connecté");
  EXPECT_EQ(i18n::EN.family_browsing("Bo"), "Bo (family) is browsing your shares");
  EXPECT_EQ(i18n::EN.chat_line("Bo", "hi"), "Bo: hi");
  EXPECT_EQ(i18n::FR.chat_line("Bo", "salut"), "Bo : salut");
  EXPECT_EQ(i18n::FR.bad_address, "adresse invalide, par exemple : zadud.example.org");
  EXPECT_EQ(i18n::ES.tray_quit, "Salir (detiene el uso compartido)");
}

}  // namespace
}  // namespace lumora

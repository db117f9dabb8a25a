/*
 * Holds the program's texts as three constant dictionaries and a pointer to the current one. Fixed
 * texts are views of string literals, and texts with values in them are functions that format on
 * demand. set() moves the pointer and t() reads it, both under one mutex, while the dictionaries
 * themselves are never written and need no lock. A text added to Dict has to be filled in for each
 * language, because a function left out would be a null pointer.
 */
#include "i18n.hpp"

#include <fmt/format.h>

#include <mutex>

namespace lumora::i18n {

namespace {

// English takes the singular for 1 only, so zero reads "0 guests connected".
std::string_view en_plural(std::uint64_t n) {
  return n == 1 ? "" : "s";
}
// French takes the singular for 0 as well as 1, which is why it cannot share the English rule.
std::string_view fr_plural(std::uint64_t n) {
  return n <= 1 ? "" : "s";
}

}  // namespace

// The initializers must follow the order of the fields in Dict, as C++ requires. The lambdas
// capture nothing; only such lambdas convert to the plain function pointers that Dict holds.
const Dict EN{
    .lang_code = "en",
    .tray_open = "Open Lumora Zadud",
    .tray_quit = "Quit (stops sharing)",
    .units = {"B", "KB", "MB", "GB", "TB"},
    .decimal_sep = ".",
    .tip_invites =
        [](std::uint64_t n) {
          // Only the noun changes in English: 1 gives "1 active invitation" and 3 gives "3 active
          // invitations".
          return fmt::format("Lumora Zadud: {} active invitation{}", n, en_plural(n));
        },
    .tip_guests =
        [](std::uint64_t n) {
          return fmt::format("Lumora Zadud: {} guest{} connected", n, en_plural(n));
        },
    .opened = [](std::string_view who,
                 std::string_view share) { return fmt::format("{} opened “{}”", who, share); },
    .disconnected =
        [](std::string_view who, std::string_view amount) {
          return fmt::format("{} disconnected, {} sent", who, amount);
        },
    .update_installed =
        [](std::string_view version) {
          return fmt::format("Update {} installed, restarting as soon as no guest is connected",
                             version);
        },
    .need_instance = "set the instance address first",
    .bad_address = "invalid address, for example: zadud.example.org",
    .family_browsing =
        [](std::string_view who) {
          return fmt::format("{} (family) is browsing your shares", who);
        },
    .file_received =
        [](std::string_view file, std::string_view member) {
          return fmt::format("“{}” received from {}", file, member);
        },
    .family_stopped = "The family group is stopped or this computer has left it.",
    .join_hint = "paste the invitation link, or type the family code and the invitation code",
    .no_file_list = "no file list received yet from this computer",
    .bad_file_name = "file name refused",
    .cancelled = "cancelled",
    .chat_line = [](std::string_view who,
                    std::string_view text) { return fmt::format("{}: {}", who, text); },
    .bad_message = "empty or too long message",
    .no_recipient = "nobody to send this message to",
    .directory_unreachable = "the family directory service cannot be reached",
};

// Decimals take a comma here, unlike in English, while the unit names are the same.
const Dict ES{
    .lang_code = "es",
    .tray_open = "Abrir Lumora Zadud",
    .tray_quit = "Salir (detiene el uso compartido)",
    .units = {"B", "KB", "MB", "GB", "TB"},
    .decimal_sep = ",",
    .tip_invites =
        [](std::uint64_t n) {
          // Noun and adjective both change in Spanish, so the singular is a whole sentence of its
          // own. It is wrapped in std::string because both returns of the lambda must have the
          // same type, and fmt::format gives a std::string. Zero takes the plural: "0 invitaciones
          // activas".
          if (n == 1) return std::string("Lumora Zadud: 1 invitación activa");
          return fmt::format("Lumora Zadud: {} invitaciones activas", n);
        },
    .tip_guests =
        [](std::uint64_t n) {
          // The same split as for invitations: "invitado conectado" for 1, "invitados conectados"
          // for 0 and from 2 up.
          if (n == 1) return std::string("Lumora Zadud: 1 invitado conectado");
          return fmt::format("Lumora Zadud: {} invitados conectados", n);
        },
    .opened = [](std::string_view who,
                 std::string_view share) { return fmt::format("{} ha abierto «{}»", who, share); },
    .disconnected =
        [](std::string_view who, std::string_view amount) {
          return fmt::format("{} se ha desconectado, {} enviados", who, amount);
        },
    .update_installed =
        [](std::string_view version) {
          return fmt::format(
              "Actualización {} instalada, se reiniciará en cuanto no haya invitados conectados",
              version);
        },
    .need_instance = "configura primero la dirección de la instancia",
    .bad_address = "dirección no válida, por ejemplo: zadud.example.org",
    .family_browsing =
        [](std::string_view who) {
          return fmt::format("{} (familia) está viendo tus carpetas", who);
        },
    .file_received =
        [](std::string_view file, std::string_view member) {
          return fmt::format("«{}» recibido de {}", file, member);
        },
    .family_stopped = "El grupo familiar está detenido o este ordenador lo ha dejado.",
    .join_hint =
        "pega el enlace de invitación o escribe el código familiar y el código de invitación",
    .no_file_list = "todavía no se ha recibido ninguna lista de archivos de este ordenador",
    .bad_file_name = "nombre de archivo rechazado",
    .cancelled = "cancelado",
    .chat_line = [](std::string_view who,
                    std::string_view text) { return fmt::format("{}: {}", who, text); },
    .bad_message = "mensaje vacío o demasiado largo",
    .no_recipient = "nadie a quien enviar este mensaje",
    .directory_unreachable = "no se puede contactar con el servicio de directorio familiar",
};

// French counts in octets, hence "o" and "Ko" for the units, and puts a space before a colon,
// which is why even chat_line differs from the other two languages.
const Dict FR{
    .lang_code = "fr",
    .tray_open = "Ouvrir Lumora Zadud",
    .tray_quit = "Quitter (arrête les partages)",
    .units = {"o", "Ko", "Mo", "Go", "To"},
    .decimal_sep = ",",
    .tip_invites =
        [](std::uint64_t n) {
          // The numbered placeholders let one ending serve twice, on the noun and on the
          // adjective: 0 gives "0 invitation active" and 2 gives "2 invitations actives". Once one
          // placeholder has a number, fmt requires numbers on all of them.
          return fmt::format("Lumora Zadud : {0} invitation{1} active{1}", n, fr_plural(n));
        },
    .tip_guests =
        [](std::uint64_t n) {
          return fmt::format("Lumora Zadud : {0} invité{1} connecté{1}", n, fr_plural(n));
        },
    .opened = [](std::string_view who,
                 std::string_view share) { return fmt::format("{} a ouvert « {} »", who, share); },
    .disconnected =
        [](std::string_view who, std::string_view amount) {
          return fmt::format("{} s'est déconnecté, {} envoyés", who, amount);
        },
    .update_installed =
        [](std::string_view version) {
          return fmt::format(
              "Mise à jour {} installée, redémarrage dès qu'aucun invité n'est connecté", version);
        },
    .need_instance = "réglez d'abord l'adresse de l'instance",
    .bad_address = "adresse invalide, par exemple : zadud.example.org",
    .family_browsing =
        [](std::string_view who) { return fmt::format("{} (famille) parcourt vos partages", who); },
    .file_received =
        [](std::string_view file, std::string_view member) {
          return fmt::format("« {} » reçu de {}", file, member);
        },
    .family_stopped = "Le groupe familial est arrêté, ou cet ordinateur l'a quitté.",
    .join_hint =
        "collez le lien d'invitation, ou saisissez le code familial et le code d'invitation",
    .no_file_list = "aucune liste de fichiers reçue de cet ordinateur pour l'instant",
    .bad_file_name = "nom de fichier refusé",
    .cancelled = "annulé",
    .chat_line = [](std::string_view who,
                    std::string_view text) { return fmt::format("{} : {}", who, text); },
    .bad_message = "message vide ou trop long",
    .no_recipient = "personne à qui envoyer ce message",
    .directory_unreachable = "le service d'annuaire familial est injoignable",
};

namespace {

// The current language; only a reference to one of the three dictionaries is ever stored.
struct Current {
  std::mutex mu;
  // English applies until the first set(), so t() has a dictionary to return from the start.
  const Dict* dict = &EN;
};
Current LANG;

}  // namespace

// The mutex covers only the reading of the pointer; the reference outlives the lock because it
// names a constant that lasts as long as the program. Two calls may return different languages if
// set() runs between them, so code that needs several matching texts should keep one reference, as
// family::call() does for its language header and its error text.
const Dict& t() {
  std::lock_guard lock(LANG.mu);
  return *LANG.dict;
}

bool set(std::string_view code) {
  // The comparison is exact: "fr-CA" or "FR" selects English, not French.
  const Dict* next = code == "fr" ? &FR : code == "es" ? &ES : &EN;
  std::lock_guard lock(LANG.mu);
  // Compared and replaced under the same lock, so two threads setting the same language cannot
  // both be told that they changed it. Dictionaries are compared, not codes: going from "en" to
  // "de" returns false, since both mean English.
  bool changed = LANG.dict != next;
  LANG.dict = next;
  return changed;
}

}  // namespace lumora::i18n

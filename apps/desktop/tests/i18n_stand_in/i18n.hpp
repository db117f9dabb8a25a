// Stands in for the program's dictionaries while the family client is built on its own:
// the fields the family client reads, with their English and French texts.
#pragma once

#include <mutex>
#include <string_view>

namespace lumora::i18n {

struct Dict {
  std::string_view lang_code;
  std::string_view family_stopped;
  std::string_view directory_unreachable;
};

inline constexpr Dict EN{"en", "The family group is stopped or this computer has left it.",
                         "the family directory service cannot be reached"};
inline constexpr Dict ES{"es", "El grupo familiar está detenido o este ordenador lo ha dejado.",
                         "no se puede contactar con el servicio de directorio familiar"};
inline constexpr Dict FR{"fr", "Le groupe familial est arrêté, ou cet ordinateur l'a quitté.",
                         "le service d'annuaire familial est injoignable"};

namespace detail {
inline std::mutex lang_mu;
inline const Dict* lang = &EN;
}  // namespace detail

inline const Dict& t() {
  std::lock_guard lock(detail::lang_mu);
  return *detail::lang;
}

inline bool set(std::string_view code) {
  const Dict* next = code == "fr" ? &FR : code == "es" ? &ES : &EN;
  std::lock_guard lock(detail::lang_mu);
  if (next == detail::lang) return false;
  detail::lang = next;
  return true;
}

}  // namespace lumora::i18n

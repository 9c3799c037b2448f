// The library's language: it lives in a host's process, so it reads the
// language once when a context opens and speaks it per thread from the
// catalogs compiled into its image, leaving the host's locale and gettext
// alone. The programs' twin is language_programs_posix.cpp.

#include "language_library_posix.h"

#include <locale.h>

#include <cstdlib>
#include <string_view>

#include "catalog_lookup.h"
#include "language.h"
#include "language_posix.h"

namespace {

// The catalog the SpeakLanguage on this thread chose; null (English) where
// none lives. Trivially destructible, so a host's threads pay nothing for
// it at exit.
thread_local const EmbeddedCatalog* t_spoken = nullptr;

}  // namespace

// The programs' choice (ChooseLanguage in language_programs_posix.cpp, then
// gettext), made without changing the process's locale: newlocale says
// whether setlocale would take the named locale, and gettext's rule is
// followed from there. It reads LANGUAGE, a list of names separated by
// colons, where the messages locale is not the plain C one, else the
// locale's own name; the first name with a catalog wins, and a C or POSIX
// entry ends the list in English. (gettext would also take a single text
// the first catalog lacks from the next one; the catalogs are complete,
// which language_tests checks.)
LanguageChoice ReadLanguageChoice() noexcept {
  const char* named = MessagesLocaleName();
  if (IsPlainC(named)) return {};
  std::string_view locale = "C.UTF-8";
  if (named[0] != '\0') {
    const locale_t installed = newlocale(LC_MESSAGES_MASK, named, locale_t{});
    if (installed != locale_t{}) {
      freelocale(installed);
      locale = named;
    }
  }
  const char* language = std::getenv("LANGUAGE");
  std::string_view names = language != nullptr && language[0] != '\0' ? language : locale;
  while (!names.empty()) {
    const std::size_t colon = names.find(':');
    const std::string_view name = names.substr(0, colon);
    names = colon == std::string_view::npos ? std::string_view{} : names.substr(colon + 1);
    if (name.empty()) continue;
    if (IsPlainC(name)) return {};
    if (const EmbeddedCatalog* catalog = EmbeddedCatalogFor(name)) return LanguageChoice{catalog};
  }
  return {};
}


SpeakLanguage::SpeakLanguage(LanguageChoice choice) noexcept : outer_(t_spoken) {
  t_spoken = choice.catalog;
}

SpeakLanguage::~SpeakLanguage() { t_spoken = outer_; }

// The library speaks from the catalogs compiled into it, in the language
// of the call's SpeakLanguage: gettext would follow the host's locale, and
// binding its domain would change the host's gettext state.
const char* Translate(const char* id) { return CatalogTranslate(t_spoken, id); }

const char* TranslatePlural(const char* singular, const char* plural, unsigned long n) {
  return CatalogTranslatePlural(t_spoken, singular, plural, n);
}

#include <windows.h>

#include "catalog_lookup.h"
#include "language.h"

namespace {

// The catalog of the user's display language (Wine takes it from LANG or
// LC_ALL), by its ISO 639 name; none for English or a language without one.
const EmbeddedCatalog* UserCatalog() noexcept {
  wchar_t name[16] = {};
  const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  if (GetLocaleInfoW(locale, LOCALE_SISO639LANGNAME, name, 16) == 0) return nullptr;
  char ascii[16] = {};
  for (std::size_t i = 0; i < 15 && name[i] != L'\0'; ++i) {
    if (name[i] > 0x7F) return nullptr;
    ascii[i] = static_cast<char>(name[i]);
  }
  return EmbeddedCatalogFor(ascii);
}

const EmbeddedCatalog* Catalog() {
  static const EmbeddedCatalog* const catalog = UserCatalog();
  return catalog;
}

}  // namespace

const char* Translate(const char* id) { return CatalogTranslate(Catalog(), id); }

const char* TranslatePlural(const char* singular, const char* plural, unsigned long n) {
  return CatalogTranslatePlural(Catalog(), singular, plural, n);
}

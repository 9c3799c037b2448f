#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "embedded_catalogs.h"
#include "language.h"
#include "le_coding.h"

namespace {

// The catalog of the user's display language (Wine takes it from LANG or
// LC_ALL), by its ISO 639 name; none for English or a language without one.
const EmbeddedCatalog* UserCatalog() {
  wchar_t name[16] = {};
  const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  if (GetLocaleInfoW(locale, LOCALE_SISO639LANGNAME, name, 16) == 0) return nullptr;
  for (std::size_t i = 0; i < kEmbeddedCatalogCount; ++i) {
    const char* language = kEmbeddedCatalogs[i].language;
    std::size_t n = 0;
    while (language[n] != '\0' && name[n] == static_cast<wchar_t>(language[n])) ++n;
    if (language[n] == '\0' && name[n] == L'\0') return &kEmbeddedCatalogs[i];
  }
  return nullptr;
}

// A string of a .mo file: its table entry (length, offset) at entry, or
// null when the entry or the string lies outside the file.
const char* StringAt(const EmbeddedCatalog& c, std::uint32_t entry, std::uint32_t* length) {
  if (entry > c.size || c.size - entry < 8) return nullptr;
  *length = LoadU32Le(c.data + entry);
  const std::uint32_t offset = LoadU32Le(c.data + entry + 4);
  if (offset > c.size || c.size - offset <= *length || c.data[offset + *length] != 0)
    return nullptr;
  return reinterpret_cast<const char*>(c.data + offset);
}

// The translation of id in a .mo file: the ids are sorted, so a binary
// search finds it. A text with a count is stored under its singular id,
// followed by a NUL and its plural id, so the comparison, which ends at the
// NUL, finds it by the singular; length is then that of all its forms.
const char* Lookup(const EmbeddedCatalog& c, const char* id, std::uint32_t* length) {
  if (c.size < 20 || LoadU32Le(c.data) != 0x950412DEu) return nullptr;
  const std::uint32_t count = LoadU32Le(c.data + 8);
  const std::uint32_t originals = LoadU32Le(c.data + 12);
  const std::uint32_t translations = LoadU32Le(c.data + 16);
  std::uint32_t low = 0, high = count;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    std::uint32_t originalLength = 0;
    const char* original = StringAt(c, originals + 8 * middle, &originalLength);
    if (original == nullptr) return nullptr;
    const int order = std::strcmp(id, original);
    if (order == 0) return StringAt(c, translations + 8 * middle, length);
    if (order < 0)
      high = middle;
    else
      low = middle + 1;
  }
  return nullptr;
}

}  // namespace

namespace {

const EmbeddedCatalog* Catalog() {
  static const EmbeddedCatalog* const catalog = UserCatalog();
  return catalog;
}

}  // namespace

const char* Translate(const char* id) {
  std::uint32_t length = 0;
  const char* translated = Catalog() == nullptr ? nullptr : Lookup(*Catalog(), id, &length);
  return translated != nullptr && translated[0] != '\0' ? translated : id;
}

// The forms of a translation follow each other, each ended by a NUL. The
// catalogs compiled in (German; English needs none) count as English does:
// one form for 1, the other for every other number.
const char* TranslatePlural(const char* singular, const char* plural, unsigned long n) {
  const std::size_t form = n == 1 ? 0 : 1;
  std::uint32_t length = 0;
  const char* translated =
      Catalog() == nullptr ? nullptr : Lookup(*Catalog(), singular, &length);
  if (translated != nullptr && translated[0] != '\0') {
    std::size_t at = 0;
    for (std::size_t i = 0; i < form; ++i) at += std::strlen(translated + at) + 1;
    if (at < length && translated[at] != '\0') return translated + at;
  }
  return form == 0 ? singular : plural;
}

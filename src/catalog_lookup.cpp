#include "catalog_lookup.h"

#include <cstdint>
#include <cstring>

#include "le_coding.h"

namespace {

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

const EmbeddedCatalog* EmbeddedCatalogFor(std::string_view name) noexcept {
  const std::size_t end = name.find_first_of("_.@");
  const std::string_view language = name.substr(0, end);
  for (std::size_t i = 0; i < kEmbeddedCatalogCount; ++i)
    if (language == kEmbeddedCatalogs[i].language) return &kEmbeddedCatalogs[i];
  return nullptr;
}

const char* CatalogTranslate(const EmbeddedCatalog* c, const char* id) noexcept {
  std::uint32_t length = 0;
  const char* translated = c == nullptr ? nullptr : Lookup(*c, id, &length);
  return translated != nullptr && translated[0] != '\0' ? translated : id;
}

// The forms of a translation follow each other, each ended by a NUL.
const char* CatalogTranslatePlural(const EmbeddedCatalog* c, const char* singular,
                                   const char* plural, unsigned long n) noexcept {
  const std::size_t form = n == 1 ? 0 : 1;
  std::uint32_t length = 0;
  const char* translated = c == nullptr ? nullptr : Lookup(*c, singular, &length);
  if (translated != nullptr && translated[0] != '\0') {
    std::size_t at = 0;
    for (std::size_t i = 0; i < form; ++i) at += std::strlen(translated + at) + 1;
    if (at < length && translated[at] != '\0') return translated + at;
  }
  return form == 0 ? singular : plural;
}

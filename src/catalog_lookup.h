#pragma once
// Texts from the message catalogs compiled into the image (.mo files as
// msgfmt writes them, see embedded_catalogs.h): the Windows programs speak
// from them (language_win32.cpp), and so does the library
// (language_library_posix.cpp), since it may not touch its host's locale.

#include <string_view>

#include "embedded_catalogs.h"

/// The compiled-in catalog for a language name as LANGUAGE or a locale name
/// gives it ("de", "de_AT", "de_DE.UTF-8@euro"): the one whose ISO 639 name
/// the name starts with; null when none has it.
const EmbeddedCatalog* EmbeddedCatalogFor(std::string_view name) noexcept;

/// The translation of id in c, or id where c has none.
const char* CatalogTranslate(const EmbeddedCatalog* c, const char* id) noexcept;

/// The form for n of a text with a count in c, or the English id for n
/// where c has none. The catalogs compiled in (German; English needs none)
/// count as English does: one form for 1, the other for every other number.
const char* CatalogTranslatePlural(const EmbeddedCatalog* c, const char* singular,
                                   const char* plural, unsigned long n) noexcept;

#pragma once
// The user's language for the texts messages.cpp makes. An English message
// id goes in, its translation in UTF-8 comes out, or the id itself where the
// user's language is English or has no catalog.
//
// The programs own their process: language_posix.cpp asks gettext, which
// opens the catalog at the first text asked for (so a run with nothing to
// say never touches it); language_win32.cpp reads the catalogs the build
// compiled into the program. The library lives in a host's process and
// leaves the host's locale alone: it reads the language once, when a
// context is opened (ReadLanguageChoice), and speaks it on the thread of a
// call (SpeakLanguage) from the catalogs compiled into its image
// (catalog_lookup.h, which also holds SpeakLanguage, the same on every
// platform).

struct EmbeddedCatalog;

/// The translation of id, valid for the whole run.
const char* Translate(const char* id);

/// The translation of a text with a count: singular and plural are the
/// English ids, n picks the form the user's language uses for it.
const char* TranslatePlural(const char* singular, const char* plural, unsigned long n);

/// A language the texts can be spoken in: one of the catalogs compiled into
/// the image, or none for English. A plain value, cheap to copy and keep.
struct LanguageChoice {
  const EmbeddedCatalog* catalog = nullptr;
};

/// The language the environment names now (LANGUAGE, LC_ALL, LC_MESSAGES,
/// LANG), decided as the programs decide it, without changing the locale.
/// Reads the environment; the library calls it only when a context opens.
LanguageChoice ReadLanguageChoice() noexcept;

/// While it lives, Translate and TranslatePlural on this thread speak
/// choice in the library role (scopes nest; the outer one comes back). The
/// programs' gettext is not affected.
class SpeakLanguage {
 public:
  explicit SpeakLanguage(LanguageChoice choice) noexcept;
  ~SpeakLanguage();
  SpeakLanguage(const SpeakLanguage&) = delete;
  SpeakLanguage& operator=(const SpeakLanguage&) = delete;

 private:
  const EmbeddedCatalog* outer_;
};

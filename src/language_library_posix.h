#pragma once
// The library's language (language.h for the library's image): read once,
// when a context is opened, without touching the host's locale
// (ReadLanguageChoice), and spoken on the thread of a call (SpeakLanguage)
// from the catalogs compiled into the image (catalog_lookup.h).

struct EmbeddedCatalog;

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
/// choice (scopes nest; the outer one comes back). Where none lives they
/// speak English.
class SpeakLanguage {
 public:
  explicit SpeakLanguage(LanguageChoice choice) noexcept;
  ~SpeakLanguage();
  SpeakLanguage(const SpeakLanguage&) = delete;
  SpeakLanguage& operator=(const SpeakLanguage&) = delete;

 private:
  const EmbeddedCatalog* outer_;
};

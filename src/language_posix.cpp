#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "catalog_lookup.h"
#include "language.h"
#include "library_role.h"
#include "platform.h"
#include "service_environment_posix.h"

namespace {

constexpr const char* kDomain = "pwprotect";

// The locale name that decides LC_MESSAGES, as setlocale(LC_MESSAGES, "")
// reads it; empty when the environment names none.
const char* MessagesLocaleName() noexcept {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

bool IsPlainC(std::string_view name) noexcept { return name == "C" || name == "POSIX"; }

// The catalogs: those the build puts beside the programs (so the build
// tree's programs speak before they are installed), else the installed
// ones. A file of that name beside the program (/usr/bin/locale is one) is
// passed over. A program run set-ID, or with file capabilities, takes only
// the installed ones: where /proc/self/exe cannot be read its path is the
// caller's argv[0], a folder of the caller's choosing.
std::string CatalogFolder() {
  if (SecureExecution()) return PWPROTECT_LOCALEDIR;
  std::string beside = ProgramFilePath();
  const auto slash = beside.rfind('/');
  if (slash != std::string::npos) {
    beside.resize(slash + 1);
    beside += "locale";
    struct stat st {};
    if (stat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return beside;
  }
  return PWPROTECT_LOCALEDIR;
}

// gettext reads LANGUAGE, then LC_ALL, LC_MESSAGES and LANG, but passes
// LANGUAGE over while the messages locale is the plain C one. That locale is
// what a process gets when the environment names none, or one that is not
// installed: then LANGUAGE=de alone still asks for German, and C.UTF-8 (a
// locale that is not "C" to gettext, and has no catalog of its own) lets
// gettext read it. Only a C or POSIX locale the user named keeps gettext's
// rule, so that LC_ALL=C stays English whatever LANGUAGE says.
void ChooseLanguage() noexcept {
  const char* chosen = std::setlocale(LC_MESSAGES, "");
  if (chosen != nullptr && std::strcmp(chosen, "C") != 0) return;
  const char* named = MessagesLocaleName();
  if (IsPlainC(named)) return;
  std::setlocale(LC_MESSAGES, "C.UTF-8");
}

// Never throws: the line for a run out of memory asks for its text too.
// Without memory for the folder's name the catalog is looked for where
// gettext looks by default.
bool OpenCatalog() noexcept {
  ChooseLanguage();
  // The texts are handed on in UTF-8, and the report encoding turns them
  // into the locale's charset the way it does every other text.
  bind_textdomain_codeset(kDomain, "UTF-8");
  try {
    bindtextdomain(kDomain, CatalogFolder().c_str());
  } catch (...) {
    return false;
  }
  return true;
}

void OpenCatalogOnce() noexcept {
  static const bool opened = OpenCatalog();
  (void)opened;
}

}  // namespace

// The programs' choice (ChooseLanguage, then gettext), made without changing
// the process's locale: newlocale says whether setlocale would take the
// named locale, and gettext's rule is followed from there. It reads
// LANGUAGE, a list of names separated by colons, where the messages locale
// is not the plain C one, else the locale's own name; the first name with a
// catalog wins, and a C or POSIX entry ends the list in English. (gettext
// would also take a single text the first catalog lacks from the next one;
// the catalogs are complete, which language_tests checks.)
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

// The library speaks from the catalogs compiled into it, in the language
// of the call's SpeakLanguage: gettext would follow the host's locale, and
// binding its domain would change the host's gettext state.
const char* Translate(const char* id) {
  if (InLibraryRole()) return CatalogTranslate(SpokenCatalog(), id);
  OpenCatalogOnce();
  return dgettext(kDomain, id);
}

const char* TranslatePlural(const char* singular, const char* plural, unsigned long n) {
  if (InLibraryRole()) return CatalogTranslatePlural(SpokenCatalog(), singular, plural, n);
  OpenCatalogOnce();
  return dngettext(kDomain, singular, plural, n);
}

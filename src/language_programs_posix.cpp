// The programs' language: they own their process, so gettext speaks for
// them in the locale the environment names, its catalog opened at the
// first text. The library's twin is language_library_posix.cpp.

#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>

#include <clocale>
#include <cstring>
#include <string>

#include "language.h"
#include "language_posix.h"
#include "platform.h"
#include "service_environment_posix.h"

namespace {

constexpr const char* kDomain = "pwprotect";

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

const char* Translate(const char* id) {
  OpenCatalogOnce();
  return dgettext(kDomain, id);
}

const char* TranslatePlural(const char* singular, const char* plural, unsigned long n) {
  OpenCatalogOnce();
  return dngettext(kDomain, singular, plural, n);
}

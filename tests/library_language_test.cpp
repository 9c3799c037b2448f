// The library's texts, in a process linked with the library's set as
// libpwprotect is: the language read once from the environment and chosen
// as the programs choose it, spoken per thread from the catalogs compiled
// in, and the host's locale and gettext state left as they were.
#include <gtest/gtest.h>
#include <libintl.h>
#include <locale.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "language.h"
#include "language_library_posix.h"
#include "process_runner.h"
#include "requirement.h"
#include "spoken_texts.h"

namespace {

// This program is linked with the library's set, as libpwprotect is
// (tests/CMakeLists.txt): it speaks from the catalogs compiled in.

// What a host's texts depend on: its locale, gettext's domain and where
// gettext looks for this project's catalogs.
struct HostTextState {
  std::string locale, domain, binding;
  static HostTextState Now() {
    const char* bound = bindtextdomain("pwprotect", nullptr);
    return {std::setlocale(LC_ALL, nullptr), textdomain(nullptr), bound != nullptr ? bound : ""};
  }
};
const HostTextState kHostAtStart = HostTextState::Now();

const char* const kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

using Variables = std::map<std::string, std::string>;

// The four variables as a setting names them; the others empty, which
// setlocale and gettext take as unset.
Variables Environment(const Variables& named) {
  Variables env;
  for (const char* variable : kVariables) env[variable] = "";
  for (const auto& [variable, value] : named) env[variable] = value;
  return env;
}

// Sets the four variables in this process for the test's length, then puts
// back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Variables& named) {
    for (const char* variable : kVariables) {
      const char* value = std::getenv(variable);
      if (value != nullptr) saved_[variable] = value;
    }
    Set(named);
  }
  ~ScopedEnvironment() {
    for (const char* variable : kVariables) unsetenv(variable);
    for (const auto& [variable, value] : saved_) setenv(variable.c_str(), value.c_str(), 1);
  }
  void Set(const Variables& named) {
    for (const auto& [variable, value] : Environment(named))
      setenv(variable.c_str(), value.c_str(), 1);
  }

 private:
  Variables saved_;
};

std::string SpokenIn(LanguageChoice choice) {
  SpeakLanguage speak(choice);
  return SpokenTexts();
}

bool LocaleInstalled(const char* name) {
  const locale_t locale = newlocale(LC_ALL_MASK, name, locale_t{});
  if (locale == locale_t{}) return false;
  freelocale(locale);
  return true;
}

class LibraryLanguage : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"de_DE.UTF-8", "de_DE.ISO-8859-1"})
      REQUIRE_OR_SKIP(LocaleInstalled(name),
                      std::string("the locale ") + name + " (scripts/setup)");
  }
};

struct Setting {
  const char* name;
  Variables env;
  bool german;
};

const Setting kSettings[] = {
    {"nothing set", {}, false},
    {"LANGUAGE=de alone", {{"LANGUAGE", "de"}}, true},
    // gettext's rule: a C locale named outright keeps its texts.
    {"LC_ALL=C over LANGUAGE=de", {{"LC_ALL", "C"}, {"LANGUAGE", "de"}}, false},
    {"LC_ALL=POSIX over LANGUAGE=de", {{"LC_ALL", "POSIX"}, {"LANGUAGE", "de"}}, false},
    {"de_DE.UTF-8", {{"LANG", "de_DE.UTF-8"}}, true},
    {"de_DE.ISO-8859-1", {{"LANG", "de_DE.ISO-8859-1"}}, true},
    {"LC_MESSAGES over LANG", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, true},
    {"LC_ALL over LC_MESSAGES", {{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, false},
    {"an empty LC_ALL counts as unset", {{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}}, true},
    {"LANGUAGE=de under C.UTF-8", {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}}, true},
    {"LANGUAGE=en over a German locale", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en"}}, false},
    {"a German locale that is not installed", {{"LANG", "de_AT.UTF-8"}}, false},
    {"LANGUAGE=de over a locale that is not installed",
     {{"LANG", "xx_XX.UTF-8"}, {"LANGUAGE", "de"}},
     true},
    {"LANGUAGE's first language with a catalog", {{"LANGUAGE", "fr:de_CH.UTF-8"}}, true},
    {"C in LANGUAGE ends its list", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "C:de"}}, false},
};

// The texts the programs print under each setting (the spoken_texts
// program, gettext as the programs use it) are the library's under the
// choice it read from the same setting.
TEST_F(LibraryLanguage, EachSettingSpeaksAsThePrograms) {
  const std::string english = SpokenIn(LanguageChoice{});
  for (const Setting& s : kSettings) {
    std::string library;
    {
      ScopedEnvironment env(s.env);
      library = SpokenIn(ReadLanguageChoice());
    }
    const RunResult programs = RunProgram({.argv = {SPOKEN_TEXTS_BIN}, .env = Environment(s.env)});
    ASSERT_EQ(programs.exitStatus, 0) << s.name << ": " << programs.err;
    EXPECT_EQ(library, programs.out) << s.name;
    EXPECT_EQ(library != english, s.german) << s.name << ":\n" << library;
  }
}

TEST_F(LibraryLanguage, TheChoiceIsReadOnce) {
  ScopedEnvironment env(Variables{{"LANGUAGE", "de"}});
  const LanguageChoice choice = ReadLanguageChoice();
  const std::string german = SpokenIn(choice);
  ASSERT_NE(german, SpokenIn(LanguageChoice{}));
  env.Set(Variables{{"LC_ALL", "C"}, {"LANGUAGE", "en"}});
  EXPECT_EQ(SpokenIn(choice), german);
}

// Everything the library does for its texts, under every setting and in
// every test before this one: the process's locale and gettext's domain and
// bindings stay as the host had them when it started.
TEST_F(LibraryLanguage, LeavesTheHostsLocaleAndGettextAlone) {
  for (const Setting& s : kSettings) {
    ScopedEnvironment env(s.env);
    SpokenIn(ReadLanguageChoice());
    Translate("No keys.");
  }
  const HostTextState now = HostTextState::Now();
  EXPECT_EQ(now.locale, kHostAtStart.locale);
  EXPECT_EQ(now.domain, kHostAtStart.domain);
  EXPECT_EQ(now.binding, kHostAtStart.binding);
}

// Two threads in two languages at once, each speaking its own the whole
// time, while a thread without a choice speaks English; and a scope inside
// another gives the outer language back when it ends.
TEST_F(LibraryLanguage, EachThreadSpeaksItsOwnChoice) {
  LanguageChoice german;
  {
    ScopedEnvironment env(Variables{{"LANGUAGE", "de"}});
    german = ReadLanguageChoice();
  }
  const LanguageChoice english{};
  const std::string germanTexts = SpokenIn(german), englishTexts = SpokenIn(english);
  ASSERT_NE(germanTexts, englishTexts);

  // Each thread takes its scope, then all speak at once for a while.
  std::latch start(3);
  std::atomic<int> wrong{0};
  const auto speaker = [&](const LanguageChoice* choice, const std::string& expected) {
    std::optional<SpeakLanguage> speak;
    if (choice != nullptr) speak.emplace(*choice);
    start.arrive_and_wait();
    for (int i = 0; i < 2000; ++i)
      if (SpokenTexts() != expected) ++wrong;
  };
  std::thread inGerman(speaker, &german, std::cref(germanTexts));
  std::thread inEnglish(speaker, &english, std::cref(englishTexts));
  std::thread unchosen(speaker, nullptr, std::cref(englishTexts));
  inGerman.join();
  inEnglish.join();
  unchosen.join();
  EXPECT_EQ(wrong.load(), 0);

  SpeakLanguage outer(german);
  {
    SpeakLanguage inner(english);
    EXPECT_EQ(SpokenTexts(), englishTexts);
  }
  EXPECT_EQ(SpokenTexts(), germanTexts);
}

}  // namespace

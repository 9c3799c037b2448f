#pragma once
// What both sets read of the environment's language on POSIX: the locale
// name that decides the messages, and whether it is the plain C locale. The
// programs' gettext (language_programs_posix.cpp) and the library's choice
// at opening (language_library_posix.cpp) read it by the same rule.

#include <string_view>

/// The locale name that decides LC_MESSAGES, as setlocale(LC_MESSAGES, "")
/// reads it (LC_ALL, LC_MESSAGES, LANG); empty when the environment names
/// none.
const char* MessagesLocaleName() noexcept;

/// Whether a locale or language name is the plain C one ("C" or "POSIX").
bool IsPlainC(std::string_view name) noexcept;

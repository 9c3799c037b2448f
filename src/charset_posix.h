#pragma once
// Conversions for a named charset, as nl_langinfo(CODESET) names it.

#include <cstdint>
#include <span>
#include <string>

#include "secure_buffer.h"

/// The charset of the LC_CTYPE locale the environment names; the plain
/// C/POSIX locale counts as UTF-8. Sets that locale when the name alone
/// does not tell.
std::string LocaleCharset();

SecureBytes CharsetToUtf16Le(const std::string& charset, std::span<const std::uint8_t> text);
SecureBytes Utf16LeToCharset(const std::string& charset, std::span<const std::uint8_t> utf16);

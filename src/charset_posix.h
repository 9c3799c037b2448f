#pragma once
// Conversions for a named charset, as nl_langinfo(CODESET) names it.

#include <cstdint>
#include <span>
#include <string>

#include "secure_buffer.h"

/// The charset of the current LC_CTYPE locale; the plain C/POSIX locale
/// counts as UTF-8.
std::string LocaleCharset();

SecureBytes CharsetToUtf16Le(const std::string& charset, std::span<const std::uint8_t> text);
SecureBytes Utf16LeToCharset(const std::string& charset, std::span<const std::uint8_t> utf16);

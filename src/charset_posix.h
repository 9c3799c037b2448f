#pragma once
// The conversions the POSIX half of charset.h is built on: by charset name,
// as nl_langinfo(CODESET) gives it, through iconv. charset_posix.cpp
// implements both headers; the tests and the benchmark call these with
// charset names of their own.

#include <cstdint>
#include <span>
#include <string>

#include "secure_buffer.h"

/// The charset of the LC_CTYPE locale the environment names; the plain
/// C/POSIX locale counts as UTF-8. Sets that locale when the name alone
/// does not tell.
std::string LocaleCharset();

/// text in the named charset as UTF-16LE; bytes it cannot take become
/// U+FFFD. A charset iconv does not know is read as UTF-8.
SecureBytes CharsetToUtf16Le(const std::string& charset, std::span<const std::uint8_t> text);

/// UTF-16LE in the named charset; characters it lacks become '?'. A charset
/// iconv does not know is written as UTF-8.
SecureBytes Utf16LeToCharset(const std::string& charset, std::span<const std::uint8_t> utf16);

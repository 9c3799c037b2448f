#pragma once
// Conversions between UTF-16LE and the system's 8-bit text: the ANSI code
// page on Windows, the locale's charset elsewhere; and the encoding reports
// are written in. charset_posix.cpp and charset_win32.cpp implement it.

#include <cstdint>
#include <span>
#include <string>

#include "secure_buffer.h"

/// Reads the system's code page once; StartProcess calls it.
void InitCodePage();

/// The UTF-16LE image of 8-bit text, without a terminating zero. NUL bytes
/// become U+0000; bytes that cannot be decoded become U+FFFD.
SecureBytes AnsiToUtf16Le(std::span<const std::uint8_t> text);

/// UTF-16LE as 8-bit text for output; characters the charset lacks become
/// its replacement character.
SecureBytes Utf16LeToAnsi(std::span<const std::uint8_t> utf16);

/// UTF-16LE in the encoding of the error stream's reports: the OEM code page
/// on Windows, the locale's charset elsewhere.
std::string Utf16LeToReportEncoding(std::span<const std::uint8_t> utf16);

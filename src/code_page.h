#pragma once
// Conversions between the system's 8-bit text (the ANSI code page on
// Windows, the locale's charset elsewhere) and UTF-16LE.

#include <cstdint>
#include <span>

#include "secure_buffer.h"

/// Reads the system's code page once; StartProcess calls it.
void InitCodePage();

/// The UTF-16LE image of 8-bit text, without a terminating zero. NUL bytes
/// become U+0000; bytes that cannot be decoded become U+FFFD.
SecureBytes AnsiToUtf16Le(std::span<const std::uint8_t> text);

/// UTF-16LE as 8-bit text for output; characters the charset lacks become
/// its replacement character.
SecureBytes Utf16LeToAnsi(std::span<const std::uint8_t> utf16);

#pragma once
// UTF-8 and UTF-16LE conversions with replacement: every byte that does not
// start a valid UTF-8 sequence, and every unpaired surrogate, becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "secure_buffer.h"

inline constexpr char32_t kReplacementChar = 0xFFFD;

/// Whether the bytes are UTF-8 throughout, by the rules the conversions
/// below apply (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUtf8(std::span<const std::uint8_t> text);

/// Appends the UTF-16LE form of UTF-8 text.
void AppendUtf8AsUtf16Le(std::span<const std::uint8_t> utf8, SecureBytes& out);

/// Appends the UTF-8 form of UTF-16LE text; an odd last byte becomes U+FFFD.
void AppendUtf16LeAsUtf8(std::span<const std::uint8_t> utf16, SecureBytes& out);

/// The code units of text as UTF-16LE bytes.
SecureBytes Utf16LeBytes(std::u16string_view text);

/// UTF-16LE bytes as code units; an odd last byte is dropped.
std::u16string Utf16LeUnits(std::span<const std::uint8_t> utf16);

/// Decodes UTF-16LE into code points with the same replacements.
void AppendUtf16LeAsCodePoints(std::span<const std::uint8_t> utf16,
                               std::vector<char32_t, WipingAllocator<char32_t>>& out);

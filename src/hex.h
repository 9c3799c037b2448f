#pragma once
// Hex text: how a blob is written (uppercase, two digits a byte) and read
// back (either case, white space around it ignored).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secure_buffer.h"

/// Writes two uppercase digits per byte, high nibble first, to out, which
/// has room for 2 * bytes.size() characters.
void EncodeHexUpperInto(std::span<const std::uint8_t> bytes, char* out);

/// Two uppercase digits per byte, high nibble first; no separators.
template <class String = std::string>
String EncodeHexUpper(std::span<const std::uint8_t> bytes) {
  String out(bytes.size() * 2, '\0');
  EncodeHexUpperInto(bytes, out.data());
  return out;
}

/// Decodes upper- or lowercase hex. Empty when the text has an odd length or
/// any character that is not a hex digit.
std::optional<SecureBytes> DecodeHex(std::string_view text);

/// The bytes of a blob written as hex: upper- or lowercase, white space
/// around it ignored. Empty when anything else is in the text.
std::optional<SecureBytes> ParseBlobHex(std::string_view line);

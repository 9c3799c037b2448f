#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secure_buffer.h"

/// Two uppercase digits per byte, high nibble first; no separators.
std::string EncodeHexUpper(std::span<const std::uint8_t> bytes);

/// Decodes upper- or lowercase hex. Empty when the text has an odd length or
/// any character that is not a hex digit.
std::optional<SecureBytes> DecodeHex(std::string_view text);

#pragma once

#include <optional>
#include <string_view>

#include "secure_buffer.h"

/// The bytes of a blob written as hex: upper- or lowercase, white space
/// around it ignored. Empty when anything else is in the text.
std::optional<SecureBytes> ParseBlobHex(std::string_view line);

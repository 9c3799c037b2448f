#pragma once
// A GUID in the byte order Windows stores it: Data1, Data2 and Data3
// little-endian, then the eight bytes of Data4 as they are.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct Guid {
  std::array<std::uint8_t, 16> stored{};
  bool operator==(const Guid&) const = default;
};

/// Parses the lowercase canonical form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx;
/// anything else (uppercase, braces, other lengths) is refused.
std::optional<Guid> ParseGuid(std::string_view text);

/// The lowercase canonical form.
std::string FormatGuid(const Guid& guid);

/// A random (version 4) GUID from 16 random bytes.
Guid GuidFromRandom(std::span<const std::uint8_t, 16> random);

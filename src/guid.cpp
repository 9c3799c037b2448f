/*
 * Converts a GUID between its 36-character text and its 16 stored bytes, and shapes random bytes
 * into a GUID. Parsing and formatting share kTextPos, so any text ParseGuid accepts comes back
 * from FormatGuid character for character.
 */
#include "guid.h"

namespace {
// Where each stored byte appears in the canonical text, two digits each.
constexpr int kTextPos[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr int kDashes[4] = {8, 13, 18, 23};

int LowerNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) {
  // Checked first, since the fixed positions below reach up to index 35.
  if (text.size() != 36) return std::nullopt;
  for (int d : kDashes)
    if (text[d] != '-') return std::nullopt;
  Guid g;
  for (int i = 0; i < 16; ++i) {
    // Byte 0 is read from characters 6 and 7, so text beginning 00112233 is stored as 33 22 11 00.
    const int hi = LowerNibble(text[kTextPos[i]]);
    const int lo = LowerNibble(text[kTextPos[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g.stored[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return g;
}

std::string FormatGuid(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  for (int i = 0; i < 16; ++i) {
    text[kTextPos[i]] = kDigits[guid.stored[i] >> 4];
    text[kTextPos[i] + 1] = kDigits[guid.stored[i] & 0x0F];
  }
  return text;
}

Guid GuidFromRandom(std::span<const std::uint8_t, 16> random) {
  Guid g;
  for (int i = 0; i < 16; ++i) g.stored[i] = random[i];
  // Data3 is stored little-endian, so its high byte (the version) is byte 7.
  g.stored[7] = static_cast<std::uint8_t>((g.stored[7] & 0x0F) | 0x40);
  // The top two bits become 10, the variant: 0xFF turns into 0xBF.
  g.stored[8] = static_cast<std::uint8_t>((g.stored[8] & 0x3F) | 0x80);
  return g;
}

/*
 * Writes bytes as uppercase hex and reads hex of either case back into bytes. Encoding copies
 * digit pairs from a table built at compile time, while decoding checks digit by digit and fills a
 * SecureBytes buffer. ParseBlobHex trims the line and leaves the rest to DecodeHex, so white space
 * between digits is refused.
 */
#include "hex.h"

#include <cstring>

namespace {
// Both digits of every byte value, so each byte costs one table load.
struct HexPairs {
  char pairs[256][2];
  constexpr HexPairs() : pairs() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      pairs[b][0] = kDigits[b >> 4];
      pairs[b][1] = kDigits[b & 0x0F];
    }
  }
};
constexpr HexPairs kHexPairs;
}  // namespace

void EncodeHexUpperInto(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    std::memcpy(out, kHexPairs.pairs[b], 2);
    out += 2;
  }
}

namespace {
int NibbleOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::optional<SecureBytes> DecodeHex(std::string_view text) {
  // Empty text passes and gives an empty buffer, which is distinct from nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  SecureBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = NibbleOf(text[2 * i]);
    const int lo = NibbleOf(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::optional<SecureBytes> ParseBlobHex(std::string_view line) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kWhite);
  // A blank line counts as zero bytes; returning here keeps npos out of substr, which would throw.
  if (first == std::string_view::npos) return DecodeHex({});
  return DecodeHex(line.substr(first, line.find_last_not_of(kWhite) - first + 1));
}

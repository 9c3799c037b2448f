/*
 * Converts between UTF-8 and UTF-16LE bytes, replacing malformed input instead of failing. The
 * check and the conversion from UTF-8 both call DecodeUtf8At, so they agree on what is valid.
 * Conversions from UTF-16LE with replacement go through ForEachUtf16CodePoint, which hands code
 * points to a callback that encodes or collects them. The Append functions add behind what the
 * output already holds.
 */
#include "utf_codec.h"

#include <bit>
#include <cstring>

namespace {

// The length and value of the valid UTF-8 sequence at p, or 0 when the
// byte at p starts none.
std::size_t DecodeUtf8At(const std::uint8_t* p, std::size_t left, char32_t& cp) {
  // Read before left is checked, so callers must pass at least one byte. cp may be written even
  // when 0 is returned and counts only after a nonzero length.
  const std::uint8_t b0 = p[0];
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Does not check cp: a surrogate would be encoded as three bytes. Its caller gets code points from
// ForEachUtf16CodePoint, which has already replaced lone surrogates.
void PutUtf8(SecureBytes& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<std::uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16LE code points, pairing surrogates where they pair.
template <class Fn>
void ForEachUtf16CodePoint(std::span<const std::uint8_t> utf16, Fn&& fn) {
  const std::size_t units = utf16.size() / 2;
  auto unitAt = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(utf16[2 * i] | (utf16[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unitAt(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t v = unitAt(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // The units D83D DD11 give 0x10000 + 0xF400 + 0x111 = U+1F511.
        fn(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired high surrogate uses up one unit only, so the unit after it is still looked at by
    // itself: D83D 0061 gives U+FFFD and then "a".
    fn((u >= 0xD800 && u <= 0xDFFF) ? kReplacementChar : u);
  }
  if (utf16.size() % 2 != 0) fn(kReplacementChar);
}

}  // namespace

// Copies units without looking at them, so an unpaired surrogate stays as it is.
SecureBytes Utf16LeBytes(std::u16string_view text) {
  SecureBytes out;
  out.reserve(2 * text.size());
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

std::u16string Utf16LeUnits(std::span<const std::uint8_t> utf16) {
  std::u16string out;
  out.reserve(utf16.size() / 2);
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2)
    out.push_back(static_cast<char16_t>(utf16[i] | (utf16[i + 1] << 8)));
  return out;
}

bool IsUtf8(std::span<const std::uint8_t> text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = DecodeUtf8At(text.data() + i, text.size() - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendUtf8AsUtf16Le(std::span<const std::uint8_t> utf8, SecureBytes& out) {
  // Each input byte gives at most one UTF-16 unit (a 4-byte sequence gives
  // two), so twice the input is always room enough.
  const std::size_t start = out.size();
  out.resize(start + 2 * utf8.size());
  std::uint8_t* o = out.data() + start;
  auto put = [&o](char32_t unit) {
    *o++ = static_cast<std::uint8_t>(unit);
    *o++ = static_cast<std::uint8_t>(unit >> 8);
  };
  const std::uint8_t* p = utf8.data();
  const std::uint8_t* const end = p + utf8.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the common case for passwords and long
    // lines alike.
    std::uint64_t eight;
    // A set top bit in any of the eight bytes ends the fast path; memcpy allows p to be unaligned.
    while (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & 0x8080808080808080ULL) == 0)) {
      if constexpr (std::endian::native == std::endian::little) {
        // Each half spread to four 16-bit units in two steps of shifts and masks.
        for (int half = 0; half < 2; ++half) {
          // For "abcd" x goes from 0x64636261 to 0x0000646300006261 to 0x0064006300620061, stored
          // as 61 00 62 00 63 00 64 00.
          std::uint64_t x = (eight >> (32 * half)) & 0xFFFFFFFFULL;
          x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
          x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
          std::memcpy(o + 8 * half, &x, 8);
        }
      } else {
        for (int i = 0; i < 8; ++i) {
          o[2 * i] = p[i];
          o[2 * i + 1] = 0;
        }
      }
      o += 16;
      p += 8;
    }
    // The loop above may have taken the last byte, and *p would then read past the end.
    if (p == end) break;
    if (*p < 0x80) {
      put(*p++);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8At(p, static_cast<std::size_t>(end - p), cp);
    if (len == 0) {
      // Skips one byte, not the length the lead byte announced, so a valid character after a
      // broken start is kept. The truncated E2 82 gives two U+FFFD.
      put(kReplacementChar);
      ++p;
    } else if (cp < 0x10000) {
      put(cp);
      p += len;
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
      p += len;
    }
  }
  // Cuts off the room not used: a three-byte sequence had six bytes set aside and fills two.
  out.resize(static_cast<std::size_t>(o - out.data()));
}

void AppendUtf16LeAsUtf8(std::span<const std::uint8_t> utf16, SecureBytes& out) {
  // One unit of two bytes becomes at most three bytes of UTF-8; a surrogate pair needs four for
  // its two units.
  out.reserve(out.size() + utf16.size() + utf16.size() / 2);
  ForEachUtf16CodePoint(utf16, [&](char32_t cp) { PutUtf8(out, cp); });
}

void AppendUtf16LeAsCodePoints(std::span<const std::uint8_t> utf16,
                               std::vector<char32_t, WipingAllocator<char32_t>>& out) {
  // At most one code point for each unit, and one more for an odd last byte.
  out.reserve(out.size() + utf16.size() / 2 + 1);
  ForEachUtf16CodePoint(utf16, [&](char32_t cp) { out.push_back(cp); });
}

#include "line_reader.h"

#include <cstring>

namespace {
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kEof = 0x1A;

// The first LF, CR or 0x1A in [p, end), or end. memchr scans a buffer far
// faster than a byte loop, and the buffer is at most 128 bytes.
const std::uint8_t* FindSpecial(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* first = end;
  for (std::uint8_t special : {kLf, kCr, kEof}) {
    const auto n = static_cast<std::size_t>(first - p);
    if (const void* hit = std::memchr(p, special, n)) first = static_cast<const std::uint8_t*>(hit);
  }
  return first;
}
}  // namespace

Result<SecureBytes, IoStatus> ReadFirstLine(ByteSource& in) {
  SecretArray<kStreamBufferSize> buffer;
  SecureBytes line;
  for (;;) {
    const auto r = in.Read({buffer.data(), buffer.size()});
    if (!r.status.ok()) return r.status;
    if (r.count == 0) return line;
    // A CR is never part of the line: before an LF it belongs to the line
    // end, anywhere else it is dropped. So every CR can be skipped alike,
    // and the bytes between special ones are taken as runs.
    const std::uint8_t* p = buffer.data();
    const std::uint8_t* const end = p + r.count;
    while (p < end) {
      const std::uint8_t* q = FindSpecial(p, end);
      line.insert(line.end(), p, q);
      if (q == end) break;
      if (*q != kCr) return line;
      p = q + 1;
    }
  }
}

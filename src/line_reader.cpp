#include "line_reader.h"

#include <algorithm>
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

// Each read lands in the line's own buffer, after the bytes kept so far,
// and the block is taken in place: the line is never copied through a
// buffer of its own, only moved when the buffer grows. Bytes after the line
// end are wiped before the line is handed on, since they may be the next
// line's secret.
Result<SecureBytes, IoStatus> ReadFirstLine(ByteSource& in) {
  SecureBytes line;
  std::size_t kept = 0;
  const auto finish = [&line, &kept] {
    SecureWipe(line.data() + kept, line.size() - kept);
    line.resize(kept);
    return std::move(line);
  };
  for (;;) {
    // The buffer is the vector's whole size, grown by half when a block
    // does not fit, so that the last block of a long line leaves little
    // room unused; kept counts the line's bytes in it.
    if (line.size() < kept + kStreamBufferSize)
      line.resize(std::max(kept + kStreamBufferSize, line.size() + line.size() / 2));
    std::uint8_t* const block = line.data() + kept;
    const auto r = in.Read({block, kStreamBufferSize});
    if (!r.status.ok()) return r.status;
    if (r.count == 0) return finish();
    // A CR is never part of the line: before an LF it belongs to the line
    // end, anywhere else it is dropped. So every CR can be skipped alike,
    // and the bytes between special ones are taken as runs.
    const std::uint8_t* p = block;
    const std::uint8_t* const end = p + r.count;
    std::uint8_t* to = block;
    while (p < end) {
      const std::uint8_t* q = FindSpecial(p, end);
      if (to != p) std::memmove(to, p, static_cast<std::size_t>(q - p));
      to += q - p;
      kept = static_cast<std::size_t>(to - line.data());
      if (q == end) break;
      if (*q != kCr) return finish();
      p = q + 1;
    }
  }
}

#include "line_reader.h"

namespace {
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kEof = 0x1A;
}  // namespace

Result<SecureBytes, IoStatus> ReadFirstLine(ByteSource& in) {
  SecretArray<kStreamBufferSize> buffer;
  SecureBytes line;
  for (;;) {
    const auto r = in.Read({buffer.data(), buffer.size()});
    if (!r.status.ok()) return r.status;
    if (r.count == 0) return line;
    // A CR is never part of the line: before an LF it belongs to the line
    // end, anywhere else it is dropped. So every CR can be skipped alike.
    for (std::size_t i = 0; i < r.count; ++i) {
      const std::uint8_t b = buffer.data()[i];
      if (b == kLf || b == kEof) return line;
      if (b != kCr) line.push_back(b);
    }
  }
}

#include "buffered_writer.h"

#include <algorithm>
#include <cstring>

IoStatus BufferedWriter::Drain() {
  if (!failed_.ok()) return failed_;
  failed_ = sink_.Write({buffer_.data(), used_});
  SecureWipe(buffer_.data(), used_);
  used_ = 0;
  return failed_;
}

IoStatus BufferedWriter::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!failed_.ok()) return failed_;
    const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
    if (used_ == buffer_.size()) Drain();
  }
  return failed_;
}

IoStatus BufferedWriter::Flush() { return Drain(); }

IoStatus WriteBuffered(ByteSink& sink, std::span<const std::uint8_t> bytes) {
  BufferedWriter writer(sink);
  writer.Write(bytes);
  return writer.Flush();
}

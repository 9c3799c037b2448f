/*
 * Collects bytes, or their hex digits, in a fixed buffer that Drain hands to the sink when it is
 * full or flushed. The first error stays in failed_ and comes back from every later call, so a
 * caller may ignore the status of a write and look only at that of the final Flush.
 */
#include "buffered_writer.h"

#include <algorithm>
#include <cstring>

#include "hex.h"

IoStatus BufferedWriter::Drain() {
  if (!failed_.ok()) return failed_;
  failed_ = sink_.Write({buffer_.data(), used_});
  // Wiped and emptied even when the sink failed: the bytes are not kept for another try.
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
    // Draining at once leaves room for at least one byte, so each round of the loop moves forward.
    if (used_ == buffer_.size()) Drain();
  }
  return failed_;
}

IoStatus BufferedWriter::WriteHexUpper(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!failed_.ok()) return failed_;
    // With 127 of 128 places used this is 1 / 2 = 0; with 100 used it is at most 14.
    const std::size_t pairs = std::min(bytes.size(), (buffer_.size() - used_) / 2);
    if (pairs == 0) {
      // One place left: the pair is split across two writes, as the text's would be.
      char pair[2];
      EncodeHexUpperInto(bytes.first(1), pair);
      Write({reinterpret_cast<const std::uint8_t*>(pair), 2});
      bytes = bytes.subspan(1);
      continue;
    }
    EncodeHexUpperInto(bytes.first(pairs), reinterpret_cast<char*>(buffer_.data() + used_));
    used_ += 2 * pairs;
    bytes = bytes.subspan(pairs);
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

IoStatus WriteHexBuffered(ByteSink& sink, std::span<const std::uint8_t> bytes) {
  BufferedWriter writer(sink);
  writer.WriteHexUpper(bytes);
  return writer.Flush();
}

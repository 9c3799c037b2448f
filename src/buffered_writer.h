#pragma once

#include <span>

#include "byte_stream.h"
#include "line_reader.h"

/// Gathers output in a 128-byte buffer and hands it to the sink a buffer at
/// a time. The buffer is wiped when it has been written and on destruction.
class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink) : sink_(sink) {}

  /// Stops at the first failure; later calls repeat it without writing.
  IoStatus Write(std::span<const std::uint8_t> bytes);
  /// Writes bytes as uppercase hex, two digits a byte, encoded straight into
  /// the buffer; the same writes as Write of the hex text.
  IoStatus WriteHexUpper(std::span<const std::uint8_t> bytes);
  /// Writes what is buffered, and always touches the sink, so an output
  /// that cannot be opened is reported even when there is nothing to write.
  IoStatus Flush();

 private:
  IoStatus Drain();
  ByteSink& sink_;
  SecretArray<kStreamBufferSize> buffer_;
  std::size_t used_ = 0;
  IoStatus failed_;
};

/// Writes all of bytes through a BufferedWriter and flushes it: the status
/// of the first failure, or Ok.
IoStatus WriteBuffered(ByteSink& sink, std::span<const std::uint8_t> bytes);

/// The same for bytes written as uppercase hex.
IoStatus WriteHexBuffered(ByteSink& sink, std::span<const std::uint8_t> bytes);

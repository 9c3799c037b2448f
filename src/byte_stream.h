#pragma once
// Unbuffered access to the standard streams, one implementation per platform.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "io_status.h"

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  struct ReadResult {
    std::size_t count = 0;  // 0 with an ok status: end of input
    IoStatus status;
  };
  /// Reads up to buffer.size() bytes; a closed pipe is end of input.
  virtual ReadResult Read(std::span<std::uint8_t> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all bytes. An empty write still reports a stream that cannot be
  /// opened.
  virtual IoStatus Write(std::span<const std::uint8_t> bytes) = 0;
};

std::unique_ptr<ByteSource> OpenStandardInput();
std::unique_ptr<ByteSink> OpenStandardOutput();

#pragma once
// The byte streams the programs read and write, unbuffered. platform.h
// opens the standard streams as these (on Windows one kind for a console and
// one for pipes and files); the tests drive the programs' logic with
// scripted ones.

#include <cstddef>
#include <cstdint>
#include <span>

#include "failure.h"

/// How a stream carries text: in the system's 8-bit code page (the ANSI
/// code page on Windows, the locale's charset elsewhere), or as UTF-8, which
/// is how a Windows console's UTF-16 reaches the program and leaves it.
enum class TextForm { kSystem, kUtf8 };

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  struct ReadResult {
    std::size_t count = 0;  // 0 with an ok status: end of input
    IoStatus status;
  };
  /// Reads up to buffer.size() bytes; a closed pipe is end of input.
  virtual ReadResult Read(std::span<std::uint8_t> buffer) = 0;
  /// How the bytes read carry text.
  virtual TextForm Form() const { return TextForm::kSystem; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all bytes. An empty write still reports a stream that cannot be
  /// opened.
  virtual IoStatus Write(std::span<const std::uint8_t> bytes) = 0;
  /// How the bytes written must carry text.
  virtual TextForm Form() const { return TextForm::kSystem; }
};

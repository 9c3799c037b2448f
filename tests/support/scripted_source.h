#pragma once
// Fakes for the byte streams, shared by the unit tests and the fuzzer: a
// source that hands out scripted chunks, one per read (cut to the reader's
// buffer), records every read and optionally ends in an error; a sink that
// keeps what it gets.

#include <algorithm>
#include <string>
#include <vector>

#include "byte_stream.h"

class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::string> chunks, IoStatus end = IoStatus::Ok())
      : chunks_(std::move(chunks)), end_(end) {}

  ReadResult Read(std::span<std::uint8_t> buffer) override {
    ++reads;
    largestAsk = std::max(largestAsk, buffer.size());
    if (next_ == chunks_.size()) return {0, end_};
    std::string& chunk = chunks_[next_];
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    consumed += n;
    return {n, IoStatus::Ok()};
  }

  int reads = 0;
  std::size_t largestAsk = 0;
  std::size_t consumed = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  IoStatus end_;
};

/// A sink that keeps what it gets, or fails with a fixed status.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(IoStatus fail = IoStatus::Ok()) : fail_(fail) {}
  IoStatus Write(std::span<const std::uint8_t> bytes) override {
    ++writes;
    largestWrite = std::max(largestWrite, bytes.size());
    if (!fail_.ok()) return fail_;
    data.append(bytes.begin(), bytes.end());
    return IoStatus::Ok();
  }
  std::string data;
  int writes = 0;
  std::size_t largestWrite = 0;

 private:
  IoStatus fail_;
};

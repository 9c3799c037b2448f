// The line reader against the reference model, over any bytes cut into any
// reads.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line_model.h"
#include "line_reader.h"

namespace {
class ChunkSource final : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  ReadResult Read(std::span<std::uint8_t> buffer) override {
    if (buffer.size() > kStreamBufferSize) std::abort();
    while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
    if (next_ == chunks_.size()) return {0, IoStatus::Ok()};
    std::string& c = chunks_[next_];
    const std::size_t n = std::min(c.size(), buffer.size());
    std::copy_n(c.begin(), n, buffer.begin());
    c.erase(0, n);
    return {n, IoStatus::Ok()};
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> chunks;
  std::string whole;
  while (fdp.remaining_bytes() > 0) {
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(1, 300);
    chunks.push_back(fdp.ConsumeBytesAsString(len));
    whole += chunks.back();
  }
  ChunkSource source(chunks);
  auto line = ReadFirstLine(source);
  if (!line) std::abort();
  const std::string got(line.value().begin(), line.value().end());
  if (got != ReferenceFirstLine(whole)) std::abort();
  return 0;
}

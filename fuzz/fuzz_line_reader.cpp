// The line reader against the reference model, over any bytes cut into any
// reads.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "line_model.h"
#include "line_reader.h"
#include "scripted_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> chunks;
  std::string whole;
  while (fdp.remaining_bytes() > 0) {
    // The length is itself taken from the input, so the last chunk can be shorter than len, even
    // empty.
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(1, 300);
    chunks.push_back(fdp.ConsumeBytesAsString(len));
    whole += chunks.back();
  }
  ScriptedSource source(chunks);
  auto line = ReadFirstLine(source);
  if (!line) std::abort();
  // Chunks run up to 300 bytes, well past the 128-byte stream buffer, yet no single read may ask
  // for more than that buffer holds.
  if (source.largestAsk > kStreamBufferSize) std::abort();
  const std::string got(line.value().begin(), line.value().end());
  if (got != ReferenceFirstLine(whole)) std::abort();
  return 0;
}

// The unseal helper's answer as the library reads it: what it accepts is a
// key of 64 bytes or a refusal within the bounds, and is exactly what
// writing that key or refusal again gives.

#include <algorithm>
#include <cstdlib>

#include "dpapi_blob.h"
#include "unseal_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> answer(data, size);
  const auto read = ReadUnsealAnswer(answer);
  if (!read) return 0;
  if (size > kMaxUnsealAnswer) std::abort();
  if (read->ok()) {
    if (read->value().size() != kMasterKeySize) std::abort();
    if (!std::ranges::equal(KeyAnswer(read->value()), answer)) std::abort();
    return 0;
  }
  if (read->error().detail.parts.size() > kMaxAnswerParts) std::abort();
  if (!std::ranges::equal(RefusalAnswer(read->error()), answer)) std::abort();
  return 0;
}

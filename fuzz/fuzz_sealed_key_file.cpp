// The sealed key file parser: what it accepts is at most 1024 bytes, starts
// like a sealed file, and is exactly what writing its parts again gives.

#include <algorithm>
#include <cstdlib>

#include "linked_tpm_marshalling.h"
#include "sealed_key_file_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TpmMarshalling& mu = kLinkedTpmMarshalling;
  const std::span<const std::uint8_t> file(data, size);
  const auto parsed = ParseSealedKeyFile(mu, file);
  if (!parsed) return 0;
  if (size > kMaxSealedKeyFile || !LooksSealed(file)) std::abort();
  if (parsed->hint != 0 && parsed->hint != kPersistentParent) std::abort();
  const auto again = WriteSealedKeyFile(mu, *parsed);
  if (!again || !std::ranges::equal(*again, file)) std::abort();
  return 0;
}

// The key export parser: what it accepts is exactly the text FormatKeyExport
// writes for what it parsed (one text per export), and what it refuses is a
// malformed import naming why.

#include <cstdlib>
#include <string_view>

#include "key_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ParseKeyExport({data, size});
  if (!parsed) {
    if (parsed.error().kind != KeyCommandRefusal::kMalformedImport || parsed.error().detail.empty())
      std::abort();
    return 0;
  }
  for (const MasterKey& key : parsed.value().keys)
    if (key.key.size() != 64) std::abort();
  const SecureString again = FormatKeyExport(parsed.value());
  if (std::string_view(again) != std::string_view(reinterpret_cast<const char*>(data), size))
    std::abort();
  return 0;
}

// pwunprotect's hex parsing: what it accepts prints back as the same digits,
// and what it refuses has an odd length or a character that is no digit.

#include <cctype>
#include <cstdlib>
#include <string>

#include "hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseBlobHex(text);
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  const std::string core =
      first == std::string::npos
          ? std::string()
          : text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  bool allDigits = true;
  for (unsigned char c : core) allDigits = allDigits && std::isxdigit(c);
  const bool shouldParse = allDigits && core.size() % 2 == 0;
  if (parsed.has_value() != shouldParse) std::abort();
  if (parsed) {
    std::string upper = core;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (EncodeHexUpper(*parsed) != upper) std::abort();
  }
  return 0;
}

/*
 * Trims white space from both ends of a line and leaves the rest, inner spaces included, for
 * DecodeHex to judge.
 */
#include "blob_hex.h"

#include "hex.h"

std::optional<SecureBytes> ParseBlobHex(std::string_view line) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return DecodeHex({});
  return DecodeHex(line.substr(first, line.find_last_not_of(kWhite) - first + 1));
}

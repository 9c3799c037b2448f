/*
 * Writes master keys as lines of text and reads them back strictly. The layout is a header, an
 * optional preferred line, then one line per key, each ended by LF. The parser walks the lines in
 * that order, stops at the first fault with its line number and returns no partial result, so a
 * change to the layout has to be made on both sides.
 */
#include "key_export.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "hex.h"

namespace {

constexpr std::string_view kExportHeader = "pwprotect-keys 1";

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Keys are written in the order given, without sorting. ParseKeyExport takes the text back only if
// they ascend by GUID text, without duplicates, and are 64 bytes long each.
SecureString FormatKeyExport(const KeyExport& keys) {
  SecureString text(kExportHeader);
  text += "\n";
  if (keys.preferred) text += "preferred " + FormatGuid(*keys.preferred) + "\n";
  for (const MasterKey& key : keys.keys) {
    SecureString hex = EncodeHexUpper<SecureString>(key.key);
    // Lowercased in place, so the digits stay inside the SecureString; 'A' (65) plus 32 is 'a'
    // (97).
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    text += "key ";
    text += FormatGuid(key.guid);
    text += " ";
    text += hex;
    text += "\n";
  }
  return text;
}

Result<KeyExport, KeyCommandError> ParseKeyExport(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxKeyExportSize)
    return KeyCommandError{KeyCommandRefusal::kMalformedImport, 0, {DetailKind::kImportTooLong}};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto malformed = [](std::size_t line, DetailKind why) {
    return KeyCommandError{KeyCommandRefusal::kMalformedImport, 0,
                           {why, {}, {}, static_cast<long long>(line)}};
  };
  KeyExport parsed;
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    ++number;
    const std::size_t end = text.find('\n', pos);
    // Requiring the last LF catches a file cut off inside a line.
    if (end == std::string_view::npos) return malformed(number, DetailKind::kLineUnended);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (number == 1) {
      if (line != kExportHeader) return malformed(number, DetailKind::kLineNotHeader);
      continue;
    }
    if (number == 2 && line.starts_with("preferred ")) {
      parsed.preferred = ParseGuid(line.substr(10));
      if (!parsed.preferred) return malformed(number, DetailKind::kLineNoValidGuid);
      continue;
    }
    // "key " <36> " " <128>
    if (line.size() != 4 + 36 + 1 + 128 || !line.starts_with("key ") || line[40] != ' ')
      return malformed(number, DetailKind::kLineNotKey);
    const auto guid = ParseGuid(line.substr(4, 36));
    const std::string_view hex = line.substr(41);
    // DecodeHex would also take uppercase, so the case is checked before it.
    auto key = IsLowerHex(hex) ? DecodeHex(hex) : std::nullopt;
    if (!guid || !key) return malformed(number, DetailKind::kLineNotKey);
    // Strictly ascending order also rules out duplicates. The text is compared because the stored
    // bytes, with Data1 to Data3 little-endian, would sort differently.
    if (!parsed.keys.empty() && FormatGuid(parsed.keys.back().guid) >= FormatGuid(*guid))
      return malformed(number, DetailKind::kLineOutOfOrder);
    parsed.keys.push_back(MasterKey{*guid, std::move(*key)});
  }
  // Empty input never enters the loop; a header alone passes and gives no keys.
  if (number == 0) return malformed(1, DetailKind::kLineMissing);
  if (parsed.preferred &&
      std::none_of(parsed.keys.begin(), parsed.keys.end(),
                   [&](const MasterKey& k) { return k.guid == *parsed.preferred; }))
    return malformed(2, DetailKind::kLineNamesNoKey);
  return parsed;
}

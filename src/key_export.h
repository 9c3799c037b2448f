#pragma once
// The text pwprotect-keys export writes and import reads
// (docs/blob-format.md, "Key export"): a header line, the Preferred key and
// one line per key, in GUID order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "master_key.h"
#include "result.h"
#include "secure_buffer.h"

/// An export of many keys is still small; a longer text is no export.
inline constexpr std::size_t kMaxKeyExportSize = 1 << 20;

/// What an export text holds: keys in GUID order and the Preferred one.
struct KeyExport {
  std::vector<MasterKey> keys;
  std::optional<Guid> preferred;
};

/// The export text.
SecureString FormatKeyExport(const KeyExport& keys);

/// Parses an export text strictly; kMalformedImport naming the first line
/// at fault for anything else, or "zu lang" beyond kMaxKeyExportSize.
Result<KeyExport, KeyCommandError> ParseKeyExport(std::span<const std::uint8_t> text);

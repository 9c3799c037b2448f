#pragma once
// pwprotect-keys: the key store's management commands (status, rotate,
// seal, export, import). Linux only, like the key store.

#include <optional>
#include <span>
#include <string_view>

#include "byte_stream.h"
#include "failure.h"
#include "key_store_posix.h"
#include "result.h"
#include "secure_buffer.h"

/// The commands pwprotect-keys knows.
enum class KeyCommand { kStatus, kRotate, kSeal, kExport, kImport };

/// The command an argument names; none for anything else.
std::optional<KeyCommand> ParseKeyCommand(std::string_view argument);

/// Runs one command on the user's store. out is the standard output;
/// outIsTerminal refuses export there. Failures go to main as values.
std::optional<Failure> RunKeyCommand(KeyCommand command, ByteSource& in, ByteSink& out,
                                     bool outIsTerminal);

/// What an export text holds: keys in GUID order and the Preferred one.
struct KeyExport {
  std::vector<MasterKey> keys;
  std::optional<Guid> preferred;
};

/// The export text (docs/blob-format.md, "Key export").
SecureString FormatKeyExport(const KeyExport& keys);

/// Parses an export text strictly; kMalformedImport naming the first line
/// at fault for anything else.
Result<KeyExport, ServiceError> ParseKeyExport(std::span<const std::uint8_t> text);

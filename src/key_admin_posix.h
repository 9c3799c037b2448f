#pragma once
// pwprotect-keys: the key store's management commands (status, rotate,
// seal, export, import). Linux only, like the key store.

#include <optional>
#include <string_view>

#include "byte_stream.h"
#include "failure.h"

/// The commands pwprotect-keys knows.
enum class KeyCommand { kStatus, kRotate, kSeal, kExport, kImport };

/// The command an argument names; none for anything else.
std::optional<KeyCommand> ParseKeyCommand(std::string_view argument);

/// Runs one command on the user's store. out is the standard output;
/// outIsTerminal refuses export there. Failures go to main as values.
std::optional<Failure> RunKeyCommand(KeyCommand command, ByteSource& in, ByteSink& out,
                                     bool outIsTerminal);

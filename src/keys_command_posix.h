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

/// What the commands must know of the standard streams: the keys never
/// come from a terminal, and reach only their owner (output_check_posix.h).
struct KeyStreams {
  bool inIsTerminal = false;
  std::optional<KeyCommandError> outRefusal;  // why stdout may not get keys
};

/// The standard streams of this process, as KeyStreams describes them.
KeyStreams StandardKeyStreams();

/// Runs one command on the user's store. in and out are the standard
/// streams, streams says what they are. Failures go to main as values.
std::optional<Failure> RunKeyCommand(KeyCommand command, ByteSource& in, ByteSink& out,
                                     const KeyStreams& streams);

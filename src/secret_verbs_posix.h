#pragma once
// pwprotect-secret's verbs, in secret-tool's argument form and with its
// output, on the library's named secrets:
//   store --label=LABEL ATTR VALUE ...   the secret from stdin
//   lookup ATTR VALUE ...                the secret to stdout, as stored
//   clear ATTR VALUE ...
//   search [--all] ATTR VALUE ...        labels and attributes, never the secret

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "result.h"
#include "secret_tool_support_posix.h"

/// The most a secret stored from a pipe or a file may have.
inline constexpr std::size_t kSecretInputLimit = 1024 * 1024;

enum class SecretVerb { kStore, kLookup, kClear, kSearch };

struct SecretCommand {
  SecretVerb verb = SecretVerb::kLookup;
  std::optional<std::string> label;  // store's --label
  bool all = false;                  // search's --all
  SecretAttributes attributes;
};

/// Why the arguments are not a command: the complaint line that goes before
/// the usage text (none for an unknown verb), or a call for help, which
/// the usage text answers on stdout.
struct SecretUsageProblem {
  std::string complaint;  // UTF-8, without the program's name; may be empty
  bool help = false;
};

/// The arguments after the program's name, as secret-tool reads its own:
/// the verb, then options and attribute-value pairs in any order ("--"
/// ends the options; "--label VALUE" and "-l VALUE" as well as
/// "--label=VALUE").
Result<SecretCommand, SecretUsageProblem> ParseSecretCommand(const std::vector<std::string>& args);

/// What a command came to when nothing stopped it: secret-tool's status
/// (kToolFailed for a lookup that found nothing and a clear that removed
/// nothing).
using SecretOutcome = Result<int, ToolFailure>;

/// Runs a command. inIsTerminal: store prompts at stderr and reads one line
/// without echo, as secret-tool does; otherwise it takes all of in as the
/// secret. outIsTerminal: lookup ends the secret with a newline, as
/// secret-tool does there.
SecretOutcome RunSecretCommand(const SecretCommand& command, SecretContext& context,
                               ByteSource& in, bool inIsTerminal, ByteSink& out,
                               bool outIsTerminal);

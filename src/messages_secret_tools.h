#pragma once
// The texts of the credential tools (pwprotect-secret and the helpers git
// and the container tools call), by the rules of messages.cpp: English
// message ids looked up in the user's language, handed on in UTF-8, the
// report encoding applied when they are written; no secret ever.

#include <cstddef>
#include <string>

/// "<program>: <line>" and a newline: how a tool reports the line of what
/// stopped its run (the library's line for its refusals, the tool's own for
/// its input), as the programs report theirs.
std::string ToolLine(const std::string& program, const std::string& line);

/// The line for input longer than a tool takes (limit in bytes).
std::string InputTooLargeText(std::size_t limit);

/// A tool's usage text, ended by the version line.
std::string PwprotectSecretUsage();

// pwprotect-secret's prompt and its complaints about arguments, in
// secret-tool's words.
std::string PasswordPrompt();
std::string MissingLabelText();
std::string MissingAttributesText();
std::string UnpairedAttributesText();
std::string UnknownOptionText(const std::string& option);
std::string MissingArgumentText(const std::string& option);

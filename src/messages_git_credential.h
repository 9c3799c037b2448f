#pragma once
// The texts of git-credential-pwprotect, by the rules of messages.cpp:
// English message ids looked up in the user's language, handed on in UTF-8;
// never a value from the input, which may hold a password.

#include <string>

#include "git_credential_protocol.h"

/// The line for a message from git the helper cannot take.
std::string GitCredentialFaultText(const GitCredentialError& error);

/// The line for a kept record whose fields do not read back: damaged, or
/// not this helper's.
std::string GitRecordUnreadableText();

/// The usage text, ended by the version line.
std::string GitCredentialUsage();

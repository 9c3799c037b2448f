#pragma once
// A program's answer to arguments it does not take.

#include <string>
#include <string_view>

#include "messages.h"

/// The usage text on stdout and status 0 for -h or --help, else on stderr
/// and status 2.
int ShowUsage(Usage usage, std::string_view argument);

/// The same for a usage text made elsewhere (the credential tools').
int ShowUsageText(const std::string& text, std::string_view argument);

#pragma once

#include <string_view>

/// pwunprotect's answer to an argument: the usage text on stdout and status
/// 0 for -h or --help, else the usage text on stderr and status 2.
int ShowUsage(std::string_view argument);

/// pwprotect-keys' answer to a missing or unknown command, likewise.
int ShowKeysUsage(std::string_view argument);

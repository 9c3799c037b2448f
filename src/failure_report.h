#pragma once
// The one-line German texts for refusals, kept apart from the writing so
// they can be checked byte for byte.

#include <string>

#include "service_error.h"

/// "<program>: <cause>." and a newline, in UTF-8.
std::string RefusalLine(const std::string& program, const ServiceError& error);

std::string BadHexLine(const std::string& program);

std::string InterruptedLine(const std::string& program, int signal);

std::string TerminalLineTooLongLine(const std::string& program);

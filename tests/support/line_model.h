#pragma once
// The line rules written the plain way, to compare the line reader against
// (the unit tests and the fuzzer both use it).

#include <string>

/// The first line of input: up to the first LF or Ctrl+Z, every CR dropped
/// (before an LF it is part of the line end, elsewhere it is removed).
inline std::string ReferenceFirstLine(const std::string& input) {
  std::string line;
  for (char c : input) {
    if (c == '\n' || c == '\x1a') break;
    if (c != '\r') line += c;
  }
  return line;
}

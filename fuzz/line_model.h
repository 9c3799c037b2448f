#pragma once
// The line rules written the plain way, as a reference for the reader.

#include <string>

inline std::string ReferenceFirstLine(const std::string& input) {
  std::string line;
  for (char c : input) {
    if (c == '\n' || c == '\x1a') break;
    if (c != '\r') line += c;  // a CR is never part of the line
  }
  return line;
}

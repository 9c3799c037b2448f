#pragma once
// A file's permission bits as refusals print them: "0640".

#include <sys/types.h>

#include <cstdio>
#include <string>

inline std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

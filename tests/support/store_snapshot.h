#pragma once
// A store's state as text, to show that a refusal changed nothing.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "test_files.h"

// Everything about a store that a refusal must leave alone.
inline std::string Snapshot(const std::string& root) {
  std::ostringstream out;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return "absent";
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::ostringstream line;
    line << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ' ' << st.st_size << ' '
         << st.st_nlink;
    if (S_ISREG(st.st_mode)) line << ' ' << ReadWhole(e.path());
    entries[e.path().string()] = line.str();
  }
  for (const auto& [name, line] : entries) out << name << ": " << line << '\n';
  return out.str();
}

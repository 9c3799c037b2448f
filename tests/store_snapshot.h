#pragma once
// A store's state as text, to show that a refusal changed nothing, and
// its key files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(e.path(), std::ios::binary);
      line << ' ' << std::string(std::istreambuf_iterator<char>(f), {});
    }
    entries[e.path().string()] = line.str();
  }
  for (const auto& [name, line] : entries) out << name << ": " << line << '\n';
  return out.str();
}

// A file's bytes; empty when it cannot be read.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The key files of a store folder (named by a GUID), with their bytes.
inline std::map<std::string, std::string> KeyFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.size() == 36) files[name] = ReadWhole(e.path());
  }
  return files;
}

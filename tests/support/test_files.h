#pragma once
// Files as the tests make and read them: a file's bytes read or written
// whole, files and folders made for an owner with a mode, and the key files
// of a store folder. The one way the tests touch files; nothing here checks
// what the programs check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

/// A file's bytes; empty when it cannot be read.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

/// Makes bytes the whole content of the file at path, made with the umask's
/// mode where it is missing; false when that fails.
inline bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  f.close();
  return !f.fail();
}

/// The same, then the file's mode set to mode.
inline bool WriteWhole(const std::string& path, const std::string& bytes, mode_t mode) {
  return WriteWhole(path, bytes) && chmod(path.c_str(), mode) == 0;
}

/// Makes the folder (and those missing above it), owned by owner and group
/// (owner's own uid as group unless given), with mode; fails the test when
/// that fails.
inline void MakeFolder(const std::string& path, uid_t owner, mode_t mode, gid_t group = -1) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), owner, group == gid_t(-1) ? owner : group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

/// Makes the file with content, owned by owner (user and group), with mode;
/// fails the test when that fails.
inline void MakeFile(const std::string& path, const std::string& content, uid_t owner,
                     mode_t mode) {
  ASSERT_TRUE(WriteWhole(path, content)) << path;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

/// The key files of a store folder (named by a GUID), with their bytes.
inline std::map<std::string, std::string> KeyFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.size() == 36) files[name] = ReadWhole(e.path());
  }
  return files;
}

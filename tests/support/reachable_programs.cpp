#include "reachable_programs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Every folder below `top` (and top) 0755, every file readable by everyone
// and written by its owner alone; what its owner may run, everyone may run.
// A checkout made under umask 077 has files only its owner reads.
void OpenToEveryone(const fs::path& top, std::error_code& ec) {
  const auto open = [&](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      ec.assign(errno, std::generic_category());
      return;
    }
    mode_t mode = S_ISDIR(st.st_mode) ? 0755 : (st.st_mode & 0755) | 0444;
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0) mode |= 0111;
    if (!S_ISLNK(st.st_mode) && chmod(path.c_str(), mode) != 0)
      ec.assign(errno, std::generic_category());
  };
  open(top);
  if (ec || !fs::is_directory(fs::symlink_status(top))) return;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    open(it->path());
}

class Copies {
 public:
  Copies() : maker_(getpid()) {
    std::string pattern = testing::TempDir() + "pwprotect-programs-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      folder_ = pattern;
      if (chmod(folder_.c_str(), 0755) != 0) error_ = std::strerror(errno);
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Copies() {
    // A child that ends through exit() leaves the folder to its parent.
    if (folder_.empty() || getpid() != maker_) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  std::string Place(const std::string& built, const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return PlaceLocked(built, name);
  }

 private:
  std::string PlaceLocked(const std::string& built, std::string name) {
    if (name.empty()) name = fs::path(built).filename();
    const std::string copy = folder_ + "/" + name;
    if (folder_.empty()) {
      ADD_FAILURE() << "no folder for the copies below " << testing::TempDir() << ": " << error_;
      return built;
    }
    if (const auto it = placed_.find(name); it != placed_.end()) {
      EXPECT_EQ(it->second, built) << "two files copied as " << copy;
      return copy;
    }
    placed_[name] = built;
    std::error_code ec;
    fs::copy(built, copy, fs::copy_options::recursive, ec);
    if (!ec) OpenToEveryone(copy, ec);
    if (ec) ADD_FAILURE() << "cannot copy " << built << " to " << copy << ": " << ec.message();
    // A program's catalogs, which it looks for beside itself.
    const fs::path catalogs = fs::path(built).parent_path() / "locale";
    if (name != "locale" && fs::is_directory(catalogs)) PlaceLocked(catalogs, "locale");
    return copy;
  }

  std::mutex mutex_;
  pid_t maker_;
  std::string folder_;
  std::string error_;
  std::map<std::string, std::string> placed_;  // the copies' names, with what was copied
};

}  // namespace

std::string Reachable(const std::string& built, const std::string& name) {
  static Copies copies;
  return copies.Place(built, name);
}

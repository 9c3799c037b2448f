// The walk to a folder outside the store, in this process: a /proc link is
// followed by the kernel to what it opens, never by the text readlink shows,
// and nothing is made below it; ".." is the folder above the one reached, so
// a missing folder that a later ".." leaves again makes the path missing and
// is not made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "requirement.h"
#include "safe_walk_posix.h"
#include "temp_dir.h"
#include "test_files.h"
#include "unique_fd.h"

namespace fs = std::filesystem;

namespace {

bool HasProc() { return access("/proc/self/fd", X_OK) == 0; }

// Whether the descriptor and the path are the same file.
bool Same(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool Empty(const std::string& folder) { return fs::is_empty(folder); }

}  // namespace

TEST(SafeWalk, AProcLinkIsFollowedToTheFolderItOpensAndNothingIsMadeBelowIt) {
  REQUIRE_OR_SKIP(HasProc(), "/proc");
  TempDir dir;
  const std::string t = dir.path();
  fs::create_directory(t + "/live");
  fs::create_directory(t + "/beside");
  UniqueFd live(open((t + "/live").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(live.valid());
  const std::string link = "/proc/self/fd/" + std::to_string(live.get());

  auto walked = WalkToFolder(link);
  ASSERT_TRUE(walked);
  EXPECT_TRUE(Same(walked.value().fd.get(), t + "/live"));
  EXPECT_EQ(walked.value().path, link);
  EXPECT_EQ(walked.value().procLink, link);
  EXPECT_TRUE(walked.value().missing.empty());

  // ".." of the folder the link opens, shown as given.
  auto up = WalkToFolder(link + "/../beside");
  ASSERT_TRUE(up);
  EXPECT_TRUE(Same(up.value().fd.get(), t + "/beside"));
  EXPECT_EQ(up.value().path, link + "/../beside");

  MadeFolders made;
  auto below = WalkToFolder(link + "/a/b", &made);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, ServiceFailure::kNoStorePlace);
  EXPECT_EQ(below.error().detail, Detail(DetailKind::kBelowProcLink, link + "/a", link));
  EXPECT_TRUE(Empty(t + "/live")) << "nothing made below the link";

  // Deleted since: the folder is still what the link opens, not the
  // "… (deleted)" its text names.
  fs::remove(t + "/live");
  auto gone = WalkToFolder(link + "/a", &made);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail, Detail(DetailKind::kInDeletedFolder, link + "/a", link));
  EXPECT_FALSE(fs::exists(t + "/live (deleted)"));
}

TEST(SafeWalk, DotDotIsTheFolderAboveTheOneReached) {
  TempDir dir;
  const std::string t = dir.path();
  fs::create_directories(t + "/real/inner");
  fs::create_directories(t + "/real/data");
  fs::create_directories(t + "/u");
  fs::create_directories(t + "/a/b");
  fs::create_symlink("../real/inner", t + "/u/link");

  // Through a link, ".." is above where the link leads, not above the link.
  auto walked = WalkToFolder(t + "/u/link/../data");
  ASSERT_TRUE(walked);
  EXPECT_TRUE(Same(walked.value().fd.get(), t + "/real/data"));
  EXPECT_EQ(walked.value().path, t + "/real/data");

  // A missing folder that ".." leaves again: missing for a reader, and a
  // refusal that names it, with nothing made, for a writer.
  for (const std::string last : {"b", "c"}) {
    SCOPED_TRACE(last);
    auto read = WalkToFolder(t + "/a/missing/../" + last);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value().path, t + "/a");
    EXPECT_EQ(read.value().missing, (std::vector<std::string>{"missing", "..", last}));
    MadeFolders made;
    auto write = WalkToFolder(t + "/a/missing/../" + last, &made);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, ServiceFailure::kNoStorePlace);
    EXPECT_EQ(write.error().detail, Detail(DetailKind::kLeftByDotDot, t + "/a/missing"));
    EXPECT_FALSE(fs::exists(t + "/a/missing"));
    EXPECT_FALSE(fs::exists(t + "/a/c"));
  }
}

// A credential handed as a link to /proc/self/fd/N (a file the process holds
// open, deleted since): read from what the link opens.
TEST(SafeWalk, AHandedFileThroughAProcLinkIsReadFromWhatItOpens) {
  REQUIRE_OR_SKIP(HasProc(), "/proc");
  TempDir dir;
  const std::string t = dir.path();
  ASSERT_TRUE(WriteWhole(t + "/held", "content", 0600));
  UniqueFd held(open((t + "/held").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  fs::remove(t + "/held");
  fs::create_directory(t + "/creds");
  fs::create_symlink("/proc/self/fd/" + std::to_string(held.get()), t + "/creds/pwprotect-keys");
  auto file = ReadHandedFile(t + "/creds/pwprotect-keys", 100);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file.value().has_value());
  const auto& bytes = file.value()->content;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
}

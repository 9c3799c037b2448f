// The key store and another owner: files and folders handed to another
// user, in the store or on the way to the data home. Needs root and the
// second user (pwprotect-other).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "key_store_posix.h"
#include "messages_details.h"
#include "requirement.h"
#include "store_snapshot.h"
#include "temp_dir.h"
#include "test_store.h"

namespace fs = std::filesystem;

TEST_F(KeyStoreTest, AnotherOwnerIsRefused) {
  REQUIRE_OR_SKIP(geteuid() == 0, "root, to hand a file to another user");
  const MasterKey key = MakeFirstKey();
  for (const std::string& path : {KeyPath(key), folder}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const std::string before = Snapshot(home.path());
    auto got = store.PreferredKey();
    ASSERT_FALSE(got) << path;
    ASSERT_FALSE(got.error().detail.empty());
    EXPECT_EQ(got.error().detail.parts.front().kind, DetailKind::kOwnedByAnother);
    EXPECT_EQ(got.error().detail.parts.front().number, 65534);
    EXPECT_EQ(Snapshot(home.path()), before);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
}

// The data home and the folders made on the way to it: they must belong to
// the user or root, and no one else may write there unless it is sticky.
TEST(KeyStoreDataHome, AFolderOthersCanChangeIsRefusedAndNothingIsMade) {
  REQUIRE_OR_SKIP(geteuid() == 0, "root, to hand a folder to another user");
  const passwd* other = getpwnam("pwprotect-other");
  REQUIRE_OR_SKIP(other != nullptr, "the user pwprotect-other (scripts/setup makes it)");
  const uid_t otherUid = other->pw_uid;
  const auto ownedByOther = [otherUid](const std::string& path) {
    return Detail(DetailKind::kOwnedByAnother, path, "pwprotect-other", otherUid);
  };
  struct Case {
    const char* name;
    std::string below;  // the data home below the test folder
    std::function<void(const std::string& root)> make;
    // The detail, below the test folder; none when the store must work.
    std::function<Detail(const std::string& root)> refusal;
  } const cases[] = {
      {"data home mode 0777", "/data",
       [](const std::string& root) { chmod((root + "/data").c_str(), 0777); },
       [](const std::string& root) {
         return Detail(DetailKind::kWritableByOthers, root + "/data", {}, 0777);
       }},
      {"data home mode 0770", "/data",
       [](const std::string& root) { chmod((root + "/data").c_str(), 0770); },
       [](const std::string& root) {
         return Detail(DetailKind::kWritableByOthers, root + "/data", {}, 0770);
       }},
      {"data home mode 1777 (like /tmp)", "/data",
       [](const std::string& root) { chmod((root + "/data").c_str(), 01777); }, nullptr},
      {"data home of another user", "/data",
       [=](const std::string& root) { chown((root + "/data").c_str(), otherUid, otherUid); },
       [=](const std::string& root) { return ownedByOther(root + "/data"); }},
      {"missing data home in another user's home", "/home/.local/share",
       [=](const std::string& root) {
         fs::remove(root + "/data");
         fs::create_directories(root + "/home");
         chown((root + "/home").c_str(), otherUid, otherUid);
       },
       [=](const std::string& root) {
         return ownedByOther(root + "/home").Then({DetailKind::kNothingMadeInside});
       }},
      {"missing data home in the user's own home", "/home/.local/share",
       [](const std::string& root) {
         fs::remove(root + "/data");
         fs::create_directories(root + "/home");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() + "/data");
    chmod((dir.path() + "/data").c_str(), 0700);
    c.make(dir.path());
    const std::string before = Snapshot(dir.path());
    KeyStore store(dir.path() + c.below, TpmSettings{});
    auto key = store.PreferredKey();
    if (!c.refusal) {
      ASSERT_TRUE(key) << c.name << ": " << DetailText(key.error().detail);
      EXPECT_TRUE(store.KeyByGuid(key.value().guid)) << c.name;
      continue;
    }
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().kind, ServiceFailure::kUnsafeStore) << c.name;
    EXPECT_EQ(key.error().detail, c.refusal(dir.path())) << c.name << ": " << DetailText(key.error().detail);
    EXPECT_EQ(Snapshot(dir.path()), before) << c.name;
  }
}

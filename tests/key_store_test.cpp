#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "dpapi_blob.h"
#include "key_store_posix.h"
#include "requirement.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Everything about a store that a refusal must leave alone.
std::string Snapshot(const std::string& root) {
  std::ostringstream out;
  if (!fs::exists(fs::symlink_status(root))) return "absent";
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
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

// A store in a fresh folder of its own.
struct TestStore {
  TempDir home;
  KeyStore store{home.path()};
  std::string folder = home.path() + "/pwprotect/protect";

  MasterKey MakeFirstKey() {
    auto key = store.PreferredKey();
    EXPECT_TRUE(key);
    return std::move(key).value();
  }
  std::string KeyPath(const MasterKey& k) { return folder + "/" + FormatGuid(k.guid); }
  static void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    chmod(path.c_str(), mode);
  }
};

class KeyStoreTest : public testing::Test, public TestStore {};

}  // namespace

TEST_F(KeyStoreTest, FirstUseCreatesAPrivateStoreAndThenReusesIt) {
  const MasterKey first = MakeFirstKey();
  EXPECT_EQ(first.key.size(), kMasterKeySize);
  struct Expect {
    std::string path;
    mode_t mode;
    off_t size;
  } expected[] = {
      {home.path() + "/pwprotect", S_IFDIR | 0700, -1},
      {folder, S_IFDIR | 0700, -1},
      {folder + "/Preferred", S_IFREG | 0600, 37},
      {KeyPath(first), S_IFREG | 0600, 64},
  };
  for (const auto& e : expected) {
    struct stat st;
    ASSERT_EQ(lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    if (e.size >= 0) {
      EXPECT_EQ(st.st_size, e.size) << e.path;
    }
  }
  std::ifstream preferred(folder + "/Preferred");
  std::string text(std::istreambuf_iterator<char>(preferred), {});
  EXPECT_EQ(text, FormatGuid(first.guid) + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  const MasterKey again = MakeFirstKey();
  EXPECT_EQ(again.guid, first.guid);
  EXPECT_EQ(again.key, first.key);
  auto byGuid = store.KeyByGuid(first.guid);
  ASSERT_TRUE(byGuid);
  EXPECT_EQ(byGuid.value().key, first.key);
}

TEST_F(KeyStoreTest, BadStatesAreRefusedAndChangeNothing) {
  struct BadState {
    const char* what;
    std::function<void(TestStore&, const MasterKey&)> make;
    ServiceFailure kind;
    const char* reason;  // part of the refusal's detail
  };
  const BadState states[] = {
      {"key file of 63 bytes",
       [](TestStore& t, const MasterKey& k) { truncate(t.KeyPath(k).c_str(), 63); },
       ServiceFailure::kUnsafeStore, "hat 63 statt 64 Bytes"},
      {"key file of 65 bytes",
       [](TestStore& t, const MasterKey& k) { truncate(t.KeyPath(k).c_str(), 65); },
       ServiceFailure::kUnsafeStore, "hat 65 statt 64 Bytes"},
      {"key file is a symlink",
       [](TestStore& t, const MasterKey& k) {
         rename(t.KeyPath(k).c_str(), (t.folder + "/elsewhere").c_str());
         symlink("elsewhere", t.KeyPath(k).c_str());
       },
       ServiceFailure::kUnsafeStore, "symbolischer Verweis"},
      {"key file is a FIFO",
       [](TestStore& t, const MasterKey& k) {
         unlink(t.KeyPath(k).c_str());
         mkfifo(t.KeyPath(k).c_str(), 0600);
       },
       ServiceFailure::kUnsafeStore, "keine gewöhnliche Datei"},
      {"key file is a directory",
       [](TestStore& t, const MasterKey& k) {
         unlink(t.KeyPath(k).c_str());
         mkdir(t.KeyPath(k).c_str(), 0700);
       },
       ServiceFailure::kUnsafeStore, "keine gewöhnliche Datei"},
      {"key file mode 0644",
       [](TestStore& t, const MasterKey& k) { chmod(t.KeyPath(k).c_str(), 0644); },
       ServiceFailure::kUnsafeStore, "Modus 0644"},
      {"folder mode 0755", [](TestStore& t, const MasterKey&) { chmod(t.folder.c_str(), 0755); },
       ServiceFailure::kUnsafeStore, "Modus 0755"},
      {"folder is a symlink",
       [](TestStore& t, const MasterKey&) {
         rename(t.folder.c_str(), (t.folder + ".real").c_str());
         symlink("protect.real", t.folder.c_str());
       },
       ServiceFailure::kUnsafeStore, "symbolischer Verweis"},
      {"Preferred names a missing key",
       [](TestStore& t, const MasterKey& k) { unlink(t.KeyPath(k).c_str()); },
       ServiceFailure::kUnsafeStore, "nennt einen fehlenden Schlüssel"},
      {"Preferred names no GUID",
       [](TestStore& t, const MasterKey&) {
         WriteFile(t.folder + "/Preferred", "../../../../etc/passwd-and-some-more-x\n", 0600);
       },
       ServiceFailure::kUnsafeStore, "statt 37 Bytes"},
      {"Preferred has the right size but no GUID",
       [](TestStore& t, const MasterKey&) {
         WriteFile(t.folder + "/Preferred", "../../../../../../../../etc/shadow.x\n", 0600);
       },
       ServiceFailure::kUnsafeStore, "nennt keinen gültigen Schlüssel"},
      {"Preferred mode 0640",
       [](TestStore& t, const MasterKey&) { chmod((t.folder + "/Preferred").c_str(), 0640); },
       ServiceFailure::kUnsafeStore, "Modus 0640"},
  };
  for (const auto& s : states) {
    TestStore t;
    const MasterKey key = t.MakeFirstKey();
    s.make(t, key);
    const std::string before = Snapshot(t.home.path());
    for (int use = 0; use < 2; ++use) {
      auto got = use == 0 ? t.store.PreferredKey() : t.store.KeyByGuid(key.guid);
      if (use == 1 && std::string_view(s.what).starts_with("Preferred")) continue;
      ASSERT_FALSE(got) << s.what;
      EXPECT_EQ(got.error().kind, s.kind) << s.what;
      EXPECT_NE(got.error().detail.find(s.reason), std::string::npos)
          << s.what << ": " << got.error().detail;
    }
    EXPECT_EQ(Snapshot(t.home.path()), before) << s.what;
  }
}

TEST_F(KeyStoreTest, OpeningNeverCreatesAStore) {
  const Guid any = *ParseGuid("6a1e3f52-9c1b-4d7e-8f20-3b5c7d9e1a24");
  auto got = store.KeyByGuid(any);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ServiceFailure::kKeyMissing);
  EXPECT_EQ(Snapshot(home.path() + "/pwprotect"), "absent");

  MakeFirstKey();
  got = store.KeyByGuid(any);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ServiceFailure::kKeyMissing);
}

TEST_F(KeyStoreTest, AnotherOwnerIsRefused) {
  if (!Needs(geteuid() == 0, "root, to hand a file to another user")) return;
  const MasterKey key = MakeFirstKey();
  for (const std::string& path : {KeyPath(key), folder}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const std::string before = Snapshot(home.path());
    auto got = store.PreferredKey();
    ASSERT_FALSE(got) << path;
    EXPECT_NE(got.error().detail.find("gehört einem anderen Benutzer"), std::string::npos);
    EXPECT_EQ(Snapshot(home.path()), before);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  }
}

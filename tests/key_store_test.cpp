/*
 * Runs a KeyStore on real files in temporary folders and checks what it makes, reuses, refuses and
 * cleans up. The first use makes the folders, a 64-byte key file named by its GUID, and Preferred,
 * which holds that GUID; later uses go through Preferred or ask for the GUID directly. The refusal
 * and crash tests put the folder into a given state first, then call the store and compare what is
 * on disk with what must be there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "dpapi_blob.h"
#include "key_store_posix.h"
#include "messages_details.h"
#include "requirement.h"
#include "store_snapshot.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_store.h"

namespace fs = std::filesystem;

TEST_F(KeyStoreTest, FirstUseCreatesAPrivateStoreAndThenReusesIt) {
  const MasterKey first = MakeFirstKey();
  EXPECT_EQ(first.key.size(), kMasterKeySize);
  struct Expect {
    std::string path;
    mode_t mode;
    // -1 leaves the size unchecked, as for the two folders, whose size depends on the file system.
    off_t size;
  } expected[] = {
      {home.path() + "/pwprotect", S_IFDIR | 0700, -1},
      {folder, S_IFDIR | 0700, -1},
      {folder + "/Preferred", S_IFREG | 0600, 37},
      {KeyPath(first), S_IFREG | 0600, 64},
  };
  for (const auto& e : expected) {
    struct stat st;
    // lstat does not follow links, so a symlink in place of a file or folder would fail the
    // comparison of type and mode below.
    ASSERT_EQ(lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    if (e.size >= 0) {
      EXPECT_EQ(st.st_size, e.size) << e.path;
    }
  }
  // 36 characters of GUID and the line end make the 37 bytes expected above.
  EXPECT_EQ(ReadWhole(folder + "/Preferred"), FormatGuid(first.guid) + "\n");
  // Preferred and the key file: a temporary file left behind would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // A second first use must find the key through Preferred; a new key would differ in GUID and
  // bytes.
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
    // Damages a sound store that already holds the key; it runs before the snapshot, so its own
    // changes do not count as the store's.
    std::function<void(TestStore&, const MasterKey&)> make;
    ServiceFailure kind;
    // The refusal's detail: its first fact, with its numbers where they
    // matter (-1: any).
    struct {
      DetailKind kind;
      long long number = -1, limit = -1;
    } reason;
  };
  const BadState states[] = {
      {"key file of 63 bytes",
       [](TestStore& t, const MasterKey& k) { truncate(t.KeyPath(k).c_str(), 63); },
       ServiceFailure::kUnsafeStore, {DetailKind::kWrongSize, 63, 64}},
      {"key file of 65 bytes",
       [](TestStore& t, const MasterKey& k) { truncate(t.KeyPath(k).c_str(), 65); },
       ServiceFailure::kUnsafeStore, {DetailKind::kWrongSize, 65, 64}},
      {"key file is a symlink",
       [](TestStore& t, const MasterKey& k) {
         // The key moves with its size and mode, and the relative link resolves to it inside the
         // folder, so being a link is all that is wrong.
         rename(t.KeyPath(k).c_str(), (t.folder + "/elsewhere").c_str());
         symlink("elsewhere", t.KeyPath(k).c_str());
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kSymlink}},
      {"key file is a FIFO",
       [](TestStore& t, const MasterKey& k) {
         // A FIFO with the right mode: a plain blocking open for reading would wait here for a
         // writer and hang the test.
         unlink(t.KeyPath(k).c_str());
         mkfifo(t.KeyPath(k).c_str(), 0600);
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kNotRegularFile}},
      {"key file is a directory",
       [](TestStore& t, const MasterKey& k) {
         unlink(t.KeyPath(k).c_str());
         mkdir(t.KeyPath(k).c_str(), 0700);
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kNotRegularFile}},
      {"key file mode 0644",
       [](TestStore& t, const MasterKey& k) { chmod(t.KeyPath(k).c_str(), 0644); },
       ServiceFailure::kUnsafeStore, {DetailKind::kOpenToOthers, 0644}},
      {"folder mode 0755", [](TestStore& t, const MasterKey&) { chmod(t.folder.c_str(), 0755); },
       ServiceFailure::kUnsafeStore, {DetailKind::kOpenToOthers, 0755}},
      {"folder is a symlink",
       [](TestStore& t, const MasterKey&) {
         // The whole store stays reachable through the link, so the refusal must come from the
         // link itself and not from anything missing behind it.
         rename(t.folder.c_str(), (t.folder + ".real").c_str());
         symlink("protect.real", t.folder.c_str());
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kNotFolderOrLink}},
      {"Preferred names a missing key",
       [](TestStore& t, const MasterKey& k) { unlink(t.KeyPath(k).c_str()); },
       ServiceFailure::kUnsafeStore, {DetailKind::kNamesMissingKey}},
      {"Preferred names no GUID",
       [](TestStore& t, const MasterKey&) {
         // This text is 39 bytes, so its size refuses it before its content matters; the row
         // checks the limit of 37 and leaves the number open.
         ASSERT_TRUE(
             WriteWhole(t.folder + "/Preferred", "../../../../etc/passwd-and-some-more-x\n", 0600));
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kWrongSize, -1, 37}},
      {"Preferred has the right size but no GUID",
       [](TestStore& t, const MasterKey&) {
         // Exactly 37 bytes with the line end, so this one gets past the size check and must fail
         // as a GUID.
         ASSERT_TRUE(
             WriteWhole(t.folder + "/Preferred", "../../../../../../../../etc/shadow.x\n", 0600));
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kNamesNoValidKey}},
      {"Preferred mode 0640",
       [](TestStore& t, const MasterKey&) { chmod((t.folder + "/Preferred").c_str(), 0640); },
       ServiceFailure::kUnsafeStore, {DetailKind::kOpenToOthers, 0640}},
      {"Preferred mode 0640 beside a temporary file a crash left",
       [](TestStore& t, const MasterKey&) {
         chmod((t.folder + "/Preferred").c_str(), 0640);
         // The name has the form the crash test below expects to be cleaned up; when Preferred is
         // refused, even such a file must stay.
         ASSERT_TRUE(WriteWhole(t.folder + "/.tmp-0123456789ABCDEF", "left", 0600));
       },
       ServiceFailure::kUnsafeStore, {DetailKind::kOpenToOthers, 0640}},
  };
  for (const auto& s : states) {
    TestStore t;
    const MasterKey key = t.MakeFirstKey();
    s.make(t, key);
    // Taken after the damage, so the comparison at the end shows only what the two requests did.
    const std::string before = Snapshot(t.home.path());
    for (int use = 0; use < 2; ++use) {
      auto got = use == 0 ? t.store.PreferredKey() : t.store.KeyByGuid(key.guid);
      // These rows break the way through Preferred, and their reason need not hold for a request
      // by GUID. The request above has still run, so the snapshot covers it. The label decides
      // this: renaming a row can change what is checked.
      if (use == 1 && std::string_view(s.what).starts_with("Preferred")) continue;
      ASSERT_FALSE(got) << s.what;
      EXPECT_EQ(got.error().kind, s.kind) << s.what;
      const Detail& detail = got.error().detail;
      // Stops the test here, because front() below needs at least one part.
      ASSERT_FALSE(detail.empty()) << s.what;
      const DetailPart& fact = detail.parts.front();
      EXPECT_EQ(fact.kind, s.reason.kind) << s.what << ": " << DetailText(detail);
      if (s.reason.number >= 0) {
        EXPECT_EQ(fact.number, s.reason.number) << s.what;
      }
      if (s.reason.limit >= 0) {
        EXPECT_EQ(fact.limit, s.reason.limit) << s.what;
      }
    }
    EXPECT_EQ(Snapshot(t.home.path()), before) << s.what;
  }
}

TEST_F(KeyStoreTest, OpeningNeverCreatesAStore) {
  const Guid any = *ParseGuid("6a1e3f52-9c1b-4d7e-8f20-3b5c7d9e1a24");
  auto got = store.KeyByGuid(any);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ServiceFailure::kKeyMissing);
  // Asking for a key must not even make the outer folder.
  EXPECT_EQ(Snapshot(home.path() + "/pwprotect"), "absent");

  // With a store present, an unknown GUID gives the same failure as no store at all.
  MakeFirstKey();
  got = store.KeyByGuid(any);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ServiceFailure::kKeyMissing);
}

// A umask takes bits away from the mode given at creation: 0477 turns 0600 into 0200 and 0700 into
// 0300, and 0777 leaves nothing. The expected modes therefore hold only if the store sets them
// itself.
TEST(KeyStoreModes, TheUmaskDoesNotChangeWhatIsCreated) {
  struct Case {
    const char* name;
    mode_t umask;
    bool foldersPresent;
  } const cases[] = {
      {.name = "umask 0477, folders present", .umask = 0477, .foldersPresent = true},
      {.name = "umask 0477, nothing present", .umask = 0477, .foldersPresent = false},
      {.name = "umask 0777, nothing present", .umask = 0777, .foldersPresent = false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // One level below the temporary folder, so that in the rows with nothing present the store has
    // to make the data home too.
    const std::string home = dir.path() + "/data";
    const std::string folder = home + "/pwprotect/protect";
    if (c.foldersPresent) {
      fs::create_directories(folder);
      chmod((home + "/pwprotect").c_str(), 0700);
      chmod(folder.c_str(), 0700);
    }
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test or the next row makes its folder.
    const mode_t saved = umask(c.umask);
    auto key = KeyStore(home, TpmSettings{}).PreferredKey();
    umask(saved);
    ASSERT_TRUE(key) << c.name << ": " << DetailText(key.error().detail);
    const std::pair<std::string, mode_t> expected[] = {
        {home, S_IFDIR | 0700},
        {home + "/pwprotect", S_IFDIR | 0700},
        {folder, S_IFDIR | 0700},
        {folder + "/Preferred", S_IFREG | 0600},
        {folder + "/" + FormatGuid(key.value().guid), S_IFREG | 0600},
    };
    for (const auto& [path, mode] : expected) {
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.name << ": " << path;
      // Where the test made the data home, its mode comes from the umask of whoever runs the test,
      // so it is not compared.
      if (path != home || !c.foldersPresent) {
        EXPECT_EQ(st.st_mode, mode) << c.name << ": " << path;
      }
    }
  }
}

// States a crash can leave, made by hand: the next use must reuse the key
// that is there or clean up, never make a second key or keep a temporary
// file.
TEST(KeyStoreCrash, TheNextUseRepairsWhatACrashLeft) {
  const std::string a = "11111111-2222-4333-8444-555555555555";
  const std::string b = "66666666-7777-4888-8999-aaaaaaaaaaaa";
  const std::string tempKey = ".tmp-0123456789ABCDEF";
  const std::string tempPreferred = ".tmp-FEDCBA9876543210";
  struct File {
    std::string name;
    std::string content;
    long age = 0;  // seconds before now, for the modification time
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string preferred;        // the key the use must give; "new" for a fresh one
    std::set<std::string> after;  // the names left beside Preferred and a new key
  } const cases[] = {
      {"key linked, Preferred not yet written", {{a, std::string(64, 'a')}}, a, {a}},
      {"two keys, no Preferred: the newer one",
       {{a, std::string(64, 'a'), 10}, {b, std::string(64, 'b'), 100}},
       a,
       {a, b}},
      {"temporary key file only", {{tempKey, std::string(64, 't')}}, "new", {}},
      {"temporary files beside a key, no Preferred",
       {{a, std::string(64, 'a')}, {tempKey, std::string(64, 'a')}, {tempPreferred, a + "\n"}},
       a,
       {a}},
      {"temporary file after Preferred was written",
       {{a, std::string(64, 'a')}, {"Preferred", a + "\n"}, {tempKey, std::string(64, 'a')}},
       a,
       {a}},
      {"a file that only looks temporary stays",
       {{a, std::string(64, 'a')}, {".tmp-mine", "x"}},
       a,
       {a, ".tmp-mine"}},
  };
  for (const auto& c : cases) {
    TestStore t;
    fs::create_directories(t.folder);
    // A folder open to others is refused, as the bad states show, so the modes must be right for
    // the store to reach the repair.
    chmod((t.home.path() + "/pwprotect").c_str(), 0700);
    chmod(t.folder.c_str(), 0700);
    for (const auto& f : c.files) {
      ASSERT_TRUE(WriteWhole(t.folder + "/" + f.name, f.content, 0600));
      // Sets the file's age: in the row with two keys, a is 10 seconds old and b 100, so a is the
      // newer although b comes later by name.
      const timespec times[2] = {{time(nullptr) - f.age, 0}, {time(nullptr) - f.age, 0}};
      utimensat(AT_FDCWD, (t.folder + "/" + f.name).c_str(), times, 0);
    }
    auto key = t.store.PreferredKey();
    ASSERT_TRUE(key) << c.name << ": " << DetailText(key.error().detail);
    const std::string got = FormatGuid(key.value().guid);
    std::set<std::string> expected = c.after;
    expected.insert("Preferred");
    if (std::string(c.preferred) == "new") {
      // A fresh GUID is known only after the call, so its file joins the expected names here.
      expected.insert(got);
    } else {
      EXPECT_EQ(got, c.preferred) << c.name;
      // A key file's 64 bytes are the key itself, so the letter tells which file was read; the
      // GUIDs are told apart by their first character, 1 or 6.
      EXPECT_EQ(key.value().key,
                SecureBytes(64, static_cast<std::uint8_t>(c.preferred[0] == a[0] ? 'a' : 'b')))
          << c.name;
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(t.folder)) names.insert(e.path().filename());
    // The whole set is compared, so both a temporary file kept and a file wrongly removed show up.
    EXPECT_EQ(names, expected) << c.name;
    EXPECT_EQ(ReadWhole(t.folder + "/Preferred"), got + "\n") << c.name;
  }
}

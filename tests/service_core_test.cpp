// The service core a long-lived caller uses: where the keys are, from a
// snapshot of the environment taken once; the preferred key's GUID, which
// tells a caller that keeps keys when to fetch a new one; and protecting
// and opening with a key in hand, entropy included.

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "hex.h"
#include "key_location_posix.h"
#include "key_store_changes_posix.h"
#include "messages_details.h"
#include "service_core_posix.h"
#include "service_environment_posix.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_store.h"

namespace fs = std::filesystem;

namespace {

// Sets or unsets one variable for the life of the object.
class ScopedVariable {
 public:
  // The old value is copied before Set runs, since the pointer from getenv need not survive a
  // later setenv. The name is kept as a pointer only, so it must outlive the object; a literal
  // does.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* before = getenv(name)) before_ = before;
    Set(value);
  }
  ~ScopedVariable() { Set(before_); }
  // A copy would restore the variable a second time, perhaps after someone else had set it anew.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // No value removes the variable, while an empty string leaves it set but empty. The tests below
  // need both cases.
  void Set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  // Empty when the variable was not set before, so that the destructor unsets it instead of
  // leaving an empty value.
  std::optional<std::string> before_;
};

SecureBytes Bytes(const std::string& s) { return SecureBytes(s.begin(), s.end()); }

}  // namespace

TEST(ServiceEnvironment, TheTpmSettingsAsTheEnvironmentGivesThem) {
  struct Case {
    const char* what;
    // An empty TCTI falls back to the default device, but an empty log setting stays an empty
    // string and does not become "not set".
    std::optional<std::string> tcti, tssLog;
    std::string expectedTcti;
  } const cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "device:/dev/tpmrm0"},
      {"an empty TCTI names nothing", "", "", "device:/dev/tpmrm0"},
      {"a TCTI named", "swtpm:port=2321", "all+debug", "swtpm:port=2321"},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each pass, so no row sees the values of the one
    // before.
    ScopedVariable tcti("PWPROTECT_TPM2_TCTI", c.tcti);
    ScopedVariable log("TSS2_LOG", c.tssLog);
    const TpmSettings tpm = ReadServiceEnvironment().tpm;
    EXPECT_EQ(tpm.tcti, c.expectedTcti) << c.what;
    EXPECT_EQ(tpm.tssLog, c.tssLog) << c.what;
  }
}

TEST(ServiceCore, LocateKeysUsesOnlyTheSnapshot) {
  TempDir before, after;
  // ScopedVariable cannot be copied or assigned, so it is built in place. The later emplace
  // destroys the old object first, which restores the original value, and only then builds the new
  // one; the value from before the test is thus what comes back at the end.
  std::optional<ScopedVariable> xdg(std::in_place, "XDG_DATA_HOME", before.path());
  std::optional<ScopedVariable> tcti(std::in_place, "PWPROTECT_TPM2_TCTI", "swtpm:port=1");
  // Removed so that a value from the environment the tests run in cannot get into the snapshot.
  ScopedVariable credentials("CREDENTIALS_DIRECTORY", std::nullopt);
  const ServiceEnvironment env = ReadServiceEnvironment();
  // The environment changes after the snapshot: nothing may follow it.
  xdg.emplace("XDG_DATA_HOME", after.path());
  tcti.emplace("PWPROTECT_TPM2_TCTI", "swtpm:port=2");
  ScopedVariable home("HOME", after.path());

  auto located = LocateKeys(env);
  ASSERT_TRUE(located) << DetailText(located.error().detail);
  const KeyStore* store = located.value().store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Place().path, before.path() + "/pwprotect/protect");
  EXPECT_EQ(store->tpmSettings().tcti, "swtpm:port=1");
  // The store is fresh, so asking for the preferred key creates it. That write shows which folder
  // is really used, beyond the path that Place reports.
  auto key = located.value().source().PreferredKey();
  ASSERT_TRUE(key) << DetailText(key.error().detail);
  EXPECT_TRUE(fs::exists(before.path() + "/pwprotect/protect/" + FormatGuid(key.value().guid)));
  EXPECT_FALSE(fs::exists(after.path() + "/pwprotect"));
}

TEST(ServiceCore, LocateKeysPicksThePlaceFromTheSnapshot) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns storage that a later passwd lookup may overwrite.
  const std::string passwdHome = pw->pw_dir;
  struct Case {
    const char* what;
    // The rows fill this by position: credentials folder, XDG_DATA_HOME, HOME, state folder, TPM
    // settings. Reordering the fields of ServiceEnvironment would shift the values without a
    // compile error wherever the types agree.
    ServiceEnvironment env;
    StoreOrigin origin;
    // The folder expected above pwprotect/protect, not the store itself.
    std::string dataHome;
  } const cases[] = {
      {"XDG_DATA_HOME", {{}, "/x/", "/h", {}, {}}, StoreOrigin::kXdgDataHome, "/x"},
      {"a relative XDG_DATA_HOME counts for nothing",
       {{}, "x", "/h", {}, {}},
       StoreOrigin::kHome,
       "/h/.local/share"},
      {"HOME / with a state folder: its first absolute one",
       {{}, {}, "/", "rel:/s1:/s2", {}},
       StoreOrigin::kStateDirectory,
       "/s1"},
      {"HOME unset with a state folder",
       {{}, "", {}, "/s", {}},
       StoreOrigin::kStateDirectory,
       "/s"},
      {"HOME set: the state folder is not looked at",
       {{}, {}, "/h", "/s", {}},
       StoreOrigin::kHome,
       "/h/.local/share"},
      {"an empty credentials folder names none",
       {"", {}, "/h", {}, {}},
       StoreOrigin::kHome,
       "/h/.local/share"},
      {"nothing: the password database's home",
       {},
       StoreOrigin::kPasswdHome,
       passwdHome + "/.local/share"},
  };
  for (const auto& c : cases) {
    ServiceEnvironment env = c.env;
    // Set in every row to check that the TPM settings reach the store whichever place is chosen.
    env.tpm.tcti = "swtpm:port=7";
    auto located = LocateKeys(env);
    ASSERT_TRUE(located) << c.what << ": " << DetailText(located.error().detail);
    ASSERT_NE(located.value().store(), nullptr) << c.what;
    const KeyPlace place = located.value().store()->Place();
    EXPECT_EQ(place.origin, c.origin) << c.what;
    // Both sides are normalised as text, so the trailing slash of "/x/" makes no difference. No
    // row creates its folder beforehand.
    EXPECT_EQ(fs::path(place.path).lexically_normal(),
              fs::path(c.dataHome + "/pwprotect/protect").lexically_normal())
        << c.what;
    EXPECT_EQ(located.value().store()->tpmSettings().tcti, "swtpm:port=7") << c.what;
  }

  ServiceEnvironment relative;
  // A relative credentials folder is an error, unlike a relative XDG_DATA_HOME, which is passed
  // over in favour of HOME.
  relative.credentialsDirectory = "creds";
  auto refused = LocateKeys(relative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ServiceFailure::kUnsafeStore);
}

class PreferredGuidTest : public KeyStoreTest {};

TEST_F(PreferredGuidTest, NoticesARotation) {
  // Asked before PreferredKey, so this call has to make the key itself; PreferredKey must then
  // find that one and not make another.
  auto first = store.PreferredGuid();  // a fresh store: made now
  ASSERT_TRUE(first) << DetailText(first.error().detail);
  auto key = store.PreferredKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key.value().guid, first.value());

  auto rotated = RotateKey(store);
  ASSERT_TRUE(rotated) << DetailText(rotated.error().detail);
  auto now = store.PreferredGuid();
  ASSERT_TRUE(now);
  EXPECT_EQ(now.value(), rotated.value());
  EXPECT_FALSE(now.value() == first.value());
  EXPECT_TRUE(store.KeyByGuid(first.value())) << "the earlier key stays";
}

// A caller that holds the preferred key already is refused where a run
// reading the key would be, with the same refusal.
TEST(PreferredGuid, RefusesWherePreferredKeyRefuses) {
  struct Case {
    const char* what;
    // Gets the paths of the key file and of Preferred, and damages one of them.
    std::function<void(const std::string& keyPath, const std::string& preferred)> spoil;
  } const cases[] = {
      {"Preferred names a key that is gone",
       [](const std::string& keyPath, const std::string&) { fs::remove(keyPath); }},
      {"the key file is open to others",
       [](const std::string& keyPath, const std::string&) { chmod(keyPath.c_str(), 0644); }},
      {"the key file has the wrong size",
       [](const std::string& keyPath, const std::string&) {
         // The mode stays 0600, so the size is the only thing wrong with the file.
         WriteWhole(keyPath, std::string(63, 'k'), 0600);
       }},
      {"Preferred names no GUID",
       [](const std::string&, const std::string& preferred) {
         // 36 characters is the length of a GUID written with hyphens, so it is the content that
         // fails and not the length.
         WriteWhole(preferred, std::string(36, 'x') + "\n", 0600);
       }},
  };
  for (const auto& c : cases) {
    // A new store for each case, since the one before is left damaged.
    TestStore t;
    const MasterKey key = t.MakeFirstKey();
    c.spoil(t.KeyPath(key), t.folder + "/Preferred");
    // Both calls run on the same damaged store. If PreferredKey repaired it or made a new key, it
    // would succeed and the check below would fail.
    auto byKey = t.store.PreferredKey();
    auto byGuid = t.store.PreferredGuid();
    ASSERT_FALSE(byKey) << c.what;
    ASSERT_FALSE(byGuid) << c.what;
    EXPECT_EQ(byGuid.error().kind, ServiceFailure::kUnsafeStore) << c.what;
    EXPECT_EQ(byGuid.error().kind, byKey.error().kind) << c.what;
    EXPECT_EQ(byGuid.error().detail, byKey.error().detail) << c.what;
  }
}

TEST(ServiceCore, ABlobOpensWithTheKeyAndTheEntropyItWasMadeWith) {
  TestStore t;
  const MasterKey key = t.MakeFirstKey();
  // The literal is split because a hex escape takes every hex digit that follows: "\x9fe" would be
  // read as one escape too large for a char. The bytes are "Grüße" in UTF-8.
  const SecureBytes data = Bytes(
                        "Gr\xc3\xbc\xc3\x9f"
                        "e"),
                    entropy = Bytes("pepper");
  auto blob = ProtectWithKey(key, data, u"f\u00fcr Dienst", entropy);
  ASSERT_TRUE(blob);
  auto view = ViewBlob(blob.value());
  ASSERT_TRUE(view);
  // The GUID is read from the blob before any key is used, so a caller can tell from it which key
  // to fetch.
  EXPECT_EQ(view.value().masterKeyGuid, key.guid);

  auto opened = UnprotectWithKey(view.value(), key, entropy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened.value().data, data);
  EXPECT_EQ(opened.value().description, u"f\u00fcr Dienst");

  // Differs from "pepper" in the last letter only, so a comparison that stopped early would be
  // noticed.
  const SecureBytes other = Bytes("peppes");
  for (const SecureBytes& wrong : {SecureBytes(), other}) {
    auto refused = UnprotectWithKey(view.value(), key, wrong);
    ASSERT_FALSE(refused) << EncodeHexUpper(wrong);
    EXPECT_EQ(refused.error().kind, ServiceFailure::kNotOpened);
    EXPECT_EQ(refused.error().detail, Detail(DetailKind::kSignatureMismatch));
  }
}

TEST(ServiceCore, WhatIsNotABlobOrNoDataIsRefused) {
  TestStore t;
  const MasterKey key = t.MakeFirstKey();
  auto empty = ProtectWithKey(key, {}, u"psw", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ServiceFailure::kEmptyData);

  auto blob = ProtectWithKey(key, Bytes("x"), u"psw", {});
  ASSERT_TRUE(blob);
  // The cut is made on a copy of a blob that was just made, so the one missing byte is all that is
  // wrong with it.
  SecureBytes cut = blob.value();
  cut.pop_back();
  auto malformed = ViewBlob(cut);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ServiceFailure::kMalformedBlob);
}

TEST(ServiceCore, DataLargerThanABlobCountsIsRefusedBeforeItIsRead) {
  TestStore t;
  const MasterKey key = t.MakeFirstKey();
  // The spans name more bytes than are behind them: only their sizes may be
  // looked at.
  const std::uint8_t few[4] = {1, 2, 3, 4};
  const std::u16string_view oneUnit = u"d";
  struct Row {
    const char* what;
    std::span<const std::uint8_t> data;
    std::u16string_view description;
    // In bytes, also for the description: 2^31 units of two bytes are 2^32, and two bytes more are
    // counted, which gives (1LL << 32) + 2.
    long long size, largest;
  };
  // The shift by 32 needs a 64-bit size_t. In the first row, 0xFFFFFFF0 bytes would be padded to
  // (0x0FFFFFFF + 1) * 16 = 2^32, one more than 32 bits can hold.
  const Row rows[] = {
      {"the largest padded data + 1", {few, kLargestBlobPlaintext + 1}, u"psw",
       static_cast<long long>(kLargestBlobPlaintext + 1),
       static_cast<long long>(kLargestBlobPlaintext)},
      {"data of 2^32 bytes", {few, std::size_t{1} << 32}, u"psw", 1LL << 32,
       static_cast<long long>(kLargestBlobPlaintext)},
      {"a description of 2^31 units", few, {oneUnit.data(), std::size_t{1} << 31},
       (1LL << 32) + 2, static_cast<long long>(kLargestBlobDescription)},
  };
  for (const Row& row : rows) {
    auto refused = ProtectWithKey(key, row.data, row.description, {});
    ASSERT_FALSE(refused) << row.what;
    EXPECT_EQ(refused.error().kind, ServiceFailure::kSystem) << row.what;
    // The detail must carry both the size asked for and the limit, so comparing it whole also
    // checks that neither was cut to 32 bits.
    EXPECT_EQ(refused.error().detail,
              Detail(DetailPart(DetailKind::kDataTooLarge, {}, {}, row.size, row.largest)))
        << row.what;
  }
  // The largest that fits is not refused for its size: 0xFFFFFFEF bytes and
  // one pad byte make the last whole block a 32-bit field counts.
  static_assert((kLargestBlobPlaintext / 16 + 1) * 16 == 0xFFFFFFF0);
}

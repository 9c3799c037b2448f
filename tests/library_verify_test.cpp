// PWP_VERIFY_PROTECTION: a blob opens as without the flag, and the call
// says PWP_NEW_PROTECTION_REQUIRED, a success, when the key the blob names
// is no longer the one Preferred names; the re-protect loop a program
// builds on it; the flag taken by the opening calls only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "library_test_support.h"
#include "process_runner.h"

namespace {

// A store with two keys: blobs of the key rotate retired, and of the one it
// named.
class VerifyProtectionTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    retired_ = Protect(BytesOf("alt"));
    const RunResult rotated =
        RunProgram({.argv = {PWPROTECT_KEYS_BIN, "rotate"}, .env = {{"XDG_DATA_HOME", home()}}});
    ASSERT_EQ(rotated.exitStatus, 0) << rotated.err;
    preferred_ = Protect(BytesOf("neu"));
    ASSERT_NE(KeyGuidOf(retired_), KeyGuidOf(preferred_));
  }

  // pwp_unprotect's code for blob under flags, and the data it returned.
  pwp_code Open(const Bytes& blob, unsigned int flags, Bytes* data, pwp_error* error) {
    unsigned char* out = nullptr;
    std::size_t size = 0;
    char* description = nullptr;
    const pwp_code code = pwp_unprotect(context(), blob.data(), blob.size(), nullptr, 0, flags,
                                        &out, &size, &description, error);
    Owned<unsigned char> held(out);
    Owned<char> heldDescription(description);
    *data = out == nullptr ? Bytes() : Bytes(out, out + size);
    if (code == PWP_OK || code == PWP_NEW_PROTECTION_REQUIRED) {
      EXPECT_NE(description, nullptr);
      if (description != nullptr) {
        EXPECT_STREQ(description, "");
      }
    }
    return code;
  }

  // The same through pwp_unprotect_into, into a buffer of exactly the size.
  pwp_code OpenInto(const Bytes& blob, unsigned int flags, Bytes* data, pwp_error* error) {
    Bytes buffer(3, 0xEE);
    std::size_t size = 0;
    const pwp_code code = pwp_unprotect_into(context(), blob.data(), blob.size(), nullptr, 0,
                                             flags, buffer.data(), buffer.size(), &size, error);
    *data = Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    return code;
  }

  Bytes retired_;
  Bytes preferred_;
};

// Each blob through both opening calls, with and without the flag: the same
// data every time; only a blob of the retired key under the flag says so.
TEST_F(VerifyProtectionTest, SaysSoForABlobOfARetiredKeyOnly) {
  struct Row {
    const char* name;
    const Bytes& blob;
    unsigned int flags;
    pwp_code code;
    const char* data;
  };
  const Row rows[] = {
      {"preferred key, no flag", preferred_, 0, PWP_OK, "neu"},
      {"preferred key, verify", preferred_, PWP_VERIFY_PROTECTION, PWP_OK, "neu"},
      {"preferred key, verify and no UI", preferred_, PWP_VERIFY_PROTECTION | PWP_UI_FORBIDDEN,
       PWP_OK, "neu"},
      {"retired key, no flag", retired_, 0, PWP_OK, "alt"},
      {"retired key, no UI", retired_, PWP_UI_FORBIDDEN, PWP_OK, "alt"},
      {"retired key, verify", retired_, PWP_VERIFY_PROTECTION, PWP_NEW_PROTECTION_REQUIRED,
       "alt"},
      {"retired key, verify and no UI", retired_, PWP_VERIFY_PROTECTION | PWP_UI_FORBIDDEN,
       PWP_NEW_PROTECTION_REQUIRED, "alt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool into : {false, true}) {
      SCOPED_TRACE(into ? "pwp_unprotect_into" : "pwp_unprotect");
      const auto open = [&](Bytes* data, pwp_error* error) {
        return into ? OpenInto(row.blob, row.flags, data, error)
                    : Open(row.blob, row.flags, data, error);
      };
      // A success leaves the error alone, this one too.
      pwp_error error{};
      std::strcpy(error.message, "left alone");
      Bytes data;
      EXPECT_EQ(open(&data, &error), row.code);
      EXPECT_EQ(data, BytesOf(row.data));
      EXPECT_STREQ(error.message, "left alone");
      EXPECT_EQ(open(&data, nullptr), row.code) << "the error struct is optional";
    }
  }
  EXPECT_STREQ(pwp_code_name(PWP_NEW_PROTECTION_REQUIRED), "PWP_NEW_PROTECTION_REQUIRED");
}

// The loop a program runs over what it stored: open with the flag, protect
// again what asks for it; afterwards every blob opens plainly under the
// flag, and names the preferred key.
TEST_F(VerifyProtectionTest, TheReprotectLoopLeavesOnlyBlobsOfThePreferredKey) {
  Bytes stored[] = {retired_, preferred_, Protect(BytesOf("auch neu"))};
  int renewed = 0;
  for (Bytes& blob : stored) {
    Bytes data;
    pwp_error error{};
    const pwp_code code = Open(blob, PWP_VERIFY_PROTECTION, &data, &error);
    ASSERT_TRUE(code == PWP_OK || code == PWP_NEW_PROTECTION_REQUIRED) << error.message;
    if (code == PWP_NEW_PROTECTION_REQUIRED) {
      blob = Protect(data);
      ++renewed;
    }
  }
  EXPECT_EQ(renewed, 1);
  for (const Bytes& blob : stored) {
    Bytes data;
    EXPECT_EQ(Open(blob, PWP_VERIFY_PROTECTION, &data, nullptr), PWP_OK);
    EXPECT_EQ(KeyGuidOf(blob), KeyGuidOf(preferred_));
  }
}

// What the flag does not change: a blob that does not open is refused as
// without it (never "protect again"), the flag is the opening calls' only,
// and every bit no call takes is still refused.
TEST_F(VerifyProtectionTest, RefusalsStayAsTheyWere) {
  Bytes altered = retired_;
  altered.back() ^= 1;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  std::size_t needed = 0;
  char* text = nullptr;
  pwp_context* const c = context();
  struct Row {
    const char* name;
    pwp_code code;
    pwp_code expected;
  };
  const Row rows[] = {
      {"an altered blob of the retired key",
       pwp_unprotect(c, altered.data(), altered.size(), nullptr, 0, PWP_VERIFY_PROTECTION, &out,
                     &size, nullptr, nullptr),
       PWP_ERR_NOT_OPENED},
      {"the retired key's blob with other entropy",
       pwp_unprotect(c, retired_.data(), retired_.size(), "x", 1, PWP_VERIFY_PROTECTION, &out,
                     &size, nullptr, nullptr),
       PWP_ERR_NOT_OPENED},
      {"into a buffer too small",
       pwp_unprotect_into(c, retired_.data(), retired_.size(), nullptr, 0, PWP_VERIFY_PROTECTION,
                          nullptr, 0, &needed, nullptr),
       PWP_ERR_BUFFER_TOO_SMALL},
      {"verify with the machine scope",
       pwp_unprotect(c, retired_.data(), retired_.size(), nullptr, 0,
                     PWP_VERIFY_PROTECTION | PWP_LOCAL_MACHINE, &out, &size, nullptr, nullptr),
       PWP_ERR_MACHINE_SCOPE},
      {"protect with verify",
       pwp_protect(c, "x", 1, nullptr, 0, nullptr, PWP_VERIFY_PROTECTION, &out, &size, nullptr),
       PWP_ERR_INVALID_ARGUMENT},
      {"unprotect with the bit above verify",
       pwp_unprotect(c, retired_.data(), retired_.size(), nullptr, 0, PWP_VERIFY_PROTECTION << 1,
                     &out, &size, nullptr, nullptr),
       PWP_ERR_INVALID_ARGUMENT},
      {"unprotect with the bit below verify",
       pwp_unprotect(c, retired_.data(), retired_.size(), nullptr, 0, PWP_VERIFY_PROTECTION >> 1,
                     &out, &size, nullptr, nullptr),
       PWP_ERR_INVALID_ARGUMENT},
      {"unprotect_into with an unknown bit besides verify",
       pwp_unprotect_into(c, retired_.data(), retired_.size(), nullptr, 0,
                          PWP_VERIFY_PROTECTION | 0x2, nullptr, 0, &size, nullptr),
       PWP_ERR_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.code, row.expected);
  }
  EXPECT_EQ(needed, 3u) << "the buffer too small learned the size, as without the flag";
  EXPECT_EQ(pwp_unprotect_text(c, "0G", &text, nullptr), PWP_ERR_MALFORMED_BLOB);
}

// The flag reads the store as pwp_protect does: a store made unsafe since
// the key was cached is refused under it, while a plain unprotect still
// opens from the cache.
TEST_F(VerifyProtectionTest, ReadsTheStoreAsProtectDoes) {
  const std::string folder = home() + "/pwprotect/protect";
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  Bytes data;
  EXPECT_EQ(Open(retired_, 0, &data, nullptr), PWP_OK);
  pwp_error error{};
  EXPECT_EQ(Open(retired_, PWP_VERIFY_PROTECTION, &data, &error), PWP_ERR_UNSAFE_STORE);
  EXPECT_TRUE(data.empty()) << "nothing returned on the refusal";
  unsigned char* blob = nullptr;
  std::size_t size = 0;
  pwp_error protectError{};
  EXPECT_EQ(pwp_protect(context(), "x", 1, nullptr, 0, nullptr, 0, &blob, &size, &protectError),
            PWP_ERR_UNSAFE_STORE);
  EXPECT_STREQ(error.message, protectError.message);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// Keys from a credential (an export of the store after the rotation): the
// export's preferred key decides, as it decides what pwp_protect makes, not
// the store's, which has moved on since.
TEST_F(VerifyProtectionTest, ACredentialsPreferredKeyDecides) {
  const RunResult exported =
      RunProgram({.argv = {PWPROTECT_KEYS_BIN, "export"}, .env = {{"XDG_DATA_HOME", home()}}});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  TempDir credentials;
  const std::string file = credentials.path() + "/pwprotect-keys";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, exported.out.data(), exported.out.size()),
            static_cast<ssize_t>(exported.out.size()));
  ::close(fd);
  // The store moves on; the credential, a copy, does not.
  const RunResult rotated =
      RunProgram({.argv = {PWPROTECT_KEYS_BIN, "rotate"}, .env = {{"XDG_DATA_HOME", home()}}});
  ASSERT_EQ(rotated.exitStatus, 0) << rotated.err;
  ::setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);
  pwp_context* fromCredential = nullptr;
  ASSERT_EQ(pwp_open(&fromCredential, 0, nullptr), PWP_OK);
  ::unsetenv("CREDENTIALS_DIRECTORY");
  for (const auto& [blob, code] : {std::pair{&retired_, PWP_NEW_PROTECTION_REQUIRED},
                                   std::pair{&preferred_, PWP_OK}}) {
    std::size_t size = 0;
    unsigned char buffer[3];
    EXPECT_EQ(pwp_unprotect_into(fromCredential, blob->data(), blob->size(), nullptr, 0,
                                 PWP_VERIFY_PROTECTION, buffer, sizeof buffer, &size, nullptr),
              code);
  }
  pwp_close(fromCredential);
}

}  // namespace

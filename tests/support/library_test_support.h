#pragma once
// What the library's tests share: a context opened on a store in a fresh
// folder of its own, and the library's answers held until pwp_free.
// Everything goes through the public header and the library built in the
// build tree, as a program that links it sees it.

#include <gtest/gtest.h>
#include <pwprotect/pwprotect.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

/// What the library returned, given back with pwp_free.
struct PwpFree {
  void operator()(void* p) const { pwp_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, PwpFree>;

using Bytes = std::vector<std::uint8_t>;

inline Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// A context on a store in a fresh folder (XDG_DATA_HOME), opened for the test.
class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    pwp_error error{};
    ASSERT_EQ(pwp_open(&context_, 0, &error), PWP_OK) << error.message;
  }
  void TearDown() override { pwp_close(context_); }

  /// The blob for data; fails the test on a refusal.
  Bytes Protect(const Bytes& data, const Bytes& entropy = {}, const char* description = nullptr) {
    unsigned char* blob = nullptr;
    std::size_t size = 0;
    pwp_error error{};
    const pwp_code code =
        pwp_protect(context_, data.data() == nullptr ? "" : static_cast<const void*>(data.data()),
                    data.size(), entropy.empty() ? nullptr : entropy.data(), entropy.size(),
                    description, 0, &blob, &size, &error);
    EXPECT_EQ(code, PWP_OK) << error.message;
    Owned<unsigned char> held(blob);
    return blob == nullptr ? Bytes() : Bytes(blob, blob + size);
  }

  /// The data a blob holds; fails the test on a refusal.
  Bytes Unprotect(const Bytes& blob, const Bytes& entropy = {}) {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    pwp_error error{};
    const pwp_code code =
        pwp_unprotect(context_, blob.data(), blob.size(), entropy.empty() ? nullptr : entropy.data(),
                      entropy.size(), 0, &data, &size, nullptr, &error);
    EXPECT_EQ(code, PWP_OK) << error.message;
    Owned<unsigned char> held(data);
    return data == nullptr ? Bytes() : Bytes(data, data + size);
  }

  const std::string& home() const { return home_.path(); }
  pwp_context* context() const { return context_; }

 private:
  TempDir home_;
  pwp_context* context_ = nullptr;
};

/// The GUID of the key a blob names, as stored (after the version, the
/// provider GUID and the master-key version).
inline Bytes KeyGuidOf(const Bytes& blob) {
  if (blob.size() < 40) return {};
  return Bytes(blob.begin() + 24, blob.begin() + 40);
}

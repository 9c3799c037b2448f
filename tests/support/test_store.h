#pragma once
// The key store tests' fixture: a store in a fresh folder of its own, in
// this process.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "key_store_posix.h"
#include "temp_dir.h"

/// A store in a fresh folder of its own.
struct TestStore {
  TempDir home;
  KeyStore store{home.path(), TpmSettings{}};
  std::string folder = home.path() + "/pwprotect/protect";

  MasterKey MakeFirstKey() {
    auto key = store.PreferredKey();
    EXPECT_TRUE(key);
    return std::move(key).value();
  }
  std::string KeyPath(const MasterKey& k) { return folder + "/" + FormatGuid(k.guid); }
};

class KeyStoreTest : public testing::Test, public TestStore {};

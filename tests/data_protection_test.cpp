/*
 * Round-trips data through ProtectData and UnprotectData, with a PrivateStore set up first in each
 * test. One test covers the edge between null and empty input; the other changes the store's files
 * between two protect calls, then opens both blobs.
 */
#include "data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "blob_layout.h"
#include "e2e_support.h"
#include "messages_details.h"
#include "test_files.h"

TEST(DataProtection, NullDataIsRefusedAndAnEmptyNonNullBufferIsProtected) {
  PrivateStore store;
  auto refused = ProtectData({}, u"psw", {}, kProtectUiForbidden);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ServiceFailure::kEmptyData);

  const std::uint8_t nothing[1] = {0};
  // The span has length zero but a non-null pointer, unlike the {} refused above.
  auto blob = ProtectData(std::span(nothing, 0), u"psw", {}, kProtectUiForbidden);
  ASSERT_TRUE(blob) << DetailText(blob.error().detail);
  auto opened = UnprotectData(blob.value(), {}, kProtectUiForbidden);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened.value().data.empty());
  EXPECT_EQ(opened.value().description, u"psw");
}

TEST(DataProtection, ABlobNamesTheKeyItWasMadeWith) {
  PrivateStore store;
  const std::uint8_t text[] = {0x41, 0x00};
  auto first = ProtectData(text, u"psw", {}, kProtectUiForbidden);
  ASSERT_TRUE(first);
  // A newer preferred key must not stop older blobs from opening. (A store
  // without Preferred adopts the key it holds, so the newer key is put there
  // by hand, as a key rotation would.)
  const std::string newer = "0f3c2a1b-5d6e-4f70-8192-a3b4c5d6e7f8";
  for (const auto& [name, content] :
       {std::pair<std::string, std::string>{newer, std::string(64, 'k')},
        {"Preferred", newer + "\n"}}) {
    ASSERT_TRUE(WriteWhole(store.folder() + "/" + name, content));
    ASSERT_EQ(chmod((store.folder() + "/" + name).c_str(), 0600), 0);
  }
  auto second = ProtectData(text, u"psw", {}, kProtectUiForbidden);
  ASSERT_TRUE(second);
  // Without this check the loop below could pass with both blobs made under one key.
  EXPECT_NE(EncodeHexUpper(std::span(first.value()).subspan(kMasterKeyGuid, kGuidSize)),
            EncodeHexUpper(std::span(second.value()).subspan(kMasterKeyGuid, kGuidSize)));
  // Both are opened after the switch, so the first needs a key that is no longer preferred.
  for (const auto* blob : {&first.value(), &second.value()}) {
    auto opened = UnprotectData(*blob, {}, kProtectUiForbidden);
    ASSERT_TRUE(opened);
    // The bytes 0x41 0x00 give "4100", so a dropped trailing zero would show.
    EXPECT_EQ(EncodeHexUpper(opened.value().data), "4100");
  }
}

// The key export text, read strictly: one row per rule, each a text that
// breaks that rule alone, with the line the refusal names.

#include "key_export.h"
#include "messages_details.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kHeader = "pwprotect-keys 1\n";
const std::string kGuid1 = "11111111-1111-4111-8111-111111111111";
const std::string kGuid2 = "22222222-2222-4222-8222-222222222222";
const std::string kKey1 = "key " + kGuid1 + " " + std::string(128, 'a') + "\n";
const std::string kKey2 = "key " + kGuid2 + " " + std::string(128, 'b') + "\n";

// kKey1 with `with` in place of the bytes from `at` on.
std::string Key1With(std::size_t at, const std::string& with) {
  return std::string(kKey1).replace(at, with.size(), with);
}

}  // namespace

TEST(KeyExport, WhatFormatWritesParsesBack) {
  KeyExport keys;
  keys.preferred = *ParseGuid(kGuid2);
  keys.keys.push_back({*ParseGuid(kGuid1), SecureBytes(64, 0xAA)});
  keys.keys.push_back({*ParseGuid(kGuid2), SecureBytes(64, 0xBB)});
  const SecureString text = FormatKeyExport(keys);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            kHeader + "preferred " + kGuid2 + "\n" + kKey1 + kKey2);

  auto parsed = ParseKeyExport(Bytes(std::string(text.begin(), text.end())));
  ASSERT_TRUE(parsed) << DetailText(parsed.error().detail);
  EXPECT_EQ(parsed.value().preferred, keys.preferred);
  ASSERT_EQ(parsed.value().keys.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parsed.value().keys[i].guid, keys.keys[i].guid);
    EXPECT_EQ(parsed.value().keys[i].key, keys.keys[i].key);
  }

  // An empty store exports the header alone.
  auto empty = ParseKeyExport(Bytes(kHeader));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().keys.empty());
  EXPECT_FALSE(empty.value().preferred);
}

TEST(KeyExport, EveryBreachIsRefusedNamingTheLine) {
  // An export just over the size limit, otherwise well formed.
  std::string huge = kHeader;
  for (unsigned i = 0; huge.size() <= kMaxKeyExportSize; ++i) {
    char guid[37];
    std::snprintf(guid, sizeof guid, "%08x-0000-4000-8000-000000000000", i);
    huge += "key " + std::string(guid) + " " + std::string(128, 'c') + "\n";
  }
  struct Row {
    const char* rule;
    std::string text;
    Detail refusal;  // the line and what is wrong with it
  } const rows[] = {
      {"not empty", "", Detail(DetailKind::kLineMissing, {}, {}, 1)},
      {"every line ends in LF", kHeader + kKey1.substr(0, kKey1.size() - 1),
       Detail(DetailKind::kLineUnended, {}, {}, 2)},
      {"the header", "pwprotect-keys 2\n" + kKey1, Detail(DetailKind::kLineNotHeader, {}, {}, 1)},
      {"the header, no CR", "pwprotect-keys 1\r\n" + kKey1, Detail(DetailKind::kLineNotHeader, {}, {}, 1)},
      {"preferred names a GUID", kHeader + "preferred " + kGuid1.substr(1) + "1\n" + kKey1,
       Detail(DetailKind::kLineNoValidGuid, {}, {}, 2)},
      {"preferred names a GUID, lowercase",
       kHeader + "preferred " + kGuid1.substr(0, 35) + "A\n" + kKey1,
       Detail(DetailKind::kLineNoValidGuid, {}, {}, 2)},
      {"preferred names a key of the export",
       kHeader + "preferred 33333333-3333-4333-8333-333333333333\n" + kKey1 + kKey2,
       Detail(DetailKind::kLineNamesNoKey, {}, {}, 2)},
      {"preferred only on line 2", kHeader + kKey1 + "preferred " + kGuid1 + "\n",
       Detail(DetailKind::kLineNotKey, {}, {}, 3)},
      {"no empty line", kHeader + kKey1 + "\n", Detail(DetailKind::kLineNotKey, {}, {}, 3)},
      {"a key line is 169 bytes", kHeader + kKey1.substr(0, kKey1.size() - 2) + "\n",
       Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"a key line is 169 bytes, not more", kHeader + kKey1.substr(0, kKey1.size() - 1) + "aa\n",
       Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"a key line starts with \"key \"", kHeader + Key1With(0, "kex "),
       Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"one space after the GUID", kHeader + Key1With(40, "\t"),
       Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"the GUID is canonical", kHeader + Key1With(4, "1111111-11111"),
       Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"the key is lowercase hex", kHeader + Key1With(41, "A"), Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"the key is hex", kHeader + Key1With(168, "g"), Detail(DetailKind::kLineNotKey, {}, {}, 2)},
      {"keys in GUID order", kHeader + kKey2 + kKey1, Detail(DetailKind::kLineOutOfOrder, {}, {}, 3)},
      {"each key once", kHeader + kKey1 + kKey1, Detail(DetailKind::kLineOutOfOrder, {}, {}, 3)},
      {"at most 1 MiB", huge, Detail(DetailKind::kImportTooLong)},
  };
  for (const Row& row : rows) {
    auto parsed = ParseKeyExport(Bytes(row.text));
    EXPECT_FALSE(parsed) << row.rule;
    if (parsed) continue;
    EXPECT_EQ(parsed.error().kind, KeyCommandRefusal::kMalformedImport) << row.rule;
    EXPECT_EQ(parsed.error().detail, row.refusal) << row.rule << ": " << DetailText(parsed.error().detail);
  }
  // Mended, they are taken: only the broken rule refused them.
  EXPECT_TRUE(ParseKeyExport(Bytes(kHeader + "preferred " + kGuid1 + "\n" + kKey1 + kKey2)));
  const std::string hugeLessOneKey = huge.substr(0, huge.size() - kKey1.size());
  ASSERT_LE(hugeLessOneKey.size(), kMaxKeyExportSize);
  EXPECT_TRUE(ParseKeyExport(Bytes(hugeLessOneKey)));
}

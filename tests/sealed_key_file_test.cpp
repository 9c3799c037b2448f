// The sealed key file, read strictly: what Seal writes parses back to the
// same bytes, and each row breaks one rule of the layout alone.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hex.h"
#include "le_coding.h"
#include "linked_tpm_marshalling.h"
#include "sealed_key_file_posix.h"

namespace {

const TpmMarshalling& kMu = kLinkedTpmMarshalling;

// A file pwprotect-keys seal wrote with a software TPM (swtpm): the header
// (hint 0), the parent's name (34 bytes), the public part (46) and the
// private part (190), each after its 16-bit size.
const std::string kSealedHex =
    "5057505345414c000100000000000000"
    "0022000b491516967b36c689727ed508dbee8c8def22bb1207a3116b58d694012488db34"
    "002e0008000b00000452000000100020694cc6873700576c8c48baae7caf99598548941177b82ba6163d09cc"
    "f8830f6f"
    "00be0020f85455a7605229804df088d53762125bb57e55620da98d0c921c39bd83d7210d00101b786460b186"
    "f001e5c05426975cee1f3723ace601e662280d69cca315e10c4fbf65ed8abc82eda66e8e3ef65ad3812cdfd6"
    "5c215813b3af8c37805d1e4567b27d646a1ebf4531483baa0d184bb3f914653776129974ec89ee489124904b"
    "09b2f9f8ef1515d7ae02ea2f84b42f63c2514317913b8da345ff08fc88a4b79e9c36ed9b132a1f69f43a3a23"
    "3f2abcefd7e968195c4431753c003701";

// Where the parts of that file lie.
constexpr std::size_t kHint = 12;
constexpr std::size_t kName = 16;
constexpr std::size_t kPublic = 52;
constexpr std::size_t kPrivate = 100;

std::vector<std::uint8_t> Sealed() {
  const auto bytes = DecodeHex(kSealedHex);
  return {bytes->begin(), bytes->end()};
}

}  // namespace

TEST(SealedKeyFile, WhatSealWroteParsesBackToTheSameBytes) {
  const auto file = Sealed();
  ASSERT_EQ(file.size(), 292u);
  EXPECT_TRUE(LooksSealed(file));
  for (std::uint32_t hint : {0u, kPersistentParent}) {
    auto withHint = file;
    StoreU32Le(&withHint[kHint], hint);
    const auto parsed = ParseSealedKeyFile(kMu, withHint);
    ASSERT_TRUE(parsed) << hint;
    EXPECT_EQ(parsed->hint, hint);
    EXPECT_EQ(parsed->parentName.size, 34u);
    EXPECT_EQ(parsed->objectPublic.size, 46u);
    EXPECT_EQ(parsed->objectPublic.publicArea.type, TPM2_ALG_KEYEDHASH);
    EXPECT_EQ(parsed->objectPrivate.size, 190u);
    EXPECT_EQ(WriteSealedKeyFile(kMu, *parsed), withHint) << hint;
  }
}

TEST(SealedKeyFile, EveryBreachOfTheLayoutIsRefused) {
  // A file that is well formed but for its size: a private part of 1000
  // bytes makes it 1102.
  static_assert(sizeof(TPM2B_PRIVATE::buffer) >= 1000);
  auto big = *ParseSealedKeyFile(kMu, Sealed());
  big.objectPrivate.size = 1000;
  const auto tooLarge = *WriteSealedKeyFile(kMu, big);

  struct Defect {
    const char* rule;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    bool looksSealed = true;  // what the key store takes it for
  } const defects[] = {
      {"at most 1024 bytes", [&](auto& f) { f = tooLarge; }},
      {"the whole header", [](auto& f) { f.resize(kHint); }, false},
      {"the magic", [](auto& f) { f[0] ^= 1; }, false},
      {"the magic's zero byte", [](auto& f) { f[7] = ' '; }, false},
      {"version 1", [](auto& f) { StoreU32Le(&f[8], 2); }, false},
      {"the hint names the persistent parent or none", [](auto& f) { StoreU32Le(&f[kHint], 2); }},
      {"the hint, one off", [](auto& f) { StoreU32Le(&f[kHint], kPersistentParent + 1); }},
      {"the parent's name whole", [](auto& f) { f.resize(kName + 10); }},
      {"the public part whole", [](auto& f) { f.resize(kPublic + 20); }},
      {"the private part whole", [](auto& f) { f.resize(kPrivate + 100); }},
      {"nothing after the private part", [](auto& f) { f.push_back(0); }},
      {"the public part's size field matches it", [](auto& f) { f[kPublic + 1] += 1; }},
  };
  ASSERT_LE(tooLarge.size() - kMaxSealedKeyFile, 100u);
  for (const auto& d : defects) {
    auto file = Sealed();
    d.apply(file);
    EXPECT_FALSE(ParseSealedKeyFile(kMu, file)) << d.rule;
    EXPECT_EQ(LooksSealed(file), d.looksSealed) << d.rule;
  }
}

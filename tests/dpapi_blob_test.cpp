#include "dpapi_blob.h"

#include <gtest/gtest.h>

#include <functional>

#include "blob_layout.h"
#include "blob_test_support.h"
#include "crypto.h"
#include "le_coding.h"

namespace {

// Known answers made by an independent implementation of the layout and each
// checked by a second, independent DPAPI decoder. Inputs: KnownInputs.
const std::string kHeader =
    "01000000D08C9DDF0115D1118C7A00C04FC297EB01000000523F1E6A1B9C7E4D8F203B5C7D9E1A2400000000"
    "080000007000730077000000106600000001000020000000808182838485868788898A8B8C8D8E8F90919293"
    "9495969798999A9B9C9D9E9F000000000E8000000002000020000000C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF"
    "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF10000000";

struct Vector {
  const char* name;
  const char* plainUtf16;
  std::string tail;  // data, sign length and sign
} const kVectors[] = {
    {"empty (non-null, zero length)", "",
     "D6DEF6E58CA3A6C7FFEC5149619F1F7F400000009693003FB33CA8BE86C06A01BB1D60B65F50C3C9C0B90F08"
     "1B0949733C20D3343572A7945DC005BF7EA2FFC005607514A0E05E452430E4AD9F2F2C3FCEC9986C"},
    {"hunter2", "680075006E007400650072003200",
     "9C78024EDEA2CA1DAA8602F7287DB1C940000000B65545A86080E639C9F829A519A9C786C0C641A565496C75"
     "AD6BA89814F74321C03056D5027D8D51AA9C670E13DDC4E911F722A33EAC8797E78503FC2F44AD63"},
    {"Grüße € from cp1252", "47007200FC00DF0065002000AC20",
     "A882144C8B48149ACF21F6576B21EA1840000000C059C98BA9885E4B78FDBB3F4065D4D563FDACD9584A60D1"
     "7E612DCCFA9E81C5524B8DC803D609A45FE3A9E6D16F2FEABECBDDC1AC709C0FA99D7EC422EB5086"},
    {"NUL inside", "700000007700",
     "862F249675169AE4140900747D6D314340000000713076B8BB99B117C6E0F2B5E948B704424863D1CB3F0433"
     "7252853B730AE7FF9DF4CBA2A3C836CAC79D7C5ABA564110DF6E7E2017FF0D000A017B1309DD5144"},
};

const KnownInputs kIn;

SecureBytes ValidBlob() { return kIn.Seal(*DecodeHex("680075006E007400650072003200")); }

}  // namespace

TEST(DpapiBlob, KnownAnswersSealAndOpen) {
  for (const auto& v : kVectors) {
    const auto plain = DecodeHex(v.plainUtf16);
    const SecureBytes blob = kIn.Seal(*plain);
    EXPECT_EQ(EncodeHexUpper(blob), kHeader + v.tail) << v.name;
    const auto opened = kIn.Open(*DecodeHex(kHeader + v.tail));
    ASSERT_TRUE(opened) << v.name;
    EXPECT_EQ(EncodeHexUpper(*opened), v.plainUtf16) << v.name;
  }
}

TEST(DpapiBlob, HmacSha512MatchesRfc4231Case1) {
  const SecureBytes key(20, 0x0b);
  const std::string data = "Hi There";
  std::uint8_t mac[kSha512Size];
  HmacSha512(key, {{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}}, mac);
  EXPECT_EQ(EncodeHexUpper(mac),
            "87AA7CDEA5EF619D4FF0B4241A1D6CB02379F4E2CE4EC2787AD0B30545E17CDE"
            "DAA833B7D6B8A702038B274EAEA3F4E4BE9D914EEB61F1702E696C203A126854");
}

TEST(DpapiBlob, PaddingFillsToTheNextWholeBlock) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 32u, 4096u}) {
    const SecureBytes plain(n, 0x41);
    const SecureBytes blob = kIn.Seal(plain);
    EXPECT_EQ(LoadU32Le(&blob[kDataLen]), (n / 16 + 1) * 16) << n;
    const auto opened = kIn.Open(blob);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain) << n;
  }
}

// Each row breaks one rule of the layout and keeps the rest: lengths still
// add up unless the row is about a length. The parser alone must refuse it,
// so every row fails when the check it names is taken out, whatever the
// sign would say later.
TEST(DpapiBlob, TheParserRefusesEveryBreachOfTheLayout) {
  struct Defect {
    const char* what;
    std::function<void(SecureBytes&)> apply;
  };
  auto setU32 = [](std::size_t at, std::uint32_t v) {
    return [=](SecureBytes& b) { StoreU32Le(&b[at], v); };
  };
  constexpr std::size_t kSignLen = kData + 16;  // the valid blob has one block of data
  const Defect defects[] = {
      // Lengths: every field inside the buffer, nothing after the sign.
      {"description length past the end", setU32(kDescLen, 0xFFFFFFFF)},
      {"description length one too many", setU32(kDescLen, 9)},
      {"salt length past the end", setU32(kSaltLen, 0x7FFFFFFF)},
      {"HMAC2 key length past the end", setU32(kHmac2Len, 0xFFFFFFF0)},
      {"data length past the end", setU32(kDataLen, 0x01000000)},
      {"sign length past the end", setU32(kSignLen, 65)},
      {"cut inside the master-key GUID", [](SecureBytes& b) { b.resize(kMasterKeyGuid + 8); }},
      {"cut after the sign length, no sign", [](SecureBytes& b) { b.resize(kSignLen + 4); }},
      {"sign one byte short", [](SecureBytes& b) { b.pop_back(); }},
      {"trailing byte", [](SecureBytes& b) { b.push_back(0); }},
      // Values: version, provider and exactly this layout's algorithms and sizes.
      {"version 2", setU32(kVersion, 2)},
      {"another provider", [](SecureBytes& b) { b[kProvider + 15] ^= 1; }},
      {"master-key version 2", setU32(kMkVersion, 2)},
      {"cipher AES-128", setU32(kCryptAlg, 0x660E)},
      {"cipher key bits 128", setU32(kCryptBits, 128)},
      {"salt of 31 bytes",
       [](SecureBytes& b) {
         StoreU32Le(&b[kSaltLen], 31);
         b.erase(b.begin() + kSaltLen + 4);
       }},
      {"an HMAC key is present", setU32(kHmacKeyLen, 1)},
      {"hash SHA-1", setU32(kHashAlg, 0x8004)},
      {"hash bits 256", setU32(kHashBits, 256)},
      {"HMAC2 key of 33 bytes",
       [](SecureBytes& b) {
         StoreU32Le(&b[kHmac2Len], 33);
         b.insert(b.begin() + kHmac2Len + 4, 0);
       }},
      {"data of 15 bytes",
       [](SecureBytes& b) {
         StoreU32Le(&b[kDataLen], 15);
         b.erase(b.begin() + kData);
       }},
      {"no data",
       [](SecureBytes& b) {
         StoreU32Le(&b[kDataLen], 0);
         b.erase(b.begin() + kData, b.begin() + kData + 16);
       }},
      {"sign length 32, 64 bytes of sign", setU32(kSignLen, 32)},
  };
  ASSERT_TRUE(ParseBlob(ValidBlob()));
  for (const auto& d : defects) {
    SecureBytes blob = ValidBlob();
    d.apply(blob);
    EXPECT_FALSE(ParseBlob(blob)) << d.what;
    EXPECT_FALSE(kIn.Open(blob)) << d.what;
  }
}

// What the layout allows but the sign covers: the blob parses and the sign
// refuses it, before any decryption.
TEST(DpapiBlob, TheSignRefusesChangedSignedBytes) {
  struct Change {
    const char* what;
    std::function<void(SecureBytes&)> apply;
  } const changes[] = {
      {"flags", [](SecureBytes& b) { StoreU32Le(&b[kFlags], 1); }},
      {"master-key GUID", [](SecureBytes& b) { b[kMasterKeyGuid] ^= 1; }},
      {"salt", [](SecureBytes& b) { b[kSaltLen + 4] ^= 1; }},
      {"cipher text", [](SecureBytes& b) { b[kData] ^= 0x80; }},
      {"sign", [](SecureBytes& b) { b.back() ^= 1; }},
  };
  for (const auto& c : changes) {
    SecureBytes blob = ValidBlob();
    c.apply(blob);
    const auto view = ParseBlob(blob);
    ASSERT_TRUE(view) << c.what;
    const OpenedBlob opened = OpenBlob(*view, kIn.Key());
    EXPECT_EQ(opened.failure, OpenFailure::kSignMismatch) << c.what;
    EXPECT_TRUE(opened.plaintext.empty()) << c.what;
  }
}

TEST(DpapiBlob, EveryTruncationAndEveryFlippedByteIsRefused) {
  const SecureBytes blob = ValidBlob();
  for (std::size_t len = 0; len < blob.size(); ++len)
    EXPECT_FALSE(kIn.Open(std::span(blob).first(len))) << "cut to " << len;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (int bit : {0x01, 0x80}) {
      SecureBytes flipped = blob;
      flipped[i] ^= static_cast<std::uint8_t>(bit);
      EXPECT_FALSE(kIn.Open(flipped)) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(DpapiBlob, AnotherKeyDoesNotOpen) {
  const SecureBytes blob = ValidBlob();
  SecureBytes otherKey = kIn.masterKey;
  otherKey[0] ^= 1;
  const auto view = ParseBlob(blob);
  ASSERT_TRUE(view);
  const OpenedBlob opened = OpenBlob(*view, MasterKeyBytes(otherKey.data(), kMasterKeySize));
  EXPECT_EQ(opened.failure, OpenFailure::kSignMismatch);
  EXPECT_TRUE(opened.plaintext.empty());
}

TEST(DpapiBlob, BadPaddingUnderAValidSignIsRefused) {
  // Encrypt a last block whose padding byte is 0 and sign it properly, so
  // only the padding check can catch it.
  SecureBytes plain(16, 0x41);
  plain[15] = 0;
  SecureBytes blob = kIn.Seal(plain);
  blob.resize(kData + 16);  // keep the first data block only
  StoreU32Le(&blob[kDataLen], 16);
  std::uint8_t keyHash[kSha1Size];
  Sha1(kIn.Key(), keyHash);
  std::uint8_t sign[kSignSize];
  HmacSha512(keyHash, {kIn.hmac2Key, std::span(blob).subspan(kMkVersion)}, sign);
  std::uint8_t signLen[4];
  StoreU32Le(signLen, kSignSize);
  blob.insert(blob.end(), signLen, signLen + 4);
  blob.insert(blob.end(), sign, sign + kSignSize);
  const auto view = ParseBlob(blob);
  ASSERT_TRUE(view);
  const OpenedBlob opened = OpenBlob(*view, kIn.Key());
  EXPECT_EQ(opened.failure, OpenFailure::kBadPadding);
  EXPECT_TRUE(opened.plaintext.empty());
}

// Entropy (Windows' pOptionalEntropy): session key = HMAC-SHA-512(key hash,
// salt ‖ entropy), sign = HMAC-SHA-512(key hash, HMAC2 key ‖ entropy ‖ signed
// part). The answer below was computed from that formula with Python's
// hashlib and hmac and the cryptography package's AES, not with this code;
// the header is the known-answer header above (the blob does not record the
// entropy).
TEST(DpapiBlob, EntropyKnownAnswer) {
  const std::string kEntropyBlob =
      kHeader +
      "A79AC5770B31E6F4E9C0E51A009247FE4000000001308A8D7F26FF6CC6693CE027983438374FFD071F7AC98383"
      "20243CA087D8F9F65DD61B906231F1FFC629C186BA021A23337F950FEB89B736A3DF94C32989D4";
  const SecureBytes entropy{'p', 'e', 'p', 'p', 'e', 'r', 0x00, 0xFF};
  const auto plain = DecodeHex("680075006E007400650072003200");  // "hunter2"
  EXPECT_EQ(EncodeHexUpper(kIn.Seal(*plain, entropy)), kEntropyBlob);
  const auto opened = kIn.Open(*DecodeHex(kEntropyBlob), entropy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *plain);
}

TEST(DpapiBlob, ABlobOpensOnlyWithTheEntropyItWasMadeWith) {
  const SecureBytes none;
  const SecureBytes pepper{'p', 'e', 'p', 'p', 'e', 'r', 0x00, 0xFF};
  const SecureBytes prefix{'p', 'e', 'p', 'p', 'e', 'r', 0x00};
  const SecureBytes lastByte{'p', 'e', 'p', 'p', 'e', 'r', 0x00, 0xFE};
  const SecureBytes zero{0x00};
  const std::uint8_t anything = 0;
  const std::span<const std::uint8_t> emptyNotNull(&anything, 0);
  struct Case {
    const char* what;
    std::span<const std::uint8_t> sealedWith, openedWith;
    bool opens;
  } const cases[] = {
      {"none, none", none, none, true},
      {"entropy, the same", pepper, pepper, true},
      {"an empty span that is not null is none", emptyNotNull, none, true},
      {"entropy, none", pepper, none, false},
      {"none, entropy", none, pepper, false},
      {"entropy, a prefix of it", pepper, prefix, false},
      {"entropy, its last byte changed", pepper, lastByte, false},
      {"one zero byte is not none", zero, none, false},
      {"none is not one zero byte", none, zero, false},
  };
  const SecureBytes plain{'h', 0, 'i', 0};
  for (const auto& c : cases) {
    const SecureBytes blob = kIn.Seal(plain, c.sealedWith);
    const auto view = ParseBlob(blob);
    ASSERT_TRUE(view) << c.what;
    const OpenedBlob opened = OpenBlob(*view, kIn.Key(), c.openedWith);
    if (c.opens) {
      EXPECT_FALSE(opened.failure) << c.what;
      EXPECT_EQ(opened.plaintext, plain) << c.what;
    } else {
      // The sign covers the entropy: refused before anything is decrypted.
      EXPECT_EQ(opened.failure, OpenFailure::kSignMismatch) << c.what;
      EXPECT_TRUE(opened.plaintext.empty()) << c.what;
    }
  }
}

#include "hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(Hex, EncodesEveryByteAsTwoUppercaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x0A, 0x5c};
  EXPECT_EQ(EncodeHexUpper(bytes), "000FA0FF0A5C");
  EXPECT_EQ(EncodeHexUpper({}), "");
}

TEST(Hex, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string hex = EncodeHexUpper(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos);
  const auto back = DecodeHex(hex);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), all.begin(), all.end()));
}

TEST(Hex, DecodeTakesEitherCaseAndRefusesTheRest) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  } const cases[] = {
      {"", true},
      {"0aFf", true},
      {"09afAF", true},  // the ends of each digit range
      {"0", false},      // odd length
      {"0a0", false},
      {"g0", false},  // not a digit, first of the pair
      {"0g", false},  // not a digit, second of the pair
      // Just outside each digit range, in either place.
      {"/0", false},
      {"0/", false},
      {":0", false},
      {"0:", false},
      {"@0", false},
      {"0@", false},
      {"G0", false},
      {"0G", false},
      {"`0", false},
      {"0`", false},
      {"0a ", false},   // white space is the caller's to trim
      {"0x0a", false},  // no prefix
      {"0\0"s, false},  // NUL
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*DecodeHex("0aFf"), (SecureBytes{0x0A, 0xFF}));
  EXPECT_EQ(*DecodeHex("09afAF"), (SecureBytes{0x09, 0xAF, 0xAF}));
}

TEST(Hex, BlobHexIgnoresWhiteSpaceAroundItOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    std::optional<SecureBytes> bytes;
  } const cases[] = {
      {"0A1b", SecureBytes{0x0A, 0x1B}},
      {" \t\r\n\v\f0A1b \t\r\n\v\f", SecureBytes{0x0A, 0x1B}},
      {"", SecureBytes{}},
      {" \r\n", SecureBytes{}},
      {"0A 1b", std::nullopt},
      {"0A\n1b", std::nullopt},
      {"0A1\0"s, std::nullopt},
      {std::string(1, '\0') + "0A1b", std::nullopt},
      {" 0A1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBlobHex(c.line), c.bytes) << c.line;
}

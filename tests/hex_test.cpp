#include "hex.h"

#include <gtest/gtest.h>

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
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},      {"0aFf", true}, {"0", false},  // odd length
      {"0g", false},                                  // not a digit
      {"0a ", false},                                 // white space is the caller's to trim
      {"0x0a", false},                                // no prefix
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(DecodeHex("0aFf")->at(1), 0xFF);
}

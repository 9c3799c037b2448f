// Our blobs must open in a DPAPI decoder we did not write: impacket's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "blob_test_support.h"
#include "crypto.h"
#include "test_files.h"

namespace {

SecureBytes Utf16(const std::u16string& s) {
  SecureBytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace

TEST(IndependentDecoder, ImpacketOpensOurBlobs) {
  const SecureBytes plaintexts[] = {
      SecureBytes(),                      // empty
      Utf16(u"12345678"),                 // exactly one block
      Utf16(u"Grüße €, 日本語, 🔑"),       // non-ASCII, a surrogate pair
      Utf16(std::u16string(u"p\0w", 3)),  // NUL inside
      Utf16(std::u16string(3000, u'k')),  // a few KiB
  };
  const std::string input = testing::TempDir() + "impacket_input.txt";
  std::string lines;
  for (const auto& plain : plaintexts) {
    KnownInputs in;  // random key, GUID, salt and HMAC2 key for each
    ASSERT_EQ(FillRandom(in.masterKey), 0);
    ASSERT_EQ(FillRandom(in.salt), 0);
    ASSERT_EQ(FillRandom(in.hmac2Key), 0);
    std::array<std::uint8_t, 16> r{};
    ASSERT_EQ(FillRandom(r), 0);
    in.guid = GuidFromRandom(r);
    lines += EncodeHexUpper(in.masterKey) + ' ' + EncodeHexUpper(in.Seal(plain)) + '\n';
  }
  WriteWhole(input, lines);

  const std::string command =
      "/usr/bin/python3 " PWPROTECT_TEST_SUPPORT_DIR "/impacket_open.py " + input;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "impacket (Debian python3-impacket) must be installed";

  std::istringstream results(output);
  for (const auto& plain : plaintexts) {
    std::string got;
    ASSERT_TRUE(results >> got);
    EXPECT_EQ(got, "=" + EncodeHexUpper(plain));
  }
}

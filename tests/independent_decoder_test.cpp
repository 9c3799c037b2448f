// Our blobs must open in a DPAPI decoder we did not write: impacket's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

#include "blob_test_support.h"
#include "crypto.h"
#include "temp_dir.h"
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

// Random key, GUID, salt and HMAC2 key.
KnownInputs RandomInputs() {
  KnownInputs in;
  EXPECT_EQ(FillRandom(in.masterKey), 0);
  EXPECT_EQ(FillRandom(in.salt), 0);
  EXPECT_EQ(FillRandom(in.hmac2Key), 0);
  std::array<std::uint8_t, 16> r{};
  EXPECT_EQ(FillRandom(r), 0);
  in.guid = GuidFromRandom(r);
  return in;
}

// impacket's answer for each line "key blob [entropy]" (support/impacket_open.py):
// "=" and the plaintext in hex, or "NONE".
std::vector<std::string> ImpacketOpens(const std::string& lines) {
  const TempDir dir;  // tests may run at once
  const std::string input = dir.path() + "/impacket_input.txt";
  WriteWhole(input, lines);
  const std::string command =
      "/usr/bin/python3 " PWPROTECT_TEST_SUPPORT_DIR "/impacket_open.py " + input;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << "impacket (Debian python3-impacket) must be installed";
  std::istringstream results(output);
  std::vector<std::string> answers;
  for (std::string answer; results >> answer;) answers.push_back(answer);
  return answers;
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
  std::string lines;
  for (const auto& plain : plaintexts) {
    const KnownInputs in = RandomInputs();
    lines += EncodeHexUpper(in.masterKey) + ' ' + EncodeHexUpper(in.Seal(plain)) + '\n';
  }
  const auto answers = ImpacketOpens(lines);
  ASSERT_EQ(answers.size(), std::size(plaintexts));
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], "=" + EncodeHexUpper(plaintexts[i])) << i;
}

TEST(IndependentDecoder, ImpacketOpensAnEntropyBlobOnlyWithItsEntropy) {
  const SecureBytes plain = Utf16(u"Grüße, 🔑");
  const SecureBytes entropy[] = {
      SecureBytes{0x00},                          // one zero byte
      SecureBytes{'p', 'e', 'p', 'p', 'e', 'r'},  // text
      SecureBytes(200, 0xA5),                     // longer than a hash block
  };
  struct Line {
    std::string what;
    bool opens;
  };
  std::vector<Line> expected;
  std::string lines;
  for (const SecureBytes& e : entropy) {
    const KnownInputs in = RandomInputs();
    const std::string key = EncodeHexUpper(in.masterKey);
    const std::string blob = EncodeHexUpper(in.Seal(plain, e));
    SecureBytes other = e;
    other.back() ^= 1;
    const std::string size = std::to_string(e.size()) + " bytes: ";
    lines += key + ' ' + blob + ' ' + EncodeHexUpper(e) + '\n';
    expected.push_back({size + "the entropy", true});
    lines += key + ' ' + blob + '\n';
    expected.push_back({size + "no entropy", false});
    lines += key + ' ' + blob + ' ' + EncodeHexUpper(other) + '\n';
    expected.push_back({size + "other entropy", false});
  }
  const auto answers = ImpacketOpens(lines);
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], expected[i].opens ? "=" + EncodeHexUpper(plain) : "NONE")
        << expected[i].what;
}

// The system's 8-bit text to and from UTF-16LE, by charset name: what
// cannot be decoded or encoded is replaced one for one.

#include "charset.h"

#include <gtest/gtest.h>

#include "charset_posix.h"
#include "hex.h"

namespace {

// A view into s, valid only while that string lives; its size counts NUL bytes too.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Hex(const SecureBytes& b) { return EncodeHexUpper(b); }

}  // namespace

// The expected hex is in byte order, so U+FFFD reads FDFF. Each byte that cannot be decoded gives
// its own: the four bytes F4 90 80 80 give four.
TEST(CodePage, ToUtf16) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    const char* charset;
    // A std::string, so that a row can hold a NUL; the row with one needs the s suffix, or its
    // text would end after "p".
    std::string in;
    const char* utf16Hex;
  } cases[] = {
      {"ascii", "UTF-8", "hunter2", "680075006E007400650072003200"},
      {"NUL kept as U+0000", "UTF-8", "p\0w"s, "700000007700"},
      {"two-byte UTF-8", "UTF-8", "\xc3\xbc", "FC00"},
      {"euro sign", "UTF-8", "\xe2\x82\xac", "AC20"},
      {"outside the BMP: a pair", "UTF-8", "\xf0\x9f\x94\x91", "3DD811DD"},
      {"lone continuation byte", "UTF-8", "a\x80z", "6100FDFF7A00"},
      {"truncated sequence: each byte", "UTF-8", "\xe2\x82", "FDFFFDFF"},
      {"overlong form", "UTF-8", "\xc0\xaf", "FDFFFDFF"},
      {"encoded surrogate", "UTF-8", "\xed\xa0\x80", "FDFFFDFFFDFF"},
      {"above U+10FFFF", "UTF-8", "\xf4\x90\x80\x80", "FDFFFDFFFDFFFDFF"},
      {"cp1252", "CP1252",
       "Gr\xfc\xdf"
       "e \x80",
       "47007200FC00DF0065002000AC20"},
      {"latin-1", "ISO-8859-1", "\xfc\x80", "FC008000"},
      {"undefined cp1252 byte", "CP1252", "a\x81z", "6100FDFF7A00"},
      {"EUC-JP", "EUC-JP", "\xa4\xa2x", "42307800"},
      {"bytes EUC-JP cannot take", "EUC-JP", "\xff\xa4\xa2\xff\xff", "FDFF4230FDFFFDFF"},
      {"EUC-JP sequence cut at the end", "EUC-JP", "a\xa4", "6100FDFF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hex(CharsetToUtf16Le(c.charset, Bytes(c.in))), c.utf16Hex) << c.name;
}

// The replacement depends on the charset: UTF-8 can hold U+FFFD and gets EF BF BD, the others get
// "?". A surrogate pair counts as one character, so the last row has two question marks, not
// three.
TEST(CodePage, FromUtf16) {
  struct Case {
    const char* name;
    const char* charset;
    const char* utf16Hex;
    std::string out;
  } cases[] = {
      {"ascii", "UTF-8", "6100", "a"},
      {"pair", "UTF-8", "3DD811DD", "\xf0\x9f\x94\x91"},
      {"unpaired high surrogate", "UTF-8", "3DD86100",
       "\xef\xbf\xbd"
       "a"},
      {"unpaired low surrogate", "UTF-8", "11DD", "\xef\xbf\xbd"},
      {"odd byte", "UTF-8", "610062", "a\xef\xbf\xbd"},
      {"latin-1", "ISO-8859-1", "FC00", "\xfc"},
      {"missing in latin-1", "ISO-8859-1", "AC206100", "?a"},
      {"EUC-JP", "EUC-JP", "42307800", "\xa4\xa2x"},
      {"missing in EUC-JP, one of them a pair", "EUC-JP", "AC203DD811DD4230", "??\xa4\xa2"},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so every utf16Hex in the table must be valid hex.
    const auto in = DecodeHex(c.utf16Hex);
    const SecureBytes out = Utf16LeToCharset(c.charset, *in);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name;
  }
}

// Long runs of what a charset cannot take, mixed with what it can: each bad
// input byte or character gives exactly one replacement, in both directions.
TEST(CodePage, LongRunsOfInvalidTextAreReplacedOneForOne) {
  using namespace std::string_literals;
  std::string eucJp, utf16Of;
  // Each round puts one invalid byte before a valid two-byte character, so the decoder has to
  // recover 50000 times: 150000 bytes in, 200000 out.
  for (int i = 0; i < 50000; ++i) {
    eucJp += "\xff\xa4\xa2";
    utf16Of += "\xfd\xff\x42\x30";
  }
  // Then a tail with nothing valid in it, where each byte must still give its own U+FFFD.
  eucJp += std::string(100000, '\xff');
  for (int i = 0; i < 100000; ++i) utf16Of += "\xfd\xff";
  const SecureBytes utf16 = CharsetToUtf16Le("EUC-JP", Bytes(eucJp));
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 400000 bytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(std::string(utf16.begin(), utf16.end()) == utf16Of);

  struct Case {
    const char* charset;
    std::string good;  // a character the charset has, and its bytes there
    // The Latin-1 row's second byte is NUL, hence its s suffix; without it the string would hold
    // FC alone.
    std::string goodUtf16;
  } const cases[] = {{"ISO-8859-1", "\xfc", "\xfc\x00"s}, {"EUC-JP", "\xa4\xa2", "\x42\x30"}};
  for (const auto& c : cases) {
    std::string in, expected;
    for (int i = 0; i < 100000; ++i) {
      in += "\xac\x20" + c.goodUtf16;  // the euro sign: in neither charset
      // The good character after each "?" shows that a replacement takes one whole unit and leaves
      // the next untouched.
      expected += "?" + c.good;
    }
    const SecureBytes out = Utf16LeToCharset(c.charset, Bytes(in));
    EXPECT_TRUE(std::string(out.begin(), out.end()) == expected) << c.charset;
  }
}

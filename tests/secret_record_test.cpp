// The named secrets' record layout: the worked example of docs/library.md
// byte for byte, a table of malformed records, every cut and every flipped
// bit, and the matching of attribute sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret_record.h"

namespace {

using Raw = std::vector<std::uint8_t>;

// Whatever is not a hex digit is skipped, so spaces in a row are layout only. The digits are then
// read in pairs: "80 77" gives 0x80 and 0x77. An odd digit at the end is dropped silently, so a
// mistyped row comes out short.
Raw Hex(const std::string& text) {
  Raw out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Written as i + 1 < size because size - 1 would wrap round for a text without digits, which the
  // row "empty" below passes.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// docs/library.md, "Named secrets": created 2026-12-18 00:00:00 UTC, the
// attribute host=a, no label, the secret "pw".
const Raw kWorkedExample = Hex(
    "01"
    "80 77 24 6B 00 00 00 00 00 00 00 00"
    "80 77 24 6B 00 00 00 00 00 00 00 00"
    "01 00 00 00"
    "04 00 00 00 68 6F 73 74"
    "01 00 00 00 61"
    "00 00 00 00"
    "02 00 00 00 70 77");

// The span borrows the string's bytes, so the string must outlive it: pass a named string, not a
// temporary.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SecretRecord, TheWorkedExampleIsWhatTheFieldsMake) {
  const std::string secret = "pw";
  // 1797552000 is 0x6B247780, stored lowest byte first as 80 77 24 6B. Eight bytes of seconds and
  // four of nanoseconds make 12 for each time, and the whole record is 1 + 12 + 12 + 4 + 8 + 5 + 4
  // + 6 = 52 bytes.
  const RecordView fields{{1797552000, 0}, {1797552000, 0}, {{"host", "a"}}, "", Span(secret)};
  const SecureBytes made = EncodeRecord(fields);
  EXPECT_EQ(Raw(made.begin(), made.end()), kWorkedExample);
  EXPECT_EQ(EncodedRecordSize(fields), kWorkedExample.size());
  const auto parsed = ParseRecord(kWorkedExample);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->created, (RecordTime{1797552000, 0}));
  ASSERT_EQ(parsed->attributes.size(), 1u);
  EXPECT_EQ(parsed->attributes[0].name, "host");
  EXPECT_EQ(parsed->attributes[0].value, "a");
  EXPECT_EQ(parsed->label, "");
  EXPECT_EQ(std::string(parsed->secret.begin(), parsed->secret.end()), "pw");
}

TEST(SecretRecord, MalformedRecordsAreRefused) {
  // The version byte and two zero times, 25 bytes. A row goes on with the attribute count, the
  // attributes, the label and the secret; counts and lengths take four bytes, lowest first, so
  // 01000000 is 1 and 00CA9A3B is 10^9.
  const std::string head = "01 00000000 00000000 00000000 00000000 00000000 00000000";
  struct Row {
    const char* what;
    std::string hex;
  } const rows[] = {
      {"empty", ""},
      {"another version", "02" + head.substr(2) + "00000000 00000000 00000000"},
      {"nanoseconds of 10^9", "01 00000000 00000000 00CA9A3B 00000000 00000000 00000000"
                              "00000000 00000000 00000000"},
      {"a count no bytes can hold", head + "FFFFFFFF 00000000 00000000"},
      {"a length past the end", head + "01000000 FF000000 61 01000000 61 00000000 00000000"},
      {"an empty name", head + "01000000 00000000 01000000 61 00000000 00000000"},
      {"names out of order", head + "02000000 01000000 62 00000000 01000000 61 00000000"
                                    "00000000 00000000"},
      {"a name twice", head + "02000000 01000000 61 00000000 01000000 61 00000000"
                              "00000000 00000000"},
      {"a name not UTF-8", head + "01000000 01000000 FF 00000000 00000000 00000000"},
      {"a value with a zero byte", head + "01000000 01000000 61 01000000 00 00000000 00000000"},
      {"a label not UTF-8", head + "00000000 02000000 C3 28 00000000"},
      {"no secret length", head + "00000000 00000000"},
      {"a byte after the secret", head + "00000000 00000000 00000000 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(ParseRecord(Hex(row.hex)));
  }
  // The table's last row less its extra byte is a record: the rows fail on
  // what they name.
  EXPECT_TRUE(ParseRecord(Hex(head + "00000000 00000000 00000000")));
}

TEST(SecretRecord, EveryCutAndEveryFlippedBitIsRefusedOrAnotherWholeRecord) {
  // Runs over the lengths 0 to 51; the full 52 bytes are left out because they do parse.
  for (std::size_t n = 0; n < kWorkedExample.size(); ++n)
    EXPECT_FALSE(ParseRecord(std::span(kWorkedExample).first(n))) << "cut at " << n;
  for (std::size_t i = 0; i < kWorkedExample.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Raw flipped = kWorkedExample;
      flipped[i] = static_cast<std::uint8_t>(flipped[i] ^ (1 << bit));
      const auto parsed = ParseRecord(flipped);
      // A flip may spell another valid record: bit 0 of the last byte turns 77 into 76, and the
      // secret "pw" into "pv".
      if (!parsed) continue;
      // Accepted only as the record it now spells.
      const SecureBytes again = EncodeRecord(*parsed);
      // Encoding must give back the very bytes that were parsed, so a field the parser ignored or
      // normalised would show up here.
      EXPECT_EQ(Raw(again.begin(), again.end()), flipped) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(SecretRecord, AttributesAreSortedAndCheckedOnce) {
  std::vector<AttributeView> attributes = {{"user", "ann"}, {"host", "a"}, {"app", "git"}};
  ASSERT_TRUE(SortAttributes(attributes));
  EXPECT_EQ(attributes[0].name, "app");
  EXPECT_EQ(attributes[2].name, "user");
  // Each set is copied into bad because SortAttributes works in place. A repeated name is refused
  // even with different values. The zero byte needs its explicit length, or the view would be
  // empty, and C0 80 is an overlong form of zero that UTF-8 forbids.
  for (auto bad : std::vector<std::vector<AttributeView>>{
           {{"a", "1"}, {"a", "2"}}, {{"", "1"}}, {{"a", std::string_view("\0", 1)}},
           {{"\xC0\x80", "x"}}}) {
    EXPECT_FALSE(SortAttributes(bad));
  }
}

TEST(SecretRecord, ASetMatchesWhenEachOfItsAttributesIsTheRecords) {
  const RecordView record{{}, {}, {{"app", "git"}, {"host", "a"}, {"user", "ann"}}, "", {}};
  struct Row {
    // The rows list their attributes in name order, as the record does. The name "a" in the last
    // row is only a prefix of "app" and must not match it.
    std::vector<AttributeView> query;
    bool matches;
    // Stricter than matches: the record may have no further attributes either, so the empty query
    // matches but is not the same.
    bool same;
  } const rows[] = {
      {{}, true, false},
      {{{"host", "a"}}, true, false},
      {{{"app", "git"}, {"user", "ann"}}, true, false},
      {{{"app", "git"}, {"host", "a"}, {"user", "ann"}}, true, true},
      {{{"host", "b"}}, false, false},
      {{{"host", "a"}, {"port", "1"}}, false, false},
      {{{"app", "git"}, {"host", "a"}, {"user", "ann"}, {"zone", "z"}}, false, false},
      {{{"a", "git"}}, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Matches(record, row.query), row.matches) << row.query.size();
    EXPECT_EQ(SameAttributes(record, row.query), row.same) << row.query.size();
  }
}

}  // namespace

/*
 * Checks that ReadFirstLine returns the first line of a stream, without its CRs, however the bytes
 * are split into reads. ScriptedSource serves the given pieces and records what was asked for and
 * taken, so the tests can bound the reading as well as compare the text. Others cover a failing
 * source and bytes left behind the returned line.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include "line_model.h"
#include "scripted_source.h"

namespace {

using namespace std::string_literals;

std::string AsString(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

struct LineCase {
  const char* name;
  // A std::string, so that the NUL row keeps its four input bytes; a C string would end after "p".
  std::string input;
  std::string line;
};

// The long rows cross the 128-byte buffer: served whole, 300 bytes need 128 + 128 + 44, and 255
// bytes put the LF at index 255, the last place of the second buffer.
const LineCase kLineCases[] = {
    {.name = "one line", .input = "secret\n", .line = "secret"},
    {.name = "no line end", .input = "secret", .line = "secret"},
    {.name = "only the first of two lines", .input = "first\nsecond\n", .line = "first"},
    {.name = "CR LF ends the line", .input = "secret\r\nnext", .line = "secret"},
    {.name = "lone CR dropped, sides joined", .input = "sec\rret\n", .line = "secret"},
    {.name = "CR at the very end dropped", .input = "secret\r", .line = "secret"},
    {.name = "CR CR LF", .input = "secret\r\r\n", .line = "secret"},
    {.name = "Ctrl+Z ends input", .input = "sec\x1aret\n", .line = "sec"},
    {.name = "CR before Ctrl+Z", .input = "sec\r\x1a", .line = "sec"},
    {.name = "NUL kept", .input = "p\0w\n"s, .line = "p\0w"s},
    {.name = "empty input", .input = "", .line = ""},
    {.name = "first byte LF", .input = "\nsecret\n", .line = ""},
    {.name = "high bytes kept", .input = "\xfc\xdf\x80\xff\n", .line = "\xfc\xdf\x80\xff"},
    {.name = "300 bytes, no line end",
     .input = std::string(300, 'x'),
     .line = std::string(300, 'x')},
    {.name = "255 bytes then LF",
     .input = std::string(255, 'y') + "\nz",
     .line = std::string(255, 'y')},
};

}  // namespace

TEST(LineReader, FollowsTheLineRulesWhateverTheReadSplits) {
  for (const auto& c : kLineCases) {
    ASSERT_EQ(ReferenceFirstLine(c.input), c.line) << c.name;  // the table agrees with the model
    // Whole, one byte a read, and cut at every position.
    std::vector<std::vector<std::string>> splits = {{c.input}, {}};
    for (char ch : c.input) splits[1].push_back(std::string(1, ch));
    // Both parts stay non-empty: the 7 bytes of "secret\n" are cut at 1 to 6, and empty input is
    // not cut.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut)
      splits.push_back({c.input.substr(0, cut), c.input.substr(cut)});
    for (const auto& split : splits) {
      ScriptedSource source(split);
      auto line = ReadFirstLine(source);
      ASSERT_TRUE(line) << c.name;
      EXPECT_EQ(AsString(line.value()), c.line) << c.name << " in " << split.size() << " pieces";
      EXPECT_LE(source.largestAsk, kStreamBufferSize);
    }
  }
}

TEST(LineReader, ReadsInBuffersOf128AndStopsAfterTheLineEnd) {
  const std::string input = std::string(200, 'a') + "\n" + std::string(500, 'b');
  ScriptedSource source({input});
  auto line = ReadFirstLine(source);
  ASSERT_TRUE(line);
  EXPECT_EQ(line.value().size(), 200u);
  EXPECT_EQ(source.largestAsk, 128u);
  EXPECT_EQ(source.reads, 2);        // 128 + 128, the LF in the second
  EXPECT_EQ(source.consumed, 256u);  // nothing read beyond that buffer
}

// "partial" has no LF, so a reader that took the failure for the end would return it as a line, as
// in the "no line end" row.
TEST(LineReader, AnErrorIsReportedNotTakenAsEndOfInput) {
  ScriptedSource source({"partial"}, IoStatus::System(5));
  auto line = ReadFirstLine(source);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().code, 5);
}

// The block that holds the line end may bring the next line, another
// secret: it is wiped, not merely cut off, before the line is handed on.
TEST(LineReader, WhatCameAfterTheLineIsWiped) {
  ScriptedSource source({"short\nNEXT-SECRET-NEXT-SECRET\n"});
  auto line = ReadFirstLine(source);
  ASSERT_TRUE(line);
  const SecureBytes& bytes = line.value();
  ASSERT_EQ(AsString(bytes), "short");
  // The line's size is 5, so the search spans the capacity, where the rest of the 30-byte input
  // could remain.
  const std::string capacity(reinterpret_cast<const char*>(bytes.data()), bytes.capacity());
  EXPECT_EQ(capacity.find("SECRET"), std::string::npos);
}

/*
 * Checks how BufferedWriter cuts its input into writes and passes on a sink's failure.
 * RecordingSink counts the writes and can be given a failing status; the last test keeps the
 * pieces themselves, to compare two ways of writing the same text.
 */
#include "buffered_writer.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "scripted_source.h"

TEST(BufferedWriter, WritesInPiecesOf128AndAlwaysTouchesTheSink) {
  RecordingSink sink;
  {
    BufferedWriter w(sink);
    const std::string text(300, 'h');
    w.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(w.Flush().ok());
  }
  EXPECT_EQ(sink.data, std::string(300, 'h'));
  EXPECT_EQ(sink.largestWrite, 128u);
  // 300 bytes go out as 128, 128 and 44.
  EXPECT_EQ(sink.writes, 3);

  RecordingSink closed(IoStatus::Program(kCannotOpenOutput));
  BufferedWriter empty(closed);
  EXPECT_EQ(empty.Flush().code, kCannotOpenOutput);  // nothing to write, still checked
  EXPECT_EQ(closed.writes, 1);
}

TEST(BufferedWriter, StopsAtTheFirstFailure) {
  RecordingSink sink(IoStatus::System(32));
  BufferedWriter w(sink);
  const std::string text(1000, 'h');
  EXPECT_EQ(w.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).code, 32);
  // Flush reports the earlier failure again without another write: the count below stays at 1,
  // though 1000 bytes would fill seven pieces and part of an eighth.
  EXPECT_EQ(w.Flush().code, 32);
  EXPECT_EQ(sink.writes, 1);
}

// Hex encoded straight into the buffer leaves the sink as the hex text
// written through Write would, piece for piece, whatever the buffer held
// before.
TEST(BufferedWriter, HexGoesOutAsItsTextWould) {
  // Keeps each write apart, so a different cut fails the comparison even when the joined text is
  // the same.
  struct Pieces : ByteSink {
    std::vector<std::string> written;
    IoStatus Write(std::span<const std::uint8_t> bytes) override {
      written.emplace_back(bytes.begin(), bytes.end());
      return IoStatus::Ok();
    }
  };
  std::vector<std::uint8_t> bytes(300);
  // The cast wraps modulo 256, and since 7 is odd the first 256 entries take every byte value
  // once.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string hex = EncodeHexUpper(bytes);
  // With 1 or 127 bytes ahead, the two digits of some byte fall on either side of a piece's end.
  for (const std::size_t before : {0u, 1u, 64u, 127u}) {
    SCOPED_TRACE(before);
    const std::string lead(before, 'x');
    Pieces asText, asHex;
    {
      BufferedWriter w(asText);
      w.Write({reinterpret_cast<const std::uint8_t*>(lead.data()), lead.size()});
      w.Write({reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()});
      w.Flush();
    }
    {
      BufferedWriter w(asHex);
      w.Write({reinterpret_cast<const std::uint8_t*>(lead.data()), lead.size()});
      w.WriteHexUpper(bytes);
      w.Flush();
    }
    EXPECT_EQ(asHex.written, asText.written);
  }
}

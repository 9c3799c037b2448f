#include "buffered_writer.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(w.Flush().code, 32);
  EXPECT_EQ(sink.writes, 1);
}

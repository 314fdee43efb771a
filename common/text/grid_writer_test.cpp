#include "common/text/grid_writer.h"

#include <gtest/gtest.h>

namespace common::text {
namespace {

// Records each Write separately.
class WriteLog : public base::Writer {
 public:
  base::IoResult Write(std::string_view data) override {
    writes.emplace_back(data);
    return {data.size(), {}};
  }
  std::vector<std::string> writes;
};

std::string FlushToString(GridWriter& g) {
  base::StringWriter out;
  g.Flush(out);
  return out.str();
}

TEST(FormatByteAmountTest, Examples) {
  struct Case {
    int64_t count;
    std::string want;
  };
  for (const Case& k : std::initializer_list<Case>{
           {0, "0B"},
           {999, "999B"},
           {1000, "1000B"},
           {1023, "1023B"},
           {1024, "1.00KB"},
           {1500, "1.46KB"},
           {1536, "1.50KB"},
           {10485760, "10.0MB"},
           {12345678, "11.8MB"},
           {104857600, "100MB"},
           {1047552, "1023KB"},
           {1048575, "1024KB"},  // rounds up to 1024 and is not divided again
           {3145728, "3.00MB"},
           {int64_t{5120} << 30, "5120GB"},  // GB is the last unit
           {int64_t{1} << 50, "1048576GB"},
       }) {
    EXPECT_EQ(FormatByteAmount(k.count), k.want) << k.count;
  }
}

TEST(GridWriterTest, RightAlignsColumnsWithPaddingBetweenCells) {
  GridWriter g;
  g.ColumnPadding = 2;
  g.WriteCells("a", "bbb", "c");
  g.EndRow();
  g.WriteCells("dddd", "e");
  g.EndRow();
  // The empty row that EndRow leaves at the end gets no line end before it.
  EXPECT_EQ(FlushToString(g),
            "   a  bbb  c\n"
            "dddd    e\n");
}

TEST(GridWriterTest, MinWidthAndMultiByteCells) {
  GridWriter g;
  g.MinWidth = 4;
  g.ColumnPadding = 1;
  g.WriteCells("é", "x");  // two bytes, one character
  g.EndRow();
  g.WriteCells("abc", "toolongcell");
  // Width is counted in bytes and filled in characters, so "é" gets three
  // blanks; a longer cell is not cut.
  EXPECT_EQ(FlushToString(g),
            "   é           x\n"
            " abc toolongcell");
}

TEST(GridWriterTest, FeedCellsEndTheRowAndAddNoWidth) {
  GridWriter g;
  g.ColumnPadding = 1;
  g.WriteCell("a");
  g.Feed("a long feed text");
  g.WriteCells("bb", "c");
  g.EndRow();
  EXPECT_EQ(g.CurrentRow, 2);
  EXPECT_EQ(FlushToString(g),
            " a a long feed text\n"
            "bb c\n");
}

TEST(GridWriterTest, WidthsGrowButDoNotShrinkWhileTheShapeStays) {
  GridWriter g;
  g.WriteCells("aaaa", "b");
  g.EndRow();
  EXPECT_EQ(FlushToString(g), "aaaab\n");
  g.Reset();
  EXPECT_TRUE(g.Grid.empty());
  EXPECT_EQ(g.CurrentRow, 0);
  g.WriteCells("c", "ddd");
  g.EndRow();
  EXPECT_EQ(FlushToString(g), "   cddd\n");  // kept width 4, new width 3
  g.Reset();
  g.WriteCells("x", "y", "z");  // another column count: widths start afresh
  g.EndRow();
  EXPECT_EQ(FlushToString(g), "xyz\n");
}

TEST(GridWriterTest, FlushRowsWritesEachLineOnItsOwn) {
  GridWriter g;
  g.ColumnPadding = 1;
  g.WriteCells("a", "b");
  g.EndRow();
  g.EndRow();  // an empty row in the middle is an empty line
  g.WriteCells("ccc", "d\r");
  g.EndRow();
  WriteLog out;
  g.FlushRows(out);
  EXPECT_EQ(out.writes, (std::vector<std::string>{"  a  b", "", "ccc d"}));
}

TEST(GridWriterTest, FlushRowsStopsAtALineThatIsTooLong) {
  for (size_t len : {size_t{65535}, size_t{65536}}) {
    GridWriter g;
    g.WriteCell("first");
    g.EndRow();
    g.Feed(std::string(len, 'x'));  // a feed cell adds no width to the others
    g.WriteCell("last");
    g.EndRow();
    WriteLog out;
    g.FlushRows(out);
    std::vector<size_t> sizes;
    for (const auto& w : out.writes) sizes.push_back(w.size());
    // 65,535 bytes and the line end fit into 64 KiB; one byte more does not.
    std::vector<size_t> want = {5};
    if (len == 65535) want = {5, len, 5};
    EXPECT_EQ(sizes, want) << len;
  }
}

TEST(GridWriterTest, EmptyGridWritesNothing) {
  GridWriter g;
  WriteLog out;
  g.FlushRows(out);
  EXPECT_TRUE(out.writes.empty());
  EXPECT_EQ(FlushToString(g), "");
}

}  // namespace
}  // namespace common::text

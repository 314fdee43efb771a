// A grid of text cells written as right-aligned columns, and the text form of
// byte amounts; used for the progress bars' rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace common::text {

struct Cell {
  std::string contents;
  bool feed = false;  // ends its row; adds a column but no width
};

class GridWriter {
 public:
  int ColumnPadding = 0;  // blanks between cells
  int MinWidth = 0;       // least column width
  std::vector<std::vector<Cell>> Grid;
  int CurrentRow = 0;

  void WriteCell(std::string_view contents);
  template <class... S>
  void WriteCells(const S&... contents) {
    (WriteCell(std::string_view(contents)), ...);
  }
  // Appends a feed cell and ends the row.
  void Feed(std::string_view contents);
  // Moves to the next row, appending an empty one when past the last.
  void EndRow();
  // Empties the grid; the column widths are kept for the next flush.
  void Reset();

  // Writes the grid: cells right-aligned to their column's width,
  // ColumnPadding blanks between cells, a line end after every row but the
  // last. Write errors are not reported.
  void Flush(base::Writer& w);
  // Like Flush, but hands each line to w in a write of its own, without its
  // line end.
  void FlushRows(base::Writer& w);

 private:
  std::vector<int> colWidths;
};

// 0 → "0B", 1536 → "1.50KB", 12345678 → "11.8MB", 5120 GiB → "5120GB".
std::string FormatByteAmount(int64_t count);

}  // namespace common::text

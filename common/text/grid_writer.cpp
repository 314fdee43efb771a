#include "common/text/grid_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace common::text {
namespace {

// Characters (UTF-8 code points) in s: every byte that does not continue a
// multi-byte sequence starts one.
int RuneCount(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The longest line the row splitter accepts, line end included.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

void GridWriter::WriteCell(std::string_view contents) {
  while (static_cast<int>(Grid.size()) <= CurrentRow) Grid.emplace_back();
  Grid[CurrentRow].push_back(Cell{std::string(contents), false});
}

void GridWriter::Feed(std::string_view contents) {
  while (static_cast<int>(Grid.size()) <= CurrentRow) Grid.emplace_back();
  Grid[CurrentRow].push_back(Cell{std::string(contents), true});
  EndRow();
}

void GridWriter::EndRow() {
  CurrentRow++;
  if (static_cast<int>(Grid.size()) <= CurrentRow) Grid.emplace_back();
}

void GridWriter::Reset() {
  CurrentRow = 0;
  Grid.clear();
}

void GridWriter::Flush(base::Writer& w) {
  size_t columns = 0;
  for (const auto& row : Grid) columns = std::max(columns, row.size());
  std::vector<int> widths(columns, 0);
  for (const auto& row : Grid) {
    for (size_t j = 0; j < row.size(); j++) {
      if (row[j].feed) continue;
      widths[j] = std::max({widths[j], MinWidth, static_cast<int>(row[j].contents.size())});
    }
  }
  // Widths never shrink between flushes of a grid of the same shape, so
  // redrawn rows keep their columns still.
  if (colWidths.size() == widths.size()) {
    for (size_t j = 0; j < widths.size(); j++) colWidths[j] = std::max(colWidths[j], widths[j]);
  } else {
    colWidths = std::move(widths);
  }

  std::string out;
  for (size_t i = 0; i < Grid.size(); i++) {
    const auto& row = Grid[i];
    for (size_t j = 0; j < row.size(); j++) {
      if (j > 0) out.append(static_cast<size_t>(std::max(ColumnPadding, 0)), ' ');
      const Cell& cell = row[j];
      if (!cell.feed) {
        int fill = colWidths[j] - RuneCount(cell.contents);
        if (fill > 0) out.append(static_cast<size_t>(fill), ' ');
      }
      out += cell.contents;
    }
    if (i + 1 < Grid.size()) out += '\n';
  }
  (void)w.Write(out);
}

void GridWriter::FlushRows(base::Writer& w) {
  base::StringWriter buf;
  Flush(buf);
  std::string_view rest = buf.str();
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    bool has_end = end != std::string_view::npos;
    std::string_view line = rest.substr(0, has_end ? end : rest.size());
    if (line.size() + (has_end ? 1 : 0) > kMaxLine) return;
    rest.remove_prefix(has_end ? end + 1 : rest.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)w.Write(line);
  }
}

std::string FormatByteAmount(int64_t count) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  double x = static_cast<double>(count);
  size_t unit = 0;
  while (x >= 1024 && unit + 1 < std::size(kUnits)) {
    x /= 1024;
    unit++;
  }
  x = std::floor(x * 100 + 0.5) / 100;
  int decimals = 0;
  if (unit > 0) {
    // The decimals follow the rounded value: 1023.999 KB rounds to 1024 and
    // is written without decimals.
    int digits = 1;
    for (double whole = std::floor(x); whole >= 10 && digits < 3; whole /= 10) digits++;
    if (digits < 3) decimals = 3 - digits;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, x, kUnits[unit]);
  return text;
}

}  // namespace common::text

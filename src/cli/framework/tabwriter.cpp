/*
 * Splits text into lines of cells and writes it back with each tab-ended cell padded to its
 * column's width. AlignTabs does the splitting and measuring; Formatter then recurses column by
 * column, with widths_ holding the widths of the columns to the left.
 */
#include "cli/framework/tabwriter.hpp"

#include <vector>

namespace zarn::cli {
namespace {

struct Cell {
  std::string text;
  int width = 0;
};

int runeCount(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

class Formatter {
 public:
  Formatter(std::vector<std::vector<Cell>> lines, const TabLayout& layout)
      : lines_(std::move(lines)), layout_(layout) {}

  std::string run() {
    format(0, lines_.size());
    return out_;
  }

 private:
  // A column block is a run of consecutive lines that all hold a terminated cell in the
  // current column; blocks nest column by column.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      // A line's last cell has no tab behind it and joins no column. Adding 1 on the left avoids
      // size() - 1, which would wrap around for an empty line.
      if (column + 1 >= lines_[cur].size()) continue;
      // Lines above the block go out first, with the outer widths only; output must stay in line
      // order.
      writeLines(line0, cur);
      line0 = cur;
      int width = layout_.minWidth;
      for (; cur < line1; ++cur) {
        const auto& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + layout_.padding);
      }
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size()) writePadding(line[j].width, widths_[j]);
      }
      // Text ending in a line end leaves an empty last line, so that line end is kept and none is
      // added.
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  void writePadding(int textWidth, int cellWidth) {
    if (layout_.padChar == '\t') {
      if (layout_.tabWidth == 0) return;
      const int tw = layout_.tabWidth;
      // With tabs of 8, a widest cell of 8 plus padding 1 gives 9, rounded up to 16. A text of 3
      // then lacks 13 columns, which takes 2 tabs.
      cellWidth = (cellWidth + tw - 1) / tw * tw;
      const int n = cellWidth - textWidth;
      out_.append(static_cast<size_t>((n + tw - 1) / tw), '\t');
      return;
    }
    if (cellWidth > textWidth) out_.append(static_cast<size_t>(cellWidth - textWidth), layout_.padChar);
  }

  std::vector<std::vector<Cell>> lines_;
  TabLayout layout_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

std::string AlignTabs(const std::string& text, const TabLayout& layout) {
  std::vector<std::vector<Cell>> lines(1);
  std::string cell;
  auto endCell = [&] {
    lines.back().push_back(Cell{cell, runeCount(cell)});
    cell.clear();
  };
  for (char c : text) {
    if (c == '\t' || c == '\v') {
      endCell();
    } else if (c == '\n' || c == '\f') {
      endCell();
      lines.emplace_back();
    } else {
      cell += c;
    }
  }
  // An unterminated last line still counts as one cell; an empty one holds none.
  if (!cell.empty()) endCell();
  return Formatter(std::move(lines), layout).run();
}

}  // namespace zarn::cli

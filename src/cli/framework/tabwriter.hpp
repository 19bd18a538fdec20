#pragma once
// Column alignment of tab-separated cells, in the manner of an elastic tabstop writer: lines
// with a cell in the same column form a block whose cells are padded to the widest one.
#include <string>

namespace zarn::cli {

struct TabLayout {
  int minWidth = 0;  // smallest cell width, padding included
  int tabWidth = 8;  // with a tab pad character, widths are rounded up to multiples of it
  int padding = 1;   // added to the widest cell of a column
  char padChar = '\t';
};

// Returns text with every tab-terminated cell padded. The text after a line's last tab is
// not part of any column and is written unchanged. Widths count UTF-8 characters.
std::string AlignTabs(const std::string& text, const TabLayout& layout = {});

}  // namespace zarn::cli

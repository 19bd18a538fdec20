// No two source files of src/ use each other: when X.cpp includes Y's header, Y.cpp does not
// include X's. A pair that does is one unit split in two, or a function on the wrong side; either
// way neither file can be read, changed or tested without the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source_tree.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using layering::ReadText;
using layering::TempTree;

struct Scan {
  std::vector<std::string> pairs;  // "src/<a>.cpp and src/<b>.cpp use each other", a before b
  size_t sources = 0;              // .cpp files read
};

// A file's path below src/ without its extension: a .cpp file and its header share it.
std::string unitOf(const fs::path& rel) { return fs::path(rel).replace_extension().generic_string(); }

// The units whose headers the file includes, its own excluded. An include is looked up as the
// compiler does: beside the file first, then from src/.
std::set<std::string> unitsUsedBy(const fs::path& file, const fs::path& src) {
  static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  const std::string own = unitOf(fs::relative(file, src));
  std::set<std::string> used;
  std::istringstream lines(ReadText(file));
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, includeLine)) continue;
    const fs::path inc = std::string(m[1]);
    if (inc.extension() == ".cpp") continue;
    const fs::path beside = file.parent_path() / inc;
    const fs::path rel = fs::exists(beside) ? fs::relative(fs::weakly_canonical(beside), fs::weakly_canonical(src))
                                            : inc.lexically_normal();
    const std::string unit = unitOf(rel);
    if (unit != own) used.insert(unit);
  }
  return used;
}

Scan FindFilesThatUseEachOther(const fs::path& root) {
  Scan s;
  const fs::path src = root / "src";
  std::map<std::string, std::set<std::string>> uses;  // unit of each .cpp file -> units it uses
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    uses[unitOf(fs::relative(e.path(), src))] = unitsUsedBy(e.path(), src);
    ++s.sources;
  }
  for (const auto& [unit, used] : uses) {
    for (const auto& other : used) {
      if (other <= unit) continue;  // each pair once
      auto back = uses.find(other);
      if (back == uses.end() || back->second.count(unit) == 0) continue;
      s.pairs.push_back("src/" + unit + ".cpp and src/" + other + ".cpp use each other");
    }
  }
  return s;
}

std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

TEST(UseCircle, NoTwoSourceFilesUseEachOther) {
  const Scan s = FindFilesThatUseEachOther(ZARN_SOURCE_DIR);
  EXPECT_TRUE(s.pairs.empty()) << lines(s.pairs);
  EXPECT_GT(s.sources, 100u);  // the tree was read
}

TEST(UseCircle, NamesEachPairOnce) {
  TempTree t;
  // A pair, one of them through a name beside it.
  t.Write("src/util/a.hpp", "#pragma once\n");
  t.Write("src/util/a.cpp", "#include \"util/a.hpp\"\n#include \"util/b.hpp\"\n");
  t.Write("src/util/b.hpp", "#pragma once\n");
  t.Write("src/util/b.cpp", "#include \"util/b.hpp\"\n  #  include \"a.hpp\"\n");
  // Across folders, a name beside the file that climbs into another one.
  t.Write("src/net/c.hpp", "#pragma once\n");
  t.Write("src/net/c.cpp", "#include \"../config/deep/d.hpp\"\n");
  t.Write("src/config/deep/d.hpp", "#pragma once\n");
  t.Write("src/config/deep/d.cpp", "#include \"net/c.hpp\"\n");
  // One way only, headers without a source, own header, a line that is no include: none of them.
  t.Write("src/net/e.hpp", "#pragma once\n#include \"net/f.hpp\"\n");
  t.Write("src/net/e.cpp", "#include \"net/e.hpp\"\n#include \"util/a.hpp\"\n#include \"version.hpp\"\n");
  t.Write("src/net/f.hpp", "#pragma once\n#include \"net/e.hpp\"\n");
  t.Write("src/net/g.cpp", "// #include \"net/h.hpp\"\n#include \"net/g.hpp\"\n");
  t.Write("src/net/g.hpp", "#pragma once\n");
  t.Write("src/net/h.cpp", "#include \"net/g.hpp\"\n");

  const Scan s = FindFilesThatUseEachOther(t.Root());
  const std::vector<std::string> want = {
      "src/config/deep/d.cpp and src/net/c.cpp use each other",
      "src/util/a.cpp and src/util/b.cpp use each other",
  };
  EXPECT_EQ(s.pairs, want) << lines(s.pairs);
  EXPECT_EQ(s.sources, 7u);
}

}  // namespace
}  // namespace zarn

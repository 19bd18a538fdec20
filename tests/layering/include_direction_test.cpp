// Every #include "..." below src/ stays inside what its library links: its own folder and the
// libraries that its zarn_library(... DEPS ...) reaches, directly or through theirs (the links are
// PUBLIC). The DEPS themselves point down the library order only. So the include lines, the link
// and the documented layering tell the same story.
#include <gtest/gtest.h>

#include <algorithm>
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

// The documented order; folders of one rank may use each other only where their DEPS say so.
const std::map<std::string, int> kRank = {
    {"util", 0},      {"logging", 1}, {"schemas", 2}, {"net", 2},    {"config", 2},   {"dispatch", 3},
    {"packaging", 4}, {"session", 4}, {"docker", 5},  {"device", 6}, {"platform", 7}, {"cli", 8},
};

struct Report {
  std::vector<std::string> problems;  // "src/<file>:<line>: ..." and "src/<folder>/CMakeLists.txt: ..."
  size_t libraries = 0;
  size_t includes = 0;  // include lines of our folders that were checked
};

std::string withoutComments(const std::string& cmake) {
  std::string out;
  bool comment = false;
  for (char ch : cmake) {
    if (ch == '#') comment = true;
    if (ch == '\n') comment = false;
    if (!comment) out += ch;
  }
  return out;
}

// The name and the DEPS of the folder's zarn_library call; an empty name when there is none.
std::pair<std::string, std::vector<std::string>> readLibrary(const fs::path& cmakeLists) {
  const std::string text = withoutComments(ReadText(cmakeLists));
  const size_t open = text.find("zarn_library(");
  if (open == std::string::npos) return {};
  const size_t start = open + std::string("zarn_library(").size();
  const size_t close = text.find(')', start);
  std::istringstream args(text.substr(start, close == std::string::npos ? std::string::npos : close - start));
  std::string name, word;
  args >> name;
  std::vector<std::string> deps;
  bool inDeps = false;
  while (args >> word) {
    if (word == "DEPS") {
      inDeps = true;
    } else if (inDeps) {
      deps.push_back(word);
    }
  }
  return {name, deps};
}

bool isSource(const fs::path& p) {
  static const std::set<std::string> exts = {".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".inc"};
  return exts.count(p.extension().string()) != 0;
}

void closure(const std::string& folder, const std::map<std::string, std::set<std::string>>& deps,
             std::set<std::string>& seen) {
  auto it = deps.find(folder);
  if (it == deps.end()) return;
  for (const auto& d : it->second) {
    if (seen.insert(d).second) closure(d, deps, seen);
  }
}

std::string joined(const std::set<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Checks the tree below root/src. main.cpp and static_link/ of cli are the executable's, which
// links zarn_cli: they may include what cli may, so their folder decides for them as well.
Report CheckIncludes(const fs::path& root) {
  Report r;
  const fs::path src = root / "src";
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(src)) {
    if (e.is_directory()) folders.push_back(e.path().filename().string());
  }

  std::map<std::string, std::string> folderOfLibrary;
  std::map<std::string, std::vector<std::string>> declared;
  for (const auto& f : folders) {
    const std::string where = "src/" + f + "/CMakeLists.txt";
    auto [name, deps] = readLibrary(src / f / "CMakeLists.txt");
    if (name.empty()) {
      r.problems.push_back(where + ": declares no zarn_library");
      continue;
    }
    if (kRank.count(f) == 0) r.problems.push_back(where + ": " + f + " has no place in the library order");
    folderOfLibrary[name] = f;
    declared[f] = deps;
  }
  r.libraries = declared.size();

  std::map<std::string, std::set<std::string>> deps;  // by folder, our libraries only
  for (const auto& [f, names] : declared) {
    for (const auto& n : names) {
      auto lib = folderOfLibrary.find(n);
      if (lib == folderOfLibrary.end()) continue;  // a library from outside
      const std::string& d = lib->second;
      deps[f].insert(d);
      if (kRank.count(f) != 0 && kRank.count(d) != 0 && kRank.at(d) > kRank.at(f)) {
        r.problems.push_back("src/" + f + "/CMakeLists.txt: links " + n + ", which comes after " + f +
                             " in the library order");
      }
    }
  }
  std::map<std::string, std::set<std::string>> allowed;
  for (const auto& [f, names] : declared) {
    closure(f, deps, allowed[f]);
    if (allowed[f].count(f) != 0) r.problems.push_back("src/" + f + "/CMakeLists.txt: " + f + " links itself");
    allowed[f].insert(f);
  }

  const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || !isSource(e.path())) continue;
    const fs::path rel = fs::relative(e.path(), src);
    const std::string owner = rel.begin()->string();
    std::istringstream lines(ReadText(e.path()));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, includeLine)) continue;
      const std::string inc = m[1];
      // As the compiler looks: beside the including file first, then from src/.
      std::string target;
      const fs::path beside = e.path().parent_path() / inc;
      if (fs::exists(beside)) {
        target = fs::relative(fs::weakly_canonical(beside), fs::weakly_canonical(src)).begin()->string();
      } else {
        target = fs::path(inc).begin()->string();
        if (declared.count(target) == 0) continue;  // not ours: a generated header such as version.hpp
      }
      ++r.includes;
      auto ok = allowed.find(owner);
      if (ok != allowed.end() && ok->second.count(target) != 0) continue;
      r.problems.push_back("src/" + rel.string() + ":" + std::to_string(n) + ": #include \"" + inc + "\": " + owner +
                           " may include only " + (ok == allowed.end() ? "nothing" : joined(ok->second)));
    }
  }
  return r;
}

std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

TEST(IncludeDirection, SourceTreeIncludesOnlyWhatItsLibraryLinks) {
  const Report r = CheckIncludes(ZARN_SOURCE_DIR);
  EXPECT_TRUE(r.problems.empty()) << lines(r.problems);
  // Not a vacuous pass: every library was read and includes were found.
  EXPECT_EQ(r.libraries, kRank.size());
  EXPECT_GT(r.includes, 100u);
}

TEST(IncludeDirection, NamesFileLineAndIncludeOfEachWrongDirection) {
  TempTree t;
  t.Write("src/util/CMakeLists.txt", "zarn_library(zarn_util DEPS zarn_dep_ZLIB Threads::Threads)\n");
  t.Write("src/logging/CMakeLists.txt",
          "# zarn_library(zarn_old DEPS zarn_cli)\nzarn_library(zarn_logging DEPS zarn_util)\n");
  t.Write("src/net/CMakeLists.txt", "zarn_library(zarn_net DEPS zarn_logging)\n");
  // A call over two lines, with a sibling of the same rank declared.
  t.Write("src/config/CMakeLists.txt", "zarn_library(zarn_config DEPS zarn_logging\n  zarn_net zarn_dep_YAML_CPP)\n");
  t.Write("src/cli/CMakeLists.txt", "zarn_library(zarn_cli DEPS zarn_config)\nadd_executable(zarnctl main.cpp)\n");
  t.Write("src/util/a.hpp", "#pragma once\n#include <string>\n#include \"logging/log.hpp\"\n");
  t.Write("src/logging/log.hpp", "#pragma once\n#include \"util/a.hpp\"\n");
  // Through logging's link to util.
  t.Write("src/net/c.hpp", "#pragma once\n  #  include \"util/a.hpp\"\n#include \"version.hpp\"\n");
  t.Write("src/net/d.cpp", "#include \"net/c.hpp\"\n#include \"config/e.hpp\"\n");
  t.Write("src/config/e.hpp", "#pragma once\n#include \"net/c.hpp\"\n");
  t.Write("src/cli/main.cpp", "#include \"net/c.hpp\"\n");
  t.Write("src/cli/framework/tab.hpp", "#pragma once\n");
  t.Write("src/cli/framework/tab.cpp", "#include \"tab.hpp\"\n");
  // Beside the file, a name that climbs into another folder still counts as that folder.
  t.Write("src/net/up.cpp", "#include \"../cli/framework/tab.hpp\"\n");
  // A file in a subfolder, however deep, belongs to the top folder.
  t.Write("src/net/sub/inner/deep.cpp", "#include \"net/c.hpp\"\n#include \"config/e.hpp\"\n");

  const Report r = CheckIncludes(t.Root());
  const std::vector<std::string> want = {
      "src/util/a.hpp:3: #include \"logging/log.hpp\": util may include only util",
      "src/net/d.cpp:2: #include \"config/e.hpp\": net may include only logging, net, util",
      "src/net/up.cpp:1: #include \"../cli/framework/tab.hpp\": net may include only logging, net, util",
      "src/net/sub/inner/deep.cpp:2: #include \"config/e.hpp\": net may include only logging, net, util",
  };
  std::vector<std::string> got = r.problems;
  std::sort(got.begin(), got.end());
  std::vector<std::string> sortedWant = want;
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(got, sortedWant) << lines(r.problems);
  EXPECT_EQ(r.libraries, 5u);
}

TEST(IncludeDirection, DepsAgainstTheLibraryOrderAreNamed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> cmake;  // folder -> CMakeLists.txt
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"upward link and the cycle it makes",
       {{"util", "zarn_library(zarn_util DEPS zarn_logging)\n"},
        {"logging", "zarn_library(zarn_logging DEPS zarn_util)\n"}},
       {"src/logging/CMakeLists.txt: logging links itself",
        "src/util/CMakeLists.txt: links zarn_logging, which comes after util in the library order",
        "src/util/CMakeLists.txt: util links itself"}},
      {"folder outside the order and folder without a library",
       {{"util", "zarn_library(zarn_util)\n"},
        {"extra", "zarn_library(zarn_extra DEPS zarn_util)\n"},
        {"net", "add_library(zarn_net STATIC x.cpp)\n"}},
       {"src/extra/CMakeLists.txt: extra has no place in the library order",
        "src/net/CMakeLists.txt: declares no zarn_library"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    for (const auto& [folder, text] : c.cmake) t.Write("src/" + folder + "/CMakeLists.txt", text);
    std::vector<std::string> got = CheckIncludes(t.Root()).problems;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zarn

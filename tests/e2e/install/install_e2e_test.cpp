// What `cmake --install` gives a user: the executable without its debug information, which a
// debugger finds through the executable's debug link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/process.hpp"
#include "version.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// The value of a CMake cache entry of the build directory, empty when it has none.
std::string cacheEntry(const std::string& name) {
  std::ifstream in(std::string(ZARN_BINARY_DIR) + "/CMakeCache.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0 && line.find('=') != std::string::npos) return line.substr(line.find('=') + 1);
  }
  return "";
}

util::ProcessResult run(const std::vector<std::string>& argv, util::ProcessOptions o = {}) {
  auto r = util::RunProcess(argv, o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : util::ProcessResult{};
}

TEST(Install, TheExecutableComesWithoutItsDebugInformationWhichItsLinkFinds) {
  if (cacheEntry("ZARN_SANITIZE") == "ON") {
    GTEST_SKIP() << "the sanitized build keeps its debug information in the executable, for its reports";
  }
  testing::TestDir d;
  const std::string prefix = d / "prefix";
  util::ProcessResult installed = run({cacheEntry("CMAKE_COMMAND"), "--install", ZARN_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const std::string exe = prefix + "/bin/zarnctl";
  ASSERT_TRUE(fs::exists(exe)) << installed.out;

  d.write("home/.zarnctlcfg.yaml", e2e::CONFIGURED_USER);
  util::ProcessOptions home;
  home.env = {{"HOME", d / "home"}, {"TMPDIR", d.path()}};
  util::ProcessResult version = run({exe, "-v"}, home);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, std::string("zarnctl version ") + ZARNCTL_VERSION + "\n");

  // The executable in the build directory and the installed one alike.
  for (const std::string& program : {std::string(ZARN_EXE), exe}) {
    SCOPED_TRACE(program);
    util::ProcessResult sections = run({"readelf", "-SW", program});
    ASSERT_EQ(sections.exitCode, 0) << sections.err;
    EXPECT_EQ(sections.out.find(" .debug_"), std::string::npos) << sections.out;
    // readelf follows the link only to a file whose checksum matches, as debuggers do.
    util::ProcessResult link = run({"readelf", "--debug-dump=links", "--debug-dump=follow-links", program});
    ASSERT_EQ(link.exitCode, 0) << link.err;
    const std::string debugFile = fs::weakly_canonical(program).parent_path().string() +
                                  (program == exe ? "/.debug/zarnctl.debug" : "/zarnctl.debug");
    EXPECT_NE(link.out.find("Found separate debug info file: " + debugFile + "\n"), std::string::npos) << link.out;
    util::ProcessResult debugSections = run({"readelf", "-SW", debugFile});
    EXPECT_NE(debugSections.out.find(" .debug_line "), std::string::npos) << debugSections.out;
    EXPECT_NE(debugSections.out.find(" .debug_info "), std::string::npos) << debugSections.out;
  }
}

}  // namespace
}  // namespace zarn

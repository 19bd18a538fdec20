// The help of every group and command of the tree, as the screen shows it, against one golden
// file per command path (tests/golden/help/<path with dots>.txt, the application's help in
// zarnctl.txt). ZARN_UPDATE_GOLDEN=1 rewrites the folder from the tree, stale files included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/tree/tree.hpp"
#include "config/config_manager.hpp"
#include "support/golden.hpp"
#include "tree_fixture.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

struct HelpCase {
  std::vector<std::string> path;  // command names below the application
  bool hidesHelp = false;
};

void collect(const Command& c, std::vector<std::string> path, std::vector<HelpCase>& out) {
  path.push_back(c.name);
  out.push_back({path, c.hideHelp});
  for (const auto& sub : c.Subcommands()) collect(sub, path, out);
}

std::string goldenName(const std::vector<std::string>& path) {
  std::string name;
  for (const auto& p : path) name += (name.empty() ? "" : ".") + p;
  return (name.empty() ? "zarnctl" : name) + ".txt";
}

bool updating() {
  const char* update = std::getenv("ZARN_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

TEST(HelpWalk, EveryCommandsHelpMatchesItsGoldenFile) {
  testing::TempHome home;
  config::ConfigManager cfg;
  ASSERT_FALSE(cfg.Init());
  std::string dispatched;
  tree::Bindings b;
  b.cfg = &cfg;
  b.dispatch = [&dispatched](Context& ctx) {
    dispatched = ctx.commandName;
    return 0;
  };
  // The screen, not a stream of the test's own: the profiles hook prints its line to stdout.
  App app = tree::MakeApp(b);
  app.writer = &std::cout;

  std::vector<HelpCase> cases = {{{}, false}};
  for (const auto& c : app.commands) collect(c, {}, cases);

  const fs::path dir = fs::path(ZARN_SOURCE_DIR) / "tests/golden/help";
  if (updating()) fs::create_directories(dir);
  std::set<std::string> names;
  for (const auto& c : cases) {
    const std::string name = goldenName(c.path);
    SCOPED_TRACE(name);
    ASSERT_TRUE(names.insert(name).second) << "two command paths share the golden file";
    std::vector<std::string> argv = {"zarnctl"};
    argv.insert(argv.end(), c.path.begin(), c.path.end());
    argv.push_back("-h");
    ::testing::internal::CaptureStdout();
    const int status = app.Run(argv);
    const std::string screen = ::testing::internal::GetCapturedStdout();
    // A group that hides help takes no help flag: a usage error that shows its list.
    EXPECT_EQ(status, c.hidesHelp ? 2 : 0);
    EXPECT_EQ(dispatched, "");
    support::ExpectGolden(screen, "help/" + name);
  }

  // A command that left the tree leaves no golden file behind.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (names.count(file) != 0) continue;
    if (updating()) {
      fs::remove(entry.path());
    } else {
      ADD_FAILURE() << "golden file of no command: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace zarn::cli

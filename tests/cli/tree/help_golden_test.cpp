// Help output of the real tree against golden files, byte for byte. ZARN_UPDATE_GOLDEN=1
// rewrites the files (only on purpose).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tree/tree.hpp"
#include "config/config_manager.hpp"
#include "tree_fixture.hpp"

namespace zarn::cli {
namespace {

// Runs the real tree in-process with its output collected in out. The dispatch function only notes
// the command name, so a test can tell printing help from running a command.
class TreeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cfg.Init());
    tree::Bindings b;
    b.cfg = &cfg;
    b.dispatch = [this](Context& ctx) {
      dispatched = ctx.commandName;
      return 0;
    };
    app = tree::MakeApp(b);
    app.writer = &out;
  }

  int run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "zarnctl");
    // One app serves all cases of a test, so the text and the noted name of the previous run are
    // dropped first. The stream object stays the same, which keeps app.writer valid.
    out.str("");
    dispatched.clear();
    return app.Run(argv);
  }

  testing::TempHome home;
  config::ConfigManager cfg;
  App app;
  std::ostringstream out;
  std::string dispatched;
};

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, so a missing golden file shows up as a mismatch with the full output.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TreeOutput, HelpMatchesGoldenFiles) {
  struct Case {
    const char* golden;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"app_help", {}},
      // The group list shows the hidden `vm parse`; the group's `help` leaves it out.
      {"vm_list", {"vm"}},
      {"vm_help", {"vm", "help"}},
      // Hides help: no `help` row in its list.
      {"platform_certificate_list", {"platform", "certificate"}},
      {"docker_package_help", {"docker", "package", "--help"}},
      {"vm_package_help", {"vm", "package", "-h"}},
      {"trustanchor_list", {"platform", "signedpackages", "trustanchor"}},
      {"application_activate_help", {"application", "help", "activate"}},
  };
  // The null check must come first, since a std::string can't be built from a null pointer. Only
  // the exact value 1 switches to writing; 0 or true still compares.
  const bool update =
      std::getenv("ZARN_UPDATE_GOLDEN") != nullptr && std::string(std::getenv("ZARN_UPDATE_GOLDEN")) == "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(run(c.args), 0);
    // An empty name means that no command was dispatched while its help was shown.
    EXPECT_EQ(dispatched, "");
    // Built from the source folder, so the result doesn't depend on the working directory and an
    // update changes the files in the source tree.
    const std::string path = std::string(ZARN_SOURCE_DIR) + "/tests/golden/cli/" + c.golden + ".txt";
    if (update) {
      // The temporary stream replaces the old content and is closed at the end of the statement.
      // The status and dispatch checks above still count in this mode.
      std::ofstream(path, std::ios::binary) << out.str();
      continue;
    }
    EXPECT_EQ(out.str(), readFile(path));
  }
}

TEST_F(TreeOutput, CompletionListsNamesThenAliases) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each name is followed by its alias on a line of its own, in tree order. The vm group has an
  // alias equal to its name, hence vm twice; platform certificate hides help, so its list ends
  // without help and h.
  const std::vector<Case> cases = {
      {{"--generate-bash-completion"},
       "debug\ndbg\nerrorcodes\nerr\nshowguide\nguide\napplication\napp\nservice\nsvc\npackage\npkg\n"
       "platform\nplt\ncartridge\ncr\nvundportal\nvundp\nprofiles\npr\nvm\nvm\ndocker\ndkr\nlayer\nlr\n"
       "help\nh\n"},
      {{"cartridge", "--generate-bash-completion"},
       "list\nli\ninstall\nin\nuninstall\nunin\nupgrade\nupgr\ninfo\ninf\nhelp\nh\n"},
      // Commands without an alias give their name alone; hidden commands are still offered.
      {{"service", "infrastructure", "--generate-bash-completion"},
       "nbi\nmetrics\nmet\nprovisioning\nprov\nmessaging\nmsg\nlogservice\nhelp\nh\n"},
      {{"vm", "--generate-bash-completion"}, "package\npkg\nparse\nprs\nhelp\nh\n"},
      {{"platform", "certificate", "--generate-bash-completion"}, "get\ng\nset\ns\ndelete\nd\n"},
      // A command completes nothing and does not run.
      {{"cartridge", "list", "--generate-bash-completion"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(dispatched, "");
  }
}

}  // namespace
}  // namespace zarn::cli

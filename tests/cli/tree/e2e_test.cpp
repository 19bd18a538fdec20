// The built zarnctl run as a user would, with a private HOME and TMPDIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "tree_fixture.hpp"
#include "util/process.hpp"

namespace zarn::cli {
namespace {

// Unlike the fixture's complete configuration, this one has no portal or docker section.
const char* kMinimalConfig =
    "global:\n"
    "  version: \"1.0\"\n"
    "  active: default\n"
    "profiles: {default: {host_ip: 127.0.0.1, host_port: 8443}}\n";

// Starts the built program and waits for its result. A non-zero exit code is part of that result,
// not an error of RunProcess, so callers can expect 2. If the process can't be run, the failure is
// recorded here and the caller goes on with an empty result.
util::ProcessResult runZarnctl(const testing::TempHome& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZARN_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions opts;
  // TMPDIR names the tmp folder that TempHome's constructor has already made.
  opts.env = {{"HOME", home.Dir().string()}, {"TMPDIR", (home.Dir() / "tmp").string()}};
  auto r = util::RunProcess(argv, opts);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : util::ProcessResult{};
}

TEST(Zarnctl, PrintsItsVersion) {
  testing::TempHome home(kMinimalConfig);
  for (const char* flag : {"-v", "--version"}) {
    SCOPED_TRACE(flag);
    auto r = runZarnctl(home, {flag});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "zarnctl version 1.10.1.0\n");
  }
}

TEST(Zarnctl, OutputAndStatusOfTheEntryPoint) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outPrefix;
  };
  // Only the start of the output is compared, so a case pins the first lines and their order but
  // not the whole help. Listings exit with 0 and usage errors with 2.
  const std::vector<Case> cases = {
      {{}, 0, "NAME:\n   zarnctl - Command line tool to assist in app development for Quarnet Zarn platforms\n"},
      // The profiles hook names the active profile before the group's list.
      {{"pr"}, 0, "Active Profile :  default\nNAME:\n   zarnctl profiles - Profile related commands\n"},
      // Without an id there is nothing to dispatch: the help alone, as a usage error.
      {{"application", "start"}, 2, "NAME:\n   start - Start an installed application\n"},
      {{"application", "bogus"}, 2, "No help topic for 'bogus'\n"},
      {{"pr", "a"}, 2, "Active Profile :  default\nNAME:\n   activate - Activate specified profile\n"},
      // The group hides help, so "help" names nothing there.
      {{"platform", "certificate", "help"}, 2, "No help topic for 'help'\n"},
      {{"docker", "package", "--headroom", "10.5", "img", "."}, 2, "Incorrect Usage.\n\nNAME:\n   package - "},
      // The gateway set-up is skipped for a listing.
      {{"service", "infrastructure"}, 0, "NAME:\n   zarnctl service infrastructure - "},
  };
  // All cases share this home, so none may change the active profile: the two pr cases expect it
  // to be still default.
  testing::TempHome home;
  for (const auto& c : cases) {
    // The empty argument list is handled apart because neither c.args[0] nor back() may be used on
    // an empty vector.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
    auto r = runZarnctl(home, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // An output shorter than the prefix is compared as it is: substr from 0 cuts at the end and
    // doesn't throw.
    EXPECT_EQ(r.out.substr(0, c.outPrefix.size()), c.outPrefix) << r.out;
  }
}

TEST(Zarnctl, DebugSwitchIsSaved) {
  testing::TempHome home;
  auto r = runZarnctl(home, {"debug", "on"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Setting zarnctl debug to  true"), std::string::npos) << r.out;
  // The child process changed only the file, so the setting is read back from disk.
  auto cfg = config::DecodeConfig(home.ReadConfig());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_TRUE(cfg->global.debug);
}

TEST(Zarnctl, DockerHookKeepsTheUsersDaemonAddress) {
  // The section has an address but no api_version. The checks below expect the hook to fill in
  // 1.22 and to leave the address alone.
  testing::TempHome home(
      "global:\n"
      "  version: \"1.0\"\n"
      "  active: default\n"
      "  dockerconfig:\n"
      "    server_uri: tcp://10.0.0.5:2375\n"
      "profiles: {default: {host_ip: 127.0.0.1, host_port: 8443}}\n");
  // A bare group name only prints a list, yet the hook runs before it and saves its result.
  auto r = runZarnctl(home, {"docker"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto cfg = config::DecodeConfig(home.ReadConfig());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->global.dockerconfig.server_uri, "tcp://10.0.0.5:2375");
  EXPECT_EQ(cfg->global.dockerconfig.api_version, "1.22");
}

TEST(Zarnctl, CompletionBelowHooksPrintsOnlyNames) {
  // No portal settings: the portal hook would otherwise prompt.
  testing::TempHome home(kMinimalConfig);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The whole output is compared here, so a single hook line such as "Active Profile" ahead of the
  // names would fail the case.
  const std::vector<Case> cases = {
      {{"profiles", "--generate-bash-completion"},
       "list\nl\nshow\ns\ncreate\nc\nactivate\na\ndelete\nd\nreset\nrs\nhelp\nh\n"},
      {{"vundportal", "service", "--generate-bash-completion"}, "install\nin\nlist\nli\ninfo\ninf\nhelp\nh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runZarnctl(home, c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
  }
  auto cfg = config::DecodeConfig(home.ReadConfig());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Still empty after both completions, so the portal hook stored no address.
  EXPECT_EQ(cfg->global.vundportalprofile.vundpip, "");
}

}  // namespace
}  // namespace zarn::cli

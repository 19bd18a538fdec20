// What a handler sees through the adapter when a real command line runs through the tree.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/context_adapter.hpp"
#include "cli/tree/tree.hpp"
#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "tree_fixture.hpp"

namespace zarn::cli {
namespace {

// A copy of what the handler read, taken while the context is still alive, so that a test can
// compare it after Run has returned.
struct Seen {
  std::string key;
  std::vector<std::string> args;
  bool debug = false;
  std::string rsaKey, k;
  bool nonInteractive = false;
  std::string profile;
};

// Each test drives the real tree with a dispatch function that reads the context through
// ContextAdapter into seen, instead of looking up a handler.
class AdapterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init returns an error that converts to true on failure, so ASSERT_FALSE means success.
    ASSERT_FALSE(cfg.Init());
    tree::Bindings b;
    b.cfg = &cfg;
    b.dispatch = [this](Context& ctx) {
      ContextAdapter a(ctx);
      // Only the flags that the command declares: any other read fails the test.
      const bool package = a.Name() == "package";
      // The values are positional and must keep the field order of Seen: the strings rsaKey and k
      // stand side by side, so a swap would still compile.
      seen = Seen{a.Name(),
                  a.Args(),
                  package ? false : a.Bool("debug"),
                  package ? a.String("rsa-key") : "",
                  package ? a.String("k") : "",
                  a.GlobalBool("non-interactive-mode"),
                  a.GlobalString("profile")};
      return 0;
    };
    app = tree::MakeApp(b);
    app.writer = &out;
  }
  int run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "zarnctl");
    // Starting from defaults means that a run which never reaches the handler leaves an empty key,
    // not the values of the run before.
    seen = Seen{};
    return app.Run(argv);
  }

  // Declared first, so HOME points to the private folder before cfg is built and is put back only
  // after cfg is gone.
  testing::TempHome home;
  config::ConfigManager cfg;
  App app;
  std::ostringstream out;
  Seen seen;
};

TEST_F(AdapterRun, DebugSwitchTakesOnAndOffOnServiceCommands) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
  };
  // On service commands the word after --debug is the switch's value: on, true and 1 give true,
  // while off and yes give false without a usage error.
  const std::vector<Case> cases = {
      {{"service", "activate", "--debug", "on", "svc1"}, true},
      {{"service", "activate", "--debug", "off", "svc1"}, false},
      {{"service", "activate", "--debug=true", "svc1"}, true},
      {{"service", "activate", "--debug", "yes", "svc1"}, false},
      {{"service", "activate", "svc1"}, false},
      {{"service", "run", "--debug", "on", "svc1", "pkg.tar"}, true},
      {{"svc", "r", "--debug", "1", "svc1", "pkg.tar"}, true},
      // The application commands declare a plain switch.
      {{"application", "activate", "--debug", "app1"}, true},
      {{"application", "activate", "app1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    ASSERT_EQ(run(c.args), 0) << out.str();
    EXPECT_EQ(seen.debug, c.debug);
  }
}

TEST_F(AdapterRun, FlagNamesArgsAndGlobalsReachTheHandler) {
  ASSERT_EQ(run({"--non-interactive-mode", "--profile", "lab", "package", "proj", "-k", "key.pem"}), 0);
  EXPECT_EQ(seen.key, "package");
  // The -k flag after proj is still parsed and takes key.pem with it, so only proj is left as an
  // argument.
  EXPECT_EQ(seen.args, std::vector<std::string>{"proj"});
  EXPECT_EQ(seen.rsaKey, "key.pem");
  EXPECT_EQ(seen.k, "key.pem");
  EXPECT_TRUE(seen.nonInteractive);
  EXPECT_EQ(seen.profile, "lab");
}

TEST(DispatchCommand, ExitStatusFollowsTheDispatcher) {
  testing::TempHome home;
  config::ConfigManager cfg;
  ASSERT_FALSE(cfg.Init());
  std::vector<std::string> handled;
  // The empty Error stands for success, which DispatchCommand turns into status 0.
  dispatch::RegisterHandler("clitree-test-ok", [&](dispatch::CommandContext& ctx, config::ConfigManager&) {
    handled = ctx.Args();
    return util::Error();
  });
  dispatch::RegisterHandler("clitree-test-fail", [](dispatch::CommandContext&, config::ConfigManager&) {
    return util::Error::New("device refused");
  });
  struct Case {
    std::string key;
    int status;
  };
  // A key without a handler ends in 1, the same status as a handler that returns an error.
  for (const Case& c :
       std::vector<Case>{{"clitree-test-ok", 0}, {"clitree-test-fail", 1}, {"clitree-no-such-key", 1}}) {
    SCOPED_TRACE(c.key);
    Context ctx;
    ctx.commandName = c.key;
    ctx.args = {"id1"};
    EXPECT_EQ(DispatchCommand(ctx, cfg), c.status);
  }
  // Only the first handler writes to handled, so this shows that the context's arguments reached
  // it.
  EXPECT_EQ(handled, std::vector<std::string>{"id1"});
}

}  // namespace
}  // namespace zarn::cli

/*
 * Checks that startup steps run once each in a fixed order regardless of registration order, and
 * that the foundation steps set the global logger's level.
 */
#include "cli/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace zarn::cli {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  // Startup state is shared between tests, so it is reset on both sides of each one.
  void SetUp() override { ResetStartupForTest(); }
  void TearDown() override { ResetStartupForTest(); }
};

TEST_F(StartupTest, RunsRegisteredStepsInFixedOrderOnce) {
  std::vector<std::string> ran;
  // Registered out of order, some steps missing, one replaced.
  RegisterStartupStep(StartupStep::ZarnFiles, [&] { ran.push_back("zarnFiles"); });
  RegisterStartupStep(StartupStep::CommandMapFill, [&] { ran.push_back("fill"); });
  RegisterStartupStep(StartupStep::GlobalLogger, [&] { ran.push_back("logger"); });
  RegisterStartupStep(StartupStep::HelpTexts, [&] { ran.push_back("help-old"); });
  RegisterStartupStep(StartupStep::CommandMapCreate, [&] { ran.push_back("create"); });
  // Registering HelpTexts again replaces the earlier callback, so "help-old" must not appear in
  // the result.
  RegisterStartupStep(StartupStep::HelpTexts, [&] { ran.push_back("help"); });
  RegisterStartupStep(StartupStep::DependencyMaps, [&] { ran.push_back("deps"); });
  RunStartup();
  // The second call must add nothing: six entries are expected, not twelve.
  RunStartup();
  EXPECT_EQ(ran, (std::vector<std::string>{"deps", "create", "help", "fill", "logger", "zarnFiles"}));
}

TEST_F(StartupTest, FoundationStepsResetTheGlobalLogger) {
  // Starts from a level other than the expected 6, so the check fails if startup leaves the logger
  // untouched.
  logging::Log().SetLevel(1);
  RegisterFoundationSteps();
  RunStartup();
  EXPECT_EQ(logging::Log().GetLevel(), 6);
}

}  // namespace
}  // namespace zarn::cli

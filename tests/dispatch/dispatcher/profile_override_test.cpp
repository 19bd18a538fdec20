#include "dispatch/profile_override.hpp"

#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"

namespace zarn::dispatch {
namespace {

using fakes::DeviceEnv;

// The borrowed profile is the active one in memory while the file keeps the previous one; it comes
// back with the lines of its kind. The dispatcher's kind announces both ways, and announces the
// give-back for a name that borrowed nothing too; the gateway set-up's kind says nothing.
TEST(ProfileOverride, BorrowsForOneCommandAndGivesBack) {
  using Say = ProfileOverride::Say;
  enum class End { Announced, Quiet, Destructor };
  struct Case {
    const char* name;
    std::string profile;
    Say say;
    End end;
    std::string during;   // the active profile in memory while it lives
    std::string printed;  // on switching, then on giving back
  };
  const std::vector<Case> cases = {
      {"announced", "other", Say::Activation, End::Announced, "other",
       "Activating Profile  other\nActivating Profile  default\n"},
      {"announced, ended early", "other", Say::Activation, End::Quiet, "other", "Activating Profile  other\n"},
      {"announced, left by an exception", "other", Say::Activation, End::Destructor, "other",
       "Activating Profile  other\n"},
      {"the active one", "default", Say::Activation, End::Announced, "default",
       "Activating Profile  default\nActivating Profile  default\n"},
      {"unknown", "nope", Say::Activation, End::Announced, "default", "Activating Profile  default\n"},
      {"none", "", Say::Activation, End::Announced, "default", ""},
      {"quiet", "other", Say::Nothing, End::Announced, "other", ""},
      {"quiet, unknown", "nope", Say::Nothing, End::Destructor, "default", ""},
  };
  // The save's own debug line stays out of what is compared.
  logging::ResetLog();
  logging::Log().SetLevel(5);
  DeviceEnv env;
  auto file = env.DefaultConfig();
  file.profiles["other"] = env.DeviceProfile("other-token");
  env.WriteConfig(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = env.LoadConfig();
    ::testing::internal::CaptureStdout();
    {
      ProfileOverride borrowed(*cfg, c.profile, c.say);
      EXPECT_EQ(cfg->GetCurrentProfileName(), c.during);
      // A save meanwhile records the previous profile as the file's active one.
      cfg->Data().profiles[c.during].auth_token = "saved-" + std::string(c.name);
      (void)cfg->Save();  // read back below
      EXPECT_EQ(env.ReadConfig().global.active, "default");
      EXPECT_EQ(env.ReadConfig().profiles[c.during].auth_token, "saved-" + std::string(c.name));
      if (c.end != End::Destructor) {
        borrowed.GiveBack(c.end == End::Quiet);
        EXPECT_EQ(cfg->GetCurrentProfileName(), "default");
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(cfg->GetCurrentProfileName(), "default");
    // Given back: a later save records the active profile again.
    cfg->Data().global.active = "other";
    (void)cfg->Save();  // read back below
    EXPECT_EQ(env.ReadConfig().global.active, "other");
    env.WriteConfig(file);
  }
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::dispatch

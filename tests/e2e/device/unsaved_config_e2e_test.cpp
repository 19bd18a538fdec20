// A device command whose save of the configuration fails, run as build/zarnctl against the fake
// device: the failure is the command's end, printed once, with the status of an unexpected error.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the command needs to store (the probed prefix, a refreshed token) cannot be saved: a
// folder stands where the save takes its lock beside the file.
TEST(UnsavedConfiguration, ADeviceCommandEndsWithTheFailedSave) {
  struct Case {
    const char* name;
    bool withoutPrefix;
    std::function<void(fakes::FakeServer&)> routes;
  };
  const std::string tokenPath = DeviceEnv::ApiPath("tokenservice");
  const std::vector<Case> cases = {
      {"the probed prefix", true, [&](fakes::FakeServer& d) { d.On("GET", tokenPath, Reply::Status(401)); }},
      {"the refreshed token", false,
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("apps"), Reply::Status(401));
         d.On("POST", tokenPath, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
       }},
  };
  for (const auto& c : cases) {
    for (const bool nonInteractive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nonInteractive ? ", non-interactive" : ""));
      DeviceEnv env;
      testing::TestDir home;
      ASSERT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
      auto config = env.DefaultConfig();
      if (c.withoutPrefix) config.profiles["default"].api_prefix.clear();
      auto text = config::EncodeConfig(config);
      ASSERT_TRUE(text.ok());
      const std::string before = home.write(".zarnctlcfg.yaml", *text, 0600);
      const std::string lock = home / ".zarnctlcfg.yaml.lock";
      std::filesystem::create_directory(lock);
      c.routes(env.device());

      std::vector<std::string> args = {"application", "list"};
      if (nonInteractive) args.insert(args.begin(), "--non-interactive-mode");
      auto r = RunZarnctl(home, args, 120);
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      const std::string cause = "lock " + lock + ": Is a directory";
      const std::string line = "Error processing command :  " + cause;
      if (!nonInteractive) {
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(occurrences(r.out, "\"success\""), 1u) << "one report: " << r.out;
        auto report = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_FALSE(report["success"].get<bool>());
        bool named = false;
        for (const auto& e : report["errors"]) {
          for (const auto& m : e["error_messages"]) named = named || m["error"] == cause;
        }
        EXPECT_TRUE(named) << r.out;
        bool logged = false;
        for (const auto& m : report["debug_messages"]) {
          const std::string message = m.get<std::string>();
          logged = logged || (message.rfind("Error processing command :", 0) == 0 && message.ends_with(cause));
        }
        EXPECT_TRUE(logged) << r.out;
      }
      EXPECT_EQ(testing::ReadAll(before), *text) << "the file stays as it was";
    }
  }
}

// An invalid file that cannot be backed up (no TMPDIR to put it in): the command runs on what was
// loaded and ends with 1, its report failed and naming why.
TEST(UnsavedConfiguration, AFailedBackupFailsACommandThatRanThrough) {
  for (const bool nonInteractive : {false, true}) {
    SCOPED_TRACE(nonInteractive ? "non-interactive" : "interactive");
    DeviceEnv env;
    testing::TestDir home;
    auto config = env.DefaultConfig();
    config.global.version = "1.1";
    auto text = config::EncodeConfig(config);
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
    env.device().On("GET", DeviceEnv::ApiPath("apps"), Reply::Json(200, "[]"));

    std::vector<std::string> args = {"application", "list"};
    if (nonInteractive) args.insert(args.begin(), "--non-interactive-mode");
    auto r = RunZarnctl(home, args, 120);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(env.device().Count("GET", DeviceEnv::ApiPath("apps")), 1u) << "the command ran";
    const std::string cause = "Unable to back up the config file : ";
    if (!nonInteractive) {
      EXPECT_EQ(r.out.rfind("Your config data appears to be invalid!\n" + cause, 0), 0u) << r.out;
      continue;
    }
    auto report = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_FALSE(report["success"].get<bool>());
    EXPECT_NE(report["errors"].dump().find(cause), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace zarn::e2e

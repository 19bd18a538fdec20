// Commands that write files for the user, run as build/zarnctl with the answers piped to its
// standard input: the file lands in the folder the command runs in.
#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

class FilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "work"));
    auto text = config::EncodeConfig(env.DefaultConfig());
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
  }

  util::ProcessResult run(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {"timeout", "120", ZARN_EXE, "--non-interactive-mode"};
    argv.insert(argv.end(), args.begin(), args.end());
    util::ProcessOptions o;
    o.cwd = home / "work";
    o.env["HOME"] = home.path();
    o.env["TMPDIR"] = home / "tmp";
    o.input = input;
    auto r = util::RunProcess(argv, o);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : util::ProcessResult{};
  }

  DeviceEnv env;
  testing::TestDir home;
};

TEST_F(FilesE2E, FilesChosenByAPipedNumberLandInTheCurrentFolder) {
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"),
                  Reply::Json(200, R"([{"filename":"one.log","download_link":"/dl/1?f=1"},)"
                                   R"({"filename":"app.log","download_link":"/dl/2?f=2"}])"));
  env.device().On("GET", "/dl/2", Reply::Text(200, "log body"));
  auto r = run({"application", "logs", "download", "a1"}, "2\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(testing::ReadAll(home / "work/a1-YXBwLmxvZw=="), "log body");

  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/corefiles"), [](const fakes::RecordedRequest& req) {
    return req.Param("corefile").empty() ? Reply::Json(200, R"([["core.1",10],["crash/core.2",20]])")
                                         : Reply::Text(200, "core " + req.Param("corefile"));
  });
  r = run({"application", "cores", "download", "a1"}, "2\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(testing::ReadAll(home / "work/a1-core.2"), "core crash/core.2");

  // The end of the input chooses nothing: the refusal is the report's error.
  r = run({"application", "cores", "download", "a1"}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(": \n{"), std::string::npos) << "the report after the prompt's line: " << r.out;
  EXPECT_NE(r.out.find(R"("Invalid file chosen. index :  0\nRetry!")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zarn::e2e

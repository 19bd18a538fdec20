// Device commands run as build/zarnctl, from a fresh home, against the in-process fake device:
// exit status, output and report as the user gets them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

class DeviceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
    auto text = config::EncodeConfig(env.DefaultConfig());
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
  }

  // zarnctl with args, standard input `input`, HOME and TMPDIR in the fresh home.
  util::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"timeout", "120", ZARN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    util::ProcessOptions o;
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

TEST_F(DeviceE2E, ARefusalEndsWith1AndAFailedReport) {
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1"), Reply::Status(404));
  auto r = run({"application", "info", "a1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Error. App a1 not found!\n"), std::string::npos) << r.out;

  env.device().On("GET", DeviceEnv::ApiPath("apps"), Reply::Status(418));
  r = run({"--non-interactive-mode", "application", "list"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string line = "Error processing command. Server returned  418\n";
  ASSERT_EQ(r.out.rfind(line, 0), 0u) << r.out;
  auto report = nlohmann::json::parse(r.out.substr(line.size()), nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_FALSE(report["success"].get<bool>());
}

TEST_F(DeviceE2E, AnsweredQuestionsAndArchivesInOrder) {
  env.device().On("DELETE", DeviceEnv::ApiPath("layer_reg/"), Reply::Text(200, "ok"));
  auto r = run({"layer", "delete"}, "Y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Delete all the unused layers on the device[y/N]:Moving forward with execution of the command\n"
                       "Successfully removed all unused layers \n"),
            std::string::npos)
      << r.out;
  r = run({"layer", "delete"}, "yes\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(env.device().Count("DELETE", DeviceEnv::ApiPath("layer_reg/")), 1u);

  env.device().On("POST", DeviceEnv::ApiPath("cartridges"), Reply::Status(201));
  const std::string a = home.write("a.tar", "a");
  const std::string b = home.write("b.tar", "b");
  r = run({"--non-interactive-mode", "cartridge", "install", a, home / "missing.tar", b});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(env.device().Count("POST", DeviceEnv::ApiPath("cartridges")), 2u);
  size_t start = r.out.find("{\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  auto report = nlohmann::json::parse(r.out.substr(start), nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_FALSE(report["success"].get<bool>());
}

// A FIFO named as the file to send is refused before it is opened, which would wait for a writer.
TEST_F(DeviceE2E, AFifoToSendIsRefusedAtOnce) {
  const std::string fifo = home / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"application", "appdata", "upload", "a1", fifo, "t.txt"},
           {"service", "appdata", "upload", "s1", fifo, "t.txt"},
           {"application", "upgrade", "a1", fifo},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = run(args, "y\n");
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find(fifo + ": not a regular file"), std::string::npos) << r.out;
    EXPECT_TRUE(env.device().Requests().empty());
  }
}

}  // namespace
}  // namespace zarn::e2e

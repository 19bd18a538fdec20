// Local install, upgrade and uninstall of applications and services.
#include <gtest/gtest.h>

#include "device_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// The text ends in a blank without a line end, so the output after the answer continues on the
// same line and the expected texts simply append to it.
const char* const PROMPT = "Preserve data across upgrade(y/N)? [y] : ";

TEST(LocalInstall, StatusesAndHeaders) {
  DeviceEnv env;
  const std::string before = "Attempting to install app already available on the platform at /data/p.tar\n";
  // The test creates no file at /data/p.tar: the path is not read here but passed to the device in
  // a header.
  testing::StatusTable(env, {.args = {"application", "local_install", "a1", "/data/p.tar"},
                             .method = "POST",
                             .endpoint = "apps",
                             .successes = {200, 201},
                             .success = Reply{200, "installed", "text/plain", {{"Content-Location", "/apps/a1"}}},
                             .successOut = "Installation Successful. App is available at : /apps/a1 \ninstalled\n",
                             .before = before});
  auto reqs = RequestsTo(env, "POST", DeviceEnv::ApiPath("apps"));
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("X-Connector-Id"), "a1");
  EXPECT_EQ(reqs[0].Header("X-Connector-Location"), "/data/p.tar");
  EXPECT_EQ(reqs[0].Header("X-Token-Id"), env.ReadConfig().profiles["default"].auth_token);
  // A request without a body must not claim a content type, unlike the upgrade, which sends the
  // archive itself.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type")) << "no body, no type";
  EXPECT_EQ(reqs[0].body, "");

  // Under the old prefix applications live at "connectors".
  auto file = env.DefaultConfig();
  // The command takes its prefix from the config file, so the change has to be written before the
  // next run. With this prefix the same command posts to "connectors" where the table saw "apps".
  file.profiles["default"].api_prefix = "/api/v1/";
  env.WriteConfig(file);
  env.device().On("POST", "/api/v1/connectors", Reply::Text(201, "x"));
  Outcome o = RunCli(env, {"application", "local_install", "a1", "/data/p.tar"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(RequestsTo(env, "POST", "/api/v1/connectors").size(), 1u);
}

TEST(Upgrade, Statuses) {
  DeviceEnv env;
  const std::string archive = env.home() + "/new.tar.gz";
  fakes::WriteTestFile(archive, std::string("\x1F\x8B\x08\x00", 4) + "gz");
  // Each run answers the question with y, and the question is part of the expected output. The
  // success line has no blank before its line end here, while that of the local install has one.
  testing::StatusTable(env, {.args = {"service", "upgrade", "s1", archive},
                             .input = "y\n",
                             .question = PROMPT,
                             .method = "PUT",
                             .endpoint = "service-bundles/s1",
                             .successes = {200, 201},
                             .success = Reply{201, "upgraded", "text/plain", {{"Content-Location", "/sb/s1"}}},
                             .successOut = "Upgrade Successful. Service is available at : /sb/s1\nupgraded\n"});
}

TEST(Upgrade, OnlyAFirstWordYOrUpperYKeepsTheData) {
  DeviceEnv env;
  const std::string archive = env.home() + "/new.tar";
  // The control byte is at offset 600, beyond the first 512 bytes. Looking at the whole content
  // would find a byte that is not plain text, so the expected text type holds just for a look at
  // the start.
  const std::string content = std::string(600, 'x') + '\x01';
  fakes::WriteTestFile(archive, content);
  const std::string path = DeviceEnv::ApiPath("apps/a1");
  env.device().On("PUT", path, Reply::Text(200, "done"));
  struct Case {
    const char* name;
    const char* input;
    const char* preserve;
  };
  // The first word of the answer decides, after leading blanks: "  y please" gives 1, but "yes" is
  // another word and gives 0. An empty line and the end of input also give 0.
  const std::vector<Case> cases = {
      {"y", "y\n", "1"}, {"Y", "Y\n", "1"},         {"y and more", "  y please\n", "1"}, {"yes", "yes\n", "0"},
      {"n", "n\n", "0"}, {"empty line", "\n", "0"}, {"end of input", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "upgrade", "a1", archive}, c.input);
    EXPECT_EQ(o.status, 0);
    // The reply has no Content-Location, so nothing stands between the colon and the line end. The
    // upgrade runs whatever the answer was; the answer changes just the header checked below.
    EXPECT_EQ(o.out, std::string(PROMPT) + "Upgrade Successful. App is available at : \ndone\n");
    auto reqs = RequestsTo(env, "PUT", path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-PreserveData"), c.preserve);
    EXPECT_EQ(reqs[0].Header("X-Connector-Id"), "a1");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain; charset=utf-8") << "sniffed from the first 512 bytes";
    EXPECT_EQ(reqs[0].body, content);
  }
}

TEST(Upgrade, AMissingArchiveEndsBeforeThePrompt) {
  DeviceEnv env;
  const std::string missing = env.home() + "/missing.tar";
  // The y is offered but must not be asked for: the expected output starts with the refusal and
  // holds no question.
  Outcome o = RunCli(env, {"application", "upgrade", "a1", missing}, "y\n");
  EXPECT_EQ(o.status, 1);
  testing::ExpectRefusedWith(o, "Specified archive " + missing + " not found!\n");
  EXPECT_TRUE(env.device().Requests().empty());
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Specified archive not found! : " + missing));
}

TEST(Uninstall, Statuses) {
  DeviceEnv env;
  // The success text says "app" for a service as well; the not-found text uses the noun of the
  // command.
  testing::StatusTable(env, {.args = {"service", "uninstall", "s1"},
                             .method = "DELETE",
                             .endpoint = "service-bundles/s1",
                             .successes = {200},
                             .success = Reply::Text(200, "gone"),
                             .successOut = "Successfully uninstalled app  s1\n",
                             .notFound = "Error. Service s1 not found!\n"});
  // A percent sign without two hex digits behind it is no valid URL escape, so this id shows
  // whether the command encodes it. The path and both texts must name it as a%1.
  testing::StatusTable(env, {.args = {"application", "uninstall", "a%1"},
                             .method = "DELETE",
                             .endpoint = "apps/a%1",
                             .successes = {200},
                             .success = Reply::Text(200, "gone"),
                             .successOut = "Successfully uninstalled app  a%1\n",
                             .notFound = "Error. App a%1 not found!\n"});
}

}  // namespace
}  // namespace zarn::device

// The signed-package policy and the trust anchor.
#include <gtest/gtest.h>

#include "dispatch/keys.hpp"
#include "platform/handlers.hpp"
#include "platform_fixture.hpp"
#include "util/atomic_file.hpp"

namespace zarn::platform {
namespace {

using testing::DebugMessages;
using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::ReportHas;
using testing::RequestsTo;
using testing::RunCli;

// A key that no command line forms without its argument, through the dispatcher in
// non-interactive mode.
Outcome runKey(const DeviceEnv& env, const std::string& key, std::vector<std::string> args) {
  // The arguments are passed on as given, so an empty list reaches the handler as a missing
  // argument, with no command line parser to refuse it first.
  return device::testing::RunKey(env, key, std::move(args), "", Handlers());
}

// Every reply here has status 200, so the rows differ only in how the body is read. A refusal must
// also leave its error in the report, while the 255 row has no error text to look for.
TEST(SignedPackages, PolicyReplies) {
  DeviceEnv env;
  struct Case {
    std::string body;
    std::string out;
    int status;
    std::string error;
  };
  const std::string line = "Package signature validation is enabled on the platform: ";
  // An object without the key is no error: it prints "<nil>" and exits with 0. An array or a bare
  // false is valid JSON but not an object, which gives status 1. The bare word enabled is not JSON
  // at all and ends with 255 and no output.
  const std::vector<Case> cases = {
      {R"({"enabled":true})", line + "true\n", 0, ""},
      {R"({"enabled":false,"other":1})", line + "false\n", 0, ""},
      {R"({})", line + "<nil>\n", 0, ""},
      {"[]", "Error processing command: Unable to parse json response from server.\n", 1,
       "Error occurred : Invalid response format"},
      {"false", "Error processing command: Unable to parse json response from server.\n", 1,
       "Error occurred : Invalid response format"},
      {"enabled", "", 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", DeviceEnv::ApiPath("platform/pkgsign_config"), Reply::Json(200, c.body));
    Outcome o = RunCli(env, {"platform", "signedpackages", "get"});
    // A refusal line is the report's error.
    EXPECT_EQ(c.status == 1 ? device::testing::Shown(o) : o.out, c.out) << o.report.dump();
    EXPECT_EQ(o.status, c.status);
    if (!c.error.empty()) {
      EXPECT_TRUE(ReportHas(o.report, c.error)) << o.report.dump();
    }
  }
  // The table above covers only replies with status 200; the failing ones go through this shared
  // check.
  testing::ExpectErrorReplies(env, {"platform", "signedpackages", "get"}, "GET", "platform/pkgsign_config");
}

TEST(SignedPackages, EnableAndDisableSendThePolicyObject) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/pkgsign_config");
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    // The device records requests across passes. Without this, the disable pass would also find
    // the PUT of the enable pass and the count of one below would fail.
    env.device().ClearRequests();
    env.device().On("PUT", path, Reply::Json(200, "{}"));
    const std::vector<std::string> args = {"platform", "signedpackages", on ? "enable" : "disable"};
    Outcome o = RunCli(env, args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
    const std::string line =
        std::string("Successfully updated the signed package deployment capability on the device to ") +
        (on ? "true" : "false");
    // The success text goes to the report as a debug message, which is why the plain output above
    // has to be empty.
    EXPECT_EQ(DebugMessages(o.report), std::vector<std::string>{line});
    // Collected before the interactive run below, which issues the same command again.
    auto reqs = RequestsTo(env, "PUT", path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, on ? R"({"enabled":true})" : R"({"enabled":false})");
    // The text up to the colon has 11 characters, so true gives 11 + 4 + 1 = 16 and false gives 11
    // + 5 + 1 = 17. Nothing, not even a newline, may follow the closing brace.
    EXPECT_EQ(reqs[0].body.size(), on ? 16u : 17u);
    // The body is JSON, but the command is held to sending it as plain text.
    EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
    // The screen shows the report's line, with one blank before the state.
    Outcome shown = testing::RunInteractive(env, args);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(testing::WithoutDispatcherLines(shown.out), line + "\n");
    testing::ExpectErrorReplies(env, args, "PUT", "platform/pkgsign_config");
  }
}

TEST(TrustAnchor, InfoReplies) {
  DeviceEnv env;
  const std::string banner = "\n------------ Trust anchor info -----------\n";
  struct Case {
    std::string body;
    std::string out;
    int status;
  };
  // An empty object and null both print the banner alone. An array ends with 255 and without the
  // banner, unlike the policy query, which answers an array with a message and status 1.
  const std::vector<Case> cases = {
      {"{}", banner, 0}, {"null", banner, 0},  {R"({"issuer":"Test CA"})", banner + "issuer: Test CA\n", 0},
      {"[]", "", 255},   {"no json", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", DeviceEnv::ApiPath("platform/trust_anchor"), Reply::Json(200, c.body));
    Outcome o = RunCli(env, {"platform", "signedpackages", "trustanchor", "get"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
  }
  testing::ExpectErrorReplies(env, {"platform", "signedpackages", "trustanchor", "get"}, "GET",
                              "platform/trust_anchor");
}

TEST(TrustAnchor, SetSendsTheArchiveUnchanged) {
  DeviceEnv env;
  fakes::TempDir dir;
  const std::string path = DeviceEnv::ApiPath("platform/trust_anchor");
  // Set once for all rows: the loop clears the recorded requests, and each sent row still expects
  // this reply.
  env.device().On("POST", path, Reply::Text(200, "installed"));
  std::string tar(1024, '\0');
  tar.replace(0, 15, "trust_anchor.pem");
  // Offset 257 is where a tar header keeps its magic. An archive marked this way is still expected
  // to go out as application/octet-stream.
  tar.replace(257, 5, "ustar");
  // The archive goes unopened: its first bytes decide its type.
  const std::string gz = std::string("\x1f\x8b\x08\x00", 4) + "compressed";
  for (const char* name : {"ta.tar", "ta.tgz", "ta.tar.gz", "TA.TGZ", "ta.zip"}) {
    // The search is case-sensitive, so TA.TGZ is filled with tar bytes. That does no harm, since
    // the command refuses that file by its name.
    const std::string content = std::string(name).find("gz") != std::string::npos ? gz : tar;
    // The write returns an error value that is false on success.
    ASSERT_FALSE(util::WriteFileAtomic(dir.file(name), content));
  }
  struct Case {
    std::string arg;  // empty: none given
    std::string out;
    std::string error;        // empty: sent
    std::string contentType;  // of a sent archive
  };
  // Starts with the closing bracket so that the path can be put before it. With no argument the
  // line reads "Trust anchor package [] not found".
  const std::string missing = "] not found. Please check the path\n";
  const std::string misnamed =
      "Trust anchor package file needs to be a tar ball containing trust_anchor.pem and info.txt\n";
  // The endings .tar, .tgz and .tar.gz are accepted in lower case only, so TA.TGZ is refused
  // although the file exists. The missing file has a good ending, so it fails on its absence and
  // not on its name.
  const std::vector<Case> cases = {
      {dir.file("ta.tar"), "Response from the server:  installed\n", "", "application/octet-stream"},
      {dir.file("ta.tgz"), "Response from the server:  installed\n", "", "application/x-gzip"},
      {dir.file("ta.tar.gz"), "Response from the server:  installed\n", "", "application/x-gzip"},
      {dir.file("TA.TGZ"), misnamed, "Invalid trust anchor package file", ""},
      {dir.file("ta.zip"), misnamed, "Invalid trust anchor package file", ""},
      {dir.file("missing.tgz"), "Trust anchor package [" + dir.file("missing.tgz") + missing, "Trust anchor not found",
       ""},
      {"", "Trust anchor package [" + missing, "Trust anchor not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    env.device().ClearRequests();
    Outcome o = c.arg.empty() ? runKey(env, dispatch::keys::PLT_SIGN_PKG_TA_SET, {})
                              : RunCli(env, {"platform", "signedpackages", "trustanchor", "set", c.arg});
    EXPECT_EQ(device::testing::Shown(o), c.out) << o.report.dump();
    auto reqs = RequestsTo(env, "POST", path);
    // Refusals are decided locally, so the device must see no POST. The row ends here because the
    // checks after it index the first request, which does not exist.
    if (!c.error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(ReportHas(o.report, "Error occurred : " + c.error)) << o.report.dump();
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(reqs.size(), 1u);
    // Comparing whole strings also covers the zero bytes inside both archives.
    EXPECT_EQ(reqs[0].body, c.contentType == "application/x-gzip" ? gz : tar);
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.contentType);
  }
  // The archive has to be one that exists and is well named, or the command would stop before
  // reaching the device's error reply.
  testing::ExpectErrorReplies(env, {"platform", "signedpackages", "trustanchor", "set", dir.file("ta.tar")}, "POST",
                              "platform/trust_anchor");
}

TEST(TrustAnchor, DeleteReportsOnlyADebugLine) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/trust_anchor");
  env.device().On("DELETE", path, Reply::Json(200, "{}"));
  Outcome o = RunCli(env, {"platform", "signedpackages", "trustanchor", "delete"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(DebugMessages(o.report), std::vector<std::string>{"Successfully deleted the trust anchor on the platform"});
  auto reqs = RequestsTo(env, "DELETE", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  // A request without a body must not announce a type for one.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  testing::ExpectErrorReplies(env, {"platform", "signedpackages", "trustanchor", "delete"}, "DELETE",
                              "platform/trust_anchor");
}

}  // namespace
}  // namespace zarn::platform

// The layered install: the missing-layer list of the device's answer, the layer uploads in
// order, the one resend and the reply statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/layered_install.hpp"
#include "device_fixture.hpp"
#include "dispatch/errors.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Reply;
using testing::RequestsTo;

// The rows fix how a free text from the device becomes layer ids, including lists that are cut
// off, oddly quoted or hold empty entries.
TEST(MissingLayerList, Parse) {
  // The description is both the parser's input and the name of the row. "list" is the raw text
  // between the brackets, "ids" the cleaned entries made from it.
  struct Case {
    const char* description;
    std::string list;
    std::vector<std::string> ids;
    std::string error;  // empty: none
  };
  // The closing blank belongs to the message: an empty description leaves the error ending in that
  // blank.
  const std::string noList = "Unable to extract missing layer IDs from server response ";
  // The list starts after the first "[" and ends at the next bracket of either kind or at the end
  // of the text. Entries are split at commas, stripped of outer blanks, tabs and line ends, then
  // of one pair of quotes, and dropped when empty. So ""a"" keeps its inner quotes, " a b " in
  // quotes keeps its blanks, "a without a closing quote stays as it is, and a lone quote vanishes.
  const std::vector<Case> cases = {
      {R"(missing ["sha256:a", "sha256:b"])", R"("sha256:a", "sha256:b")", {"sha256:a", "sha256:b"}, ""},
      {"[ a ,\tb\n]", " a ,\tb\n", {"a", "b"}, ""},
      {"[a, b", "a, b", {"a", "b"}, ""},
      {"[a] [b]", "a", {"a"}, ""},
      {"[a [b]", "a ", {"a"}, ""},
      {"[]", "", {}, ""},
      {"[a,, ,\"\" ,b,]", "a,, ,\"\" ,b,", {"a", "b"}, ""},
      {"[\", a]", "\", a", {"a"}, ""},
      {R"([""a""])", R"(""a"")", {"\"a\""}, ""},
      {R"([" a b "])", R"(" a b ")", {" a b "}, ""},
      {"[\"a]", "\"a", {"\"a"}, ""},
      {"no list", "", {}, noList + "no list"},
      {"", "", {}, noList},
      {"a, b]", "", {}, noList + "a, b]"},
      {"[a, ../x]", "", {}, "Invalid missing layer ID in server response: ../x"},
      {"[a, \"/etc/x\"]", "", {}, "Invalid missing layer ID in server response: /etc/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto got = ParseMissingLayers(c.description);
    if (!c.error.empty()) {
      // An error leaves no value to read, so the row ends here. One bad id refuses the whole list:
      // "[a, ../x]" does not return "a". The quotes come off before the check, as the message for
      // /etc/x shows.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->list, c.list);
    EXPECT_EQ(got->ids, c.ids);
  }
}

// Builds the device's error reply. The message is the same in all of them, so a row that expects
// "device says no" shows that the text came from the message and not from the status or the
// description.
Reply deviceError(int status, int code, const std::string& description) {
  nlohmann::json body = {{"errorcode", code}, {"message", "device says no"}, {"description", description}};
  return Reply::Json(status, body.dump());
}

TEST(LayeredInstall, UploadsTheMissingLayersInOrderAndSendsOnce) {
  // The Content-Location value is what the success line prints as the address of the app.
  const Reply installed{201, "done", "text/plain", {{"Content-Location", "/apps/a1"}}};
  struct Case {
    const char* name;
    std::vector<Reply> installReplies;  // in turn, the last repeated
    int layerStatus;
    std::vector<std::string> uploaded;  // layer contents in the order received
    size_t installs;
    std::string error;  // the error's start; empty: none; "500": the layer upload's Server500Error
    std::string out;    // a line the command printed
  };
  // Code -1046 with a readable list starts the uploads, under status 400 and 500 alike; other
  // codes end after one install request. All ids are checked before the first upload, so "[a,
  // ../x]" uploads nothing, whereas a missing archive is noticed at its turn: "[a, d, b]" uploads
  // a and stops at d. A second -1046 is final, which keeps the install requests at two.
  const std::vector<Case> cases = {
      {"installed at once", {installed}, 200, {}, 1, "", "Installation Successful. App is available at : /apps/a1 \n"},
      {"quoted ids with blanks",
       {deviceError(400, -1046, R"(missing: [ "c" , "a",b ])"), installed},
       200,
       {"layer-c", "layer-a", "layer-b"},
       2,
       "",
       "Installation Successful. App is available at : /apps/a1 \n"},
      {"no closing bracket", {deviceError(500, -1046, "[b, a"), installed}, 200, {"layer-b", "layer-a"}, 2, "", ""},
      {"no list",
       {deviceError(400, -1046, "layers a, b")},
       200,
       {},
       1,
       "Unable to extract missing layer IDs from server response layers a, b",
       ""},
      {"empty entries and a lone quote",
       {deviceError(400, -1046, "[, a,,\" ,\"\"]"), installed},
       200,
       {"layer-a"},
       2,
       "",
       ""},
      {"an id that leaves the folder",
       {deviceError(400, -1046, "[a, ../x]"), installed},
       200,
       {},
       1,
       "Invalid missing layer ID in server response: ../x",
       ""},
      {"missing again",
       {deviceError(400, -1046, "[a]")},
       200,
       {"layer-a"},
       2,
       "layers missing on the target device",
       ""},
      {"a missing archive stops the uploads",
       {deviceError(400, -1046, "[a, d, b]"), installed},
       200,
       {"layer-a"},
       1,
       "Specified archive not found! : ",
       "Installing layer "},
      {"a refused upload stops them", {deviceError(400, -1046, "[a, b]"), installed}, 500, {"layer-a"}, 1, "500", ""},
      // The refusal of the device is the result, after the install ran through.
      {"an upload answered 404 goes on",
       {deviceError(400, -1046, "[a, b]"), installed},
       404,
       {"layer-a", "layer-b"},
       2,
       "Error processing command. Server returned  404",
       "Error processing command. Server returned  404\n"},
      {"generic 400", {deviceError(400, -1, "bad part")}, 200, {}, 1, "Bad HTTP Request", ""},
      {"generic 500", {deviceError(500, -1, "")}, 200, {}, 1, "Internal Server Error", ""},
      {"device code", {deviceError(400, -7, "x")}, 200, {}, 1, "device says no", ""},
      {"redirect",
       {Reply::Redirect(302, "/elsewhere")},
       200,
       {},
       1,
       "Unknow resp status code",
       "Error processing command. Server returned  302\n"},
  };
  // One environment serves all rows, so every row clears the requests and sets both answers anew.
  DeviceEnv env;
  const std::string layers = env.home() + "/work/zarn_layers";
  std::filesystem::create_directories(layers);
  // Archives exist for a, b and c but not for d, which is the missing one in the rows. Each
  // content names its id, so the received bodies tell the upload order.
  for (const char* id : {"a", "b", "c"})
    fakes::WriteTestFile(layers + "/" + id + ".tar.gz", std::string("layer-") + id);
  // This file lies beside the layers folder, exactly where "../x" would lead. It exists, so that
  // row can fail just by the check of the id and not by a missing archive.
  fakes::WriteTestFile(env.home() + "/work/x.tar.gz", "outside");
  const std::string package = env.home() + "/work/package.tar";
  fakes::WriteTestFile(package, "layers package");
  auto cfg = env.LoadConfig();
  const std::string installPath = DeviceEnv::ApiPath("apps");
  const std::string registry = DeviceEnv::ApiPath("layer_reg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    // With a single reply in the list the resend gets the same answer again, which is how "missing
    // again" sees -1046 twice.
    env.device().On("POST", installPath, fakes::Sequence(c.installReplies));
    env.device().On("PUT", registry, Reply::Text(c.layerStatus, "stored"));
    testing::RunScope scope("");
    ::testing::internal::CaptureStdout();
    util::Error err = installAppAsLayers(*cfg, Kind::Application, "a1", package, layers);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // Keeps two failures apart: a 500 on a layer upload is a Server500Error, while a 500 on the
      // install request, as in "generic 500", must not be one.
      EXPECT_EQ(err.Is<dispatch::Server500Error>(), c.error == "500") << "a 500 of the install is a plain error";
      if (c.error != "500") {
        // rfind from position 0 matches just at the start, so rows can leave out changing parts
        // such as the path of the missing archive.
        EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
      }
    }
    // An empty expected text is found in any output, so rows without one check nothing here.
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    std::vector<std::string> uploaded;
    for (const auto& r : RequestsTo(env, "PUT", registry)) uploaded.push_back(r.body);
    EXPECT_EQ(uploaded, c.uploaded);
    auto installs = RequestsTo(env, "POST", installPath);
    ASSERT_EQ(installs.size(), c.installs);
    // The resend must carry the full package and the same headers as the first request; a body
    // already read to its end and not rewound would show here as empty.
    for (const auto& r : installs) {
      EXPECT_EQ(r.body, "layers package");
      EXPECT_EQ(r.Header("X-Connector-Id"), "a1");
      EXPECT_EQ(r.Header("X-Token-Id"), fakes::TEST_TOKEN) << "no fresh token";
    }
    EXPECT_EQ(env.device().Count("POST", DeviceEnv::ApiPath("tokenservice")), 0u);
  }
}

TEST(LayeredInstall, RefusedTokenAndDebugLines) {
  DeviceEnv env;
  const std::string package = env.home() + "/package.tar";
  fakes::WriteTestFile(package, "layers package");
  // The folder holds the one layer that the second part of the test uploads; the first part ends
  // at the 401 before it needs it.
  std::filesystem::create_directories(env.home() + "/l");
  fakes::WriteTestFile(env.home() + "/l/a.tar.gz", "layer-a");
  auto cfg = env.LoadConfig();
  env.device().On("POST", DeviceEnv::ApiPath("apps"), Reply::Status(401));
  {
    // The inner block ends this scope before the function is run as a command below.
    testing::RunScope scope("");
    ::testing::internal::CaptureStdout();
    util::Error err = installAppAsLayers(*cfg, Kind::Application, "a1", package, env.home() + "/l");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(err.Is<dispatch::AuthenticationError>()) << err.Text();
  }
  // The messages of a resend and of a refusal reach the report.
  env.device().On("POST", DeviceEnv::ApiPath("apps"),
                  fakes::Sequence({deviceError(400, -1046, R"(["a"])"), deviceError(400, -1, "still bad")}));
  env.device().On("PUT", DeviceEnv::ApiPath("layer_reg"), Reply::Text(200, "stored"));
  // Registers the function under a key of its own, because the checks need the report of a whole
  // command run, which a direct call does not return.
  dispatch::RegisterHandler("test-layered", [](dispatch::CommandContext& ctx, config::ConfigManager& c) {
    return installAppAsLayers(c, Kind::Application, "a1", ctx.Args().at(0), ctx.Args().at(1));
  });
  auto o = testing::RunKey(env, "test-layered", {package, env.home() + "/l"});
  // Takes the key out again, so the shared command map is left as it was for other tests and the
  // key can be registered once more below.
  dispatch::CommandMap().erase("test-layered");
  EXPECT_EQ(o.status, 1);
  // The line shows the raw list with the quotes of the device's text, not the cleaned ids.
  EXPECT_TRUE(testing::ReportHas(o.report, "Following layers are missing on the device: \"a\"")) << o.report.dump();
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Bad HTTP Request")) << o.report.dump();
  // The server's description must not appear in the printed output; the last run looks for it in
  // the report.
  EXPECT_EQ(o.out.find("Respone from the server"), std::string::npos);

  // The refusal now comes on the first request, with no upload or resend before it, and its
  // description must reach the report.
  env.device().On("POST", DeviceEnv::ApiPath("apps"), deviceError(400, -1, "still bad"));
  dispatch::RegisterHandler("test-layered", [](dispatch::CommandContext& ctx, config::ConfigManager& c) {
    return installAppAsLayers(c, Kind::Application, "a1", ctx.Args().at(0), ctx.Args().at(1));
  });
  o = testing::RunKey(env, "test-layered", {package, env.home() + "/l"});
  dispatch::CommandMap().erase("test-layered");
  EXPECT_TRUE(testing::ReportHas(o.report, "Respone from the server: still bad")) << o.report.dump();
}

}  // namespace
}  // namespace zarn::device

// The layer registry of the device: list, add, delete.
#include <gtest/gtest.h>

#include "session/status.hpp"
#include "device/operations.hpp"
#include "device_fixture.hpp"
#include "dispatch/errors.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// ApiPath runs here while globals are initialised, before any DeviceEnv of a test exists, so the
// path cannot depend on one environment. Answers are set and requests are looked up under this
// same text.
const std::string REGISTRY = DeviceEnv::ApiPath("layer_reg");

// The shared table covers the plain status cases with an empty list; the rest of the test reuses
// the same environment for the layout of a filled list and for a body that does not parse.
TEST(LayerList, StatusesAndGolden) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"layer", "list"},
                             .method = "GET",
                             .endpoint = "layer_reg",
                             .successes = {200},
                             .success = Reply::Json(200, "[]"),
                             .successOut = "List of deployed layers:\n[]"});
  // The second size is 2^53 + 1, which a double cannot hold: read as one it would become
  // 9007199254740992. The second layer also has an empty "used_by", so the golden text covers both
  // a filled and an empty user list.
  env.device().On("GET", REGISTRY,
                  Reply::Json(200, R"([{"layer_id":"sha256:ab","size":2097152,"used_by":["a1","a2"]},)"
                                   R"({"layer_id":"sha256:cd","size":9007199254740993,"used_by":[]}])"));
  Outcome o = RunCli(env, {"layer", "list"});
  EXPECT_EQ(o.status, 0);
  // The list ends without a line end; the one after it starts the report.
  ASSERT_EQ(o.out.back(), '\n');
  // Drops the line end checked just above, so the golden file holds the list alone. The ASSERT has
  // to come first: it ends the test before a text with another ending loses a real character.
  support::ExpectGolden(o.out.substr(0, o.out.size() - 1), "device/layer_list.txt");

  // The status stays 200, so the failure expected below comes from reading the body and not from
  // the status handling.
  env.device().On("GET", REGISTRY, Reply::Text(200, "<html>"));
  o = RunCli(env, {"layer", "list"});
  EXPECT_EQ(o.status, 255) << "a list that is no JSON";
}

TEST(LayerAdd, StatusesAndTheArchive) {
  DeviceEnv env;
  const std::string archive = env.home() + "/sha256_ab.tar.gz";
  // The length 4 is needed because the prefix contains a zero byte; without it the string would
  // end after three bytes. The body is then 1004 bytes, and comparing it below also shows that the
  // zero byte does not cut the upload.
  const std::string content = std::string("\x1F\x8B\x08\x00", 4) + std::string(1000, 'z');
  fakes::WriteTestFile(archive, content);
  testing::StatusTable(env, {.args = {"layer", "add", archive},
                             .method = "PUT",
                             .endpoint = "layer_reg",
                             .successes = {200, 201},
                             .success = Reply::Json(200, R"({"layer":"ab"})"),
                             .successOut = "{\"layer\":\"ab\"}\n"});
  // These are the requests recorded during the table's runs. How many there are is left open; the
  // checks need just the first, hence the ASSERT before the indexing.
  auto reqs = RequestsTo(env, "PUT", REGISTRY);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body, content);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-gzip");
  // Compares with the token the config holds after the runs, not with a fixed text.
  EXPECT_EQ(reqs[0].Header("X-Token-Id"), env.ReadConfig().profiles["default"].auth_token);

  const std::string missing = env.home() + "/missing.tar.gz";
  // Without this the uploads of the table would still be recorded, and the check for no request
  // below would fail.
  env.device().ClearRequests();
  Outcome o = RunCli(env, {"layer", "add", missing});
  EXPECT_EQ(o.status, 1);
  testing::ExpectRefusedWith(o, "Specified archive " + missing + " not found!\n");
  EXPECT_TRUE(env.device().Requests().empty());
  // The report words the failure differently from the printed text: the path stands at the end,
  // not in the middle.
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Specified archive not found! : " + missing));
}

// The layered install calls the upload with the path alone and relies on its result.
TEST(LayerAdd, ResultContractOfTheLayeredInstall) {
  DeviceEnv env;
  const std::string archive = env.home() + "/l.tar.gz";
  fakes::WriteTestFile(archive, "layer");
  auto cfg = env.LoadConfig();
  // The two flags name the error type a status must give. With both false, 404 still gives an
  // error of a third type, while 200 and 201 give none.
  struct Case {
    int status;
    bool auth;
    bool server500;
  };
  for (const Case& c : std::vector<Case>{
           {200, false, false}, {201, false, false}, {404, false, false}, {401, true, false}, {500, false, true}}) {
    SCOPED_TRACE(c.status);
    env.device().On("PUT", REGISTRY, Reply::Text(c.status, "r"));
    // AddLayer is called directly and not through RunCli, so the test opens the scope itself, a
    // new one for each row.
    testing::RunScope scope("");
    ::testing::internal::CaptureStdout();
    // What the call prints is captured and dropped, since the contract lies in the returned error
    // alone.
    util::Error err = AddLayer(*cfg, archive);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.Is<dispatch::AuthenticationError>(), c.auth);
    EXPECT_EQ(err.Is<dispatch::Server500Error>(), c.server500);
    // A printed refusal is a session::RequestRefused, which the layered install goes on after.
    EXPECT_EQ(err.Is<session::RequestRefused>(), c.status == 404) << err.Text();
    // Ties down that no other status yields an error: for 201 all three parts are false and err
    // must be empty, for 404 the last part is true and it must be set.
    EXPECT_EQ(static_cast<bool>(err), c.auth || c.server500 || c.status == 404) << err.Text();
  }
  testing::RunScope scope("");
  ::testing::internal::CaptureStdout();
  util::Error err = AddLayer(*cfg, env.home() + "/none.tar.gz");
  ::testing::internal::GetCapturedStdout();
  // The whole text is compared, path included, because no error type marks this case here.
  EXPECT_EQ(err.Text(), "Specified archive not found! : " + env.home() + "/none.tar.gz");
}

TEST(LayerDelete, Statuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"layer", "delete", "sha256:ab"},
                             .method = "DELETE",
                             .endpoint = "layer_reg/sha256:ab",
                             .successes = {200},
                             .success = Reply::Text(200, "removed"),
                             .successOut = "Successfully removed the layer  sha256:ab\n",
                             .notFound = "Error. Layer sha256:ab not found!\n"});
  // The word "all" becomes an empty id: the path ends at the slash, and the not-found text has two
  // blanks where an id would stand.
  testing::StatusTable(env, {.args = {"layer", "delete", "all"},
                             .method = "DELETE",
                             .endpoint = "layer_reg/",
                             .successes = {200},
                             .success = Reply::Text(200, "removed"),
                             .successOut = "Successfully removed all unused layers \n",
                             .notFound = "Error. Layer  not found!\n"});
}

TEST(LayerDelete, QuestionAndAll) {
  DeviceEnv env;
  // One answer for any DELETE path, so the rows can use different ids and a wrong path shows up in
  // the target check.
  env.device().On("DELETE", "*", Reply::Text(200, "removed"));
  // No blank or line end follows the colon, so the next message stands directly behind the
  // question in the expected texts.
  const std::string question = "Delete all the unused layers on the device[y/N]:";
  const std::string api = fakes::TEST_API_PREFIX;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    std::string out;
    std::string target;  // empty: nothing sent
  };
  // Just the answers Y and y go ahead; "yes", an empty line and the end of input abort. An
  // argument skips the question altogether. "all" is matched by case, so "All" is an ordinary id,
  // and a slash inside an id is sent as %2F to keep the id one path segment.
  const std::vector<Case> cases = {
      {"Y",
       {},
       "Y\n",
       question + "Moving forward with execution of the command\nSuccessfully removed all unused layers \n",
       api + "layer_reg/"},
      {"y",
       {},
       "y\n",
       question + "Moving forward with execution of the command\nSuccessfully removed all unused layers \n",
       api + "layer_reg/"},
      {"empty answer", {}, "\n", question + "Aborting execution of the command\n", ""},
      {"yes", {}, "yes\n", question + "Aborting execution of the command\n", ""},
      {"n", {}, "n\n", question + "Aborting execution of the command\n", ""},
      {"end of input", {}, "", question + "Aborting execution of the command\n", ""},
      {"all", {"all"}, "", "Successfully removed all unused layers \n", api + "layer_reg/"},
      {"All is a layer id", {"All"}, "", "Successfully removed the layer  All\n", api + "layer_reg/All"},
      {"an id with a slash", {"a/b"}, "", "Successfully removed the layer  a/b\n", api + "layer_reg/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    std::vector<std::string> args = {"layer", "delete"};
    // An empty args list leaves the bare "layer delete", which is the form that asks.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunCli(env, args, c.input);
    EXPECT_EQ(o.out, c.out);
    // Aborting is no failure: the rows that send nothing end with 0 too.
    EXPECT_EQ(o.status, 0);
    auto reqs = env.device().Requests();
    if (c.target.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      // The target is compared as it was sent, so the %2F of "a/b" stays visible.
      EXPECT_EQ(reqs[0].target, c.target);
    }
  }

  // The key that no command forms deletes the same way.
  env.device().ClearRequests();
  Outcome o = testing::RunKey(env, "layer-delete-all", {}, "Y\n");
  EXPECT_EQ(o.out,
            question + "Moving forward with execution of the command\nSuccessfully removed all unused layers \n");
  EXPECT_EQ(o.status, 0);
}

}  // namespace
}  // namespace zarn::device

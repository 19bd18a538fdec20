/*
 * Runs the docker capability query against a fake device and checks what it makes of the replies.
 * The table test scripts the device's answers, calls IsDockerTypeSupported, and compares the two
 * support flags, the error and the requests the device recorded, with the token each capability
 * request carried. The second test calls GetPlatformCapabilities directly: with debug dumping
 * switched on nothing may reach standard error, and a stopped device must give a transport error.
 */
#include "docker/capabilities.hpp"

#include <gtest/gtest.h>

#include "dispatch/errors.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"

namespace zarn::docker {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

const std::string CAPS_PATH = DeviceEnv::ApiPath("platform/capability");
const std::string TOKEN_PATH = DeviceEnv::ApiPath("tokenservice");

// Wraps members in a reply with one node. The braces are added here, so the argument is bare
// member text: "a":1 becomes {"compute_nodes":[{"a":1}]}.
std::string node(const std::string& members) { return R"({"compute_nodes":[{)" + members + "}]}"; }

// Selects how a row's error is checked: None wants no error, Text compares the message, Auth and
// Server500 go by the error's type.
enum class Kind { None, Text, Auth, Server500 };

TEST(CapabilitiesTest, DockerTypeSupport) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // the device's answers to the capability request, in turn
    bool docker;
    bool ufs;
    Kind kind;
    // Compared as a prefix and only for Kind::Text, so a long parser message can be given by its
    // fixed start.
    std::string error;
    // The defaults fit a call that is answered at once. Only the two 401 rows differ, with 2 and
    // 1: the first try, one token request, then the retry.
    size_t requests = 1;  // capability requests sent
    size_t tokens = 0;    // token requests sent
  };
  // One union file system is enough: aufs is false and overlay true here, and the rows using this
  // reply expect ufs to be true. Docker stands second in the list, so looking at the first entry
  // alone would fail.
  const std::string DOCKER_OVERLAY =
      node(R"("supported_app_types":["lxc","docker"],"aufs_supported":false,"overlayfs_supported":true)");
  // Only the first node counts, and without docker the ufs flag stays false even if aufs_supported
  // is true. The text "true" does not count as a boolean true. A missing or null type list is
  // reported as not found, while an empty list or a plain text is reported as a device that
  // supports no app type.
  std::vector<Case> cases = {
      {"no compute nodes",
       {Reply::Json(200, R"({"compute_nodes":[]})")},
       false,
       false,
       Kind::Text,
       "No compute nodes available on the device"},
      {"docker second, overlay", {Reply::Json(200, DOCKER_OVERLAY)}, true, true, Kind::None, ""},
      {"aufs as a text",
       {Reply::Json(200, node(R"("supported_app_types":["docker"],"aufs_supported":"true","extra":1)"))},
       true,
       false,
       Kind::None,
       ""},
      {"no docker, whatever the union members say",
       {Reply::Json(200, node(R"("supported_app_types":["vm","lxc"],"aufs_supported":true)"))},
       false,
       false,
       Kind::None,
       ""},
      {"docker on the second node only",
       {Reply::Json(
           200,
           R"({"compute_nodes":[{"supported_app_types":["lxc"]},{"supported_app_types":["docker"],"aufs_supported":true}]})")},
       false,
       false,
       Kind::None,
       ""},
      {"types that are no texts are skipped",
       {Reply::Json(200, node(R"("supported_app_types":[7,null,"docker"],"aufs_supported":true)"))},
       true,
       true,
       Kind::None,
       ""},
      {"403", {Reply::Json(403, R"({"message":"forbidden"})")}, false, false, Kind::Text, "Error: Server returned 403"},
      {"a list body",
       {Reply::Json(200, R"([{"compute_nodes":[]}])")},
       false,
       false,
       Kind::Text,
       "Unable to decode device capability info"},
      {"a null body", {Reply::Json(200, "null")}, false, false, Kind::Text, "Unable to decode device capability info"},
      {"data after the object",
       {Reply::Json(200, R"({"compute_nodes":[]} {})")},
       false,
       false,
       Kind::Text,
       "[json.exception.parse_error.101]"},
      {"no compute nodes member",
       {Reply::Json(200, R"({"other":1})")},
       false,
       false,
       Kind::Text,
       "Unable to get compute nodes info"},
      {"null compute nodes",
       {Reply::Json(200, R"({"compute_nodes":null})")},
       false,
       false,
       Kind::Text,
       "Unable to get compute nodes info"},
      {"compute nodes no list",
       {Reply::Json(200, R"({"compute_nodes":{}})")},
       false,
       false,
       Kind::Text,
       "Unable to decode compute node[s] capability info"},
      {"first node no object",
       {Reply::Json(200, R"({"compute_nodes":["docker"]})")},
       false,
       false,
       Kind::Text,
       "Unable to decode compute node capability info"},
      {"no application types",
       {Reply::Json(200, node(R"("aufs_supported":true)"))},
       false,
       false,
       Kind::Text,
       "Supported package types not found in capability info"},
      {"null application types",
       {Reply::Json(200, node(R"("supported_app_types":null)"))},
       false,
       false,
       Kind::Text,
       "Supported package types not found in capability info"},
      {"empty application types",
       {Reply::Json(200, node(R"("supported_app_types":[])"))},
       false,
       false,
       Kind::Text,
       "Device doesn't support any app type"},
      {"application types as a text",
       {Reply::Json(200, node(R"("supported_app_types":"docker")"))},
       false,
       false,
       Kind::Text,
       "Device doesn't support any app type"},
      {"401, one token request, one retry",
       {Reply::Status(401), Reply::Json(200, DOCKER_OVERLAY)},
       true,
       true,
       Kind::None,
       "",
       2,
       1},
      {"a second 401", {Reply::Status(401), Reply::Status(401)}, false, false, Kind::Auth, "", 2, 1},
      {"500", {Reply::Json(500, R"({"errorcode":1})")}, false, false, Kind::Server500, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ResetLog();
    // A new device for each row, so the request counts below start from zero and the first request
    // carries the configured token again.
    DeviceEnv env;
    env.device().On("GET", CAPS_PATH, fakes::Sequence(c.replies));
    // Set up for every row, so that a token request nobody expected is answered and then shows in
    // the count.
    env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"token-1"}})"));
    auto cfg = env.LoadConfig();

    auto got = IsDockerTypeSupported(*cfg);
    const util::Error err = got.error();

    // The value is read only behind ok(), so a failed call counts as false for both flags; that is
    // why the error rows expect false twice.
    EXPECT_EQ(got.ok() && got->dockerSupport, c.docker);
    EXPECT_EQ(got.ok() && got->ufsSupport, c.ufs);
    switch (c.kind) {
      case Kind::None:
        EXPECT_FALSE(err) << err.Text();
        break;
      case Kind::Text:
        EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error);
        EXPECT_FALSE(err.Is<dispatch::AuthenticationError>());
        break;
      case Kind::Auth:
        EXPECT_TRUE(err.Is<dispatch::AuthenticationError>()) << err.Text();
        break;
      case Kind::Server500:
        ASSERT_TRUE(err.Is<dispatch::Server500Error>()) << err.Text();
        EXPECT_EQ(err.As<dispatch::Server500Error>()->Body(), R"({"errorcode":1})");
        break;
    }
    EXPECT_EQ(env.device().Count("GET", CAPS_PATH), c.requests);
    EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), c.tokens);
    std::vector<std::string> tokens;
    for (const auto& r : env.device().Requests()) {
      // The token request is passed over: the rule of two headers holds for capability requests
      // only.
      if (r.path != CAPS_PATH) continue;
      tokens.push_back(r.Header("X-Token-Id"));
      for (const auto& [name, value] : r.headers) {
        EXPECT_TRUE(name == "Host" || name == "X-Token-Id") << "unexpected header " << name;
      }
      EXPECT_EQ(r.target, CAPS_PATH);
    }
    // The first try uses the token from the configuration and the retry the one just issued, in
    // that order.
    if (c.tokens == 1) {
      EXPECT_EQ(tokens, (std::vector<std::string>{fakes::TEST_TOKEN, "token-1"}));
    }
  }
  logging::ResetLog();
}

TEST(CapabilitiesTest, RequestIsNotDumpedAndTransportErrorsAreReturned) {
  DeviceEnv env;
  // An empty node list is an error to IsDockerTypeSupported, but GetPlatformCapabilities hands the
  // decoded object back whole, members it does not know included.
  env.device().On("GET", CAPS_PATH, Reply::Json(200, R"({"compute_nodes":[],"other":{"a":[1,2]}})"));
  auto cfg = env.LoadConfig();
  net::SetDebugDump(true);
  testing::internal::CaptureStderr();
  auto caps = GetPlatformCapabilities(*cfg);
  std::string dumped = testing::internal::GetCapturedStderr();
  // Switched off before the first fatal check, so that a failure there cannot leave dumping on for
  // later tests.
  net::SetDebugDump(false);
  ASSERT_TRUE(caps.ok()) << caps.error().Text();
  EXPECT_EQ((*caps)["other"], (nlohmann::json{{"a", {1, 2}}}));
  EXPECT_EQ(dumped, "");

  // The configuration still names the stopped device's address, so the next call gets no HTTP
  // reply at all.
  env.device().Stop();
  auto down = GetPlatformCapabilities(*cfg);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().Is<net::TransportError>()) << down.error().Text();
}

}  // namespace
}  // namespace zarn::docker

// "platform docker-opts": the quoted option text in the query, and the host mount paths of the
// device's first compute node merged into the reply.
#include <gtest/gtest.h>

#include "device/device_fixture.hpp"

namespace zarn::platform {
namespace {

using device::testing::Outcome;
using device::testing::ReportHas;
using device::testing::RequestsTo;
using device::testing::RunCli;
using fakes::DeviceEnv;
using fakes::Reply;

const std::string OPTIONS = DeviceEnv::ApiPath("platform/runtime_options");
const std::string CAPABILITY = DeviceEnv::ApiPath("platform/capability");

TEST(DockerOptions, TheOptionTextIsQuotedAndEscaped) {
  DeviceEnv env;
  env.device().On("GET", OPTIONS, Reply::Json(200, "{}"));
  env.device().On("GET", CAPABILITY, Reply::Json(200, "{}"));
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string query;  // after "options="; empty: no query
  };
  const std::vector<Case> cases = {
      {"no flag", {}, ""},
      {"an empty text", {"--options="}, ""},
      {"blanks as +", {"--options", "--rm --privileged"}, "%22--rm+--privileged%22"},
      {"the short name", {"-o", "--rm"}, "%22--rm%22"},
      {"a quote", {"--options", "-e A=\"b\""}, "%22-e+A%3D%5C%22b%5C%22%22"},
      {"a backslash", {"--options", "a\\b"}, "%22a%5C%5Cb%22"},
      {"a tab", {"--options", "a\tb"}, "%22a%5Ctb%22"},
      {"DEL", {"--options", "a\x7f"}, "%22a%5Cu007f%22"},
      {"no-break space", {"--options", "a\xc2\xa0"}, "%22a%5Cu00a0%22"},
      {"a printable character above U+FFFF", {"--options", "\xf0\x9f\x98\x80"}, "%22%F0%9F%98%80%22"},
      {"a byte that is no UTF-8", {"--options", "a\xff"}, "%22a%5Cxff%22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.device().ClearRequests();
    std::vector<std::string> args = {"platform", "docker-opts"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunCli(env, args);
    EXPECT_EQ(o.status, 0) << o.out;
    auto reqs = RequestsTo(env, "GET", OPTIONS);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.query.empty() ? OPTIONS : OPTIONS + "?options=" + c.query);
  }
}

TEST(DockerOptions, TheFirstNodesMountPathsAreMerged) {
  DeviceEnv env;
  const std::string reply = R"({"runtime_supported_options":["--rm"],"id":9007199254740993})";
  struct Case {
    const char* what;
    std::string reply;
    Reply capability;
    std::string out;
    const char* logged = nullptr;
  };
  const std::string unchanged = "{\n \"id\": 9007199254740993,\n \"runtime_supported_options\": [\n  \"--rm\"\n ]\n}";
  const std::vector<Case> cases = {
      {"two nodes: only the first", reply,
       Reply::Json(200, R"({"compute_nodes":[{"supported_host_mount_paths":["/data"]},)"
                        R"({"supported_host_mount_paths":["/other"]}]})"),
       "{\n \"id\": 9007199254740993,\n \"runtime_supported_options\": [\n  \"--rm\"\n ],\n"
       " \"supported_host_mount_paths\": [\n  \"/data\"\n ]\n}"},
      {"a first node without the member gives null", reply,
       Reply::Json(200, R"({"compute_nodes":[{"id":1},{"supported_host_mount_paths":["/other"]}]})"),
       "{\n \"id\": 9007199254740993,\n \"runtime_supported_options\": [\n  \"--rm\"\n ],\n"
       " \"supported_host_mount_paths\": null\n}"},
      {"the reply's own member is replaced", R"({"supported_host_mount_paths":"mine"})",
       Reply::Json(200, R"({"compute_nodes":[{"supported_host_mount_paths":"/d"}]})"),
       "{\n \"supported_host_mount_paths\": \"/d\"\n}"},
      {"no compute nodes", reply, Reply::Json(200, R"({"apps":[]})"), unchanged},
      {"an empty list of nodes", reply, Reply::Json(200, R"({"compute_nodes":[]})"), unchanged},
      {"a first node that is no object", reply, Reply::Json(200, R"({"compute_nodes":[1]})"), unchanged},
      {"a reply that is an array", R"([{"a":1}])",
       Reply::Json(200, R"({"compute_nodes":[{"supported_host_mount_paths":["/data"]}]})"), "[\n {\n  \"a\": 1\n }\n]"},
      {"a capability 404 is only logged", reply, Reply::Text(404, "gone"), unchanged,
       "Unable to get platform capabilities from the device, Error: Server returned 404"},
      {"a capability 401 is only logged", reply, Reply::Text(401, "no"), unchanged,
       "Unable to get platform capabilities from the device, "},
      {"a capability that is no object is only logged", reply, Reply::Json(200, "[]"), unchanged,
       "Unable to get platform capabilities from the device, Unable to decode device capability info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.device().ClearRequests();
    env.device().On("GET", OPTIONS, Reply::Json(201, c.reply));
    env.device().On("GET", CAPABILITY, c.capability);
    Outcome o = RunCli(env, {"platform", "docker-opts"});
    EXPECT_EQ(o.out, device::testing::BeforeReport(c.out));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(RequestsTo(env, "GET", CAPABILITY).size(), 1u);
    // A capability 401 gets no new token.
    EXPECT_TRUE(RequestsTo(env, "POST", DeviceEnv::ApiPath("tokenservice")).empty());
    if (c.logged) {
      EXPECT_TRUE(ReportHas(o.report, c.logged)) << o.report.dump();
      // The options were shown: a warning, and the report says success as the status does.
      EXPECT_EQ(o.report["warnings"].size(), 1u) << o.report.dump();
    }
    EXPECT_TRUE(o.report["success"].get<bool>()) << o.report.dump();
  }
}

TEST(DockerOptions, StatusesAndTheCapabilityRequestOnlyAfterSuccess) {
  DeviceEnv env;
  env.device().On("GET", CAPABILITY, Reply::Json(200, R"({"compute_nodes":[{"supported_host_mount_paths":[]}]})"));
  device::testing::StatusTable(env, {.args = {"platform", "docker-opts"},
                                     .method = "GET",
                                     .endpoint = "platform/runtime_options",
                                     .successes = {200, 201},
                                     .success = Reply::Json(200, R"({"b":1})"),
                                     .successOut = "{\n \"b\": 1,\n \"supported_host_mount_paths\": []\n}",
                                     .check =
                                         [&env](int status, const Outcome&) {
                                           const bool ok = status == 200 || status == 201;
                                           EXPECT_EQ(RequestsTo(env, "GET", CAPABILITY).size(), ok ? 1u : 0u);
                                         },
                                     .statuses = {200, 201, 204, 302, 401, 404, 500}});

  env.device().On("GET", OPTIONS, Reply::Json(200, "not json"));
  env.device().ClearRequests();
  Outcome o = RunCli(env, {"platform", "docker-opts"});
  EXPECT_EQ(o.status, 255);
  EXPECT_TRUE(RequestsTo(env, "GET", CAPABILITY).empty());
}

}  // namespace
}  // namespace zarn::platform

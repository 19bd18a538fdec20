// Info, list, metrics and the package download of applications and services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "device_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

const char* const APP_RECORD = R"({"id":"a1","state":"RUNNING","version":"1.0","size":9007199254740993,"ratio":0.25,)"
                               R"("ports":[{"to":80,"from":8080}],"note":"<b>&</b>","empty":{},"none":[]})";

TEST(Info, Statuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"application", "info", "a1"},
                             .method = "GET",
                             .endpoint = "apps/a1",
                             .successes = {200},
                             .success = Reply::Json(200, R"({"id":"a1","b":[1,{"y":2,"x":null}]})"),
                             .successOut = "Details of App : a1\n-----------------------------\n"
                                           "{\n \"b\": [\n  1,\n  {\n   \"x\": null,\n   \"y\": 2\n  }\n ],\n"
                                           " \"id\": \"a1\"\n}\n",
                             .notFound = "Error. App a1 not found!\n"});
}

TEST(Info, GoldenRecordAndOtherValues) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1"), Reply::Json(200, APP_RECORD));
  Outcome o = RunCli(env, {"service", "info", "s1"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/service_info.txt");

  struct Case {
    const char* name;
    std::string body;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {"an array", "[1,2]", "Error getting information for Service : s1\n", 1},
      {"a number id", R"({"id":12345678})",
       "Details of Service : 12345678\n-----------------------------\n{\n \"id\": 12345678\n}\n", 0},
      {"no id", R"({"x":1})", "Details of Service : <nil>\n-----------------------------\n{\n \"x\": 1\n}\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1"), Reply::Json(200, c.body));
    o = RunCli(env, {"service", "info", "s1"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
  }

  // A body that is no JSON is the handler's error, not an end through check.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1"), Reply::Text(200, "not json"));
  o = RunCli(env, {"service", "info", "s1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : invalid character 'o' in literal null (expecting 'u')"))
      << o.report.dump();
}

TEST(List, Statuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"application", "list"},
                             .method = "GET",
                             .endpoint = "apps",
                             .successes = {200},
                             .success = Reply::Json(200, R"([{"id":"a1","state":"RUNNING"}])"),
                             .successOut = "List of installed App : \n 1. a1         --->    RUNNING\n"});
}

TEST(List, Golden) {
  DeviceEnv env;
  env.device().On(
      "GET", DeviceEnv::ApiPath("service-bundles"),
      Reply::Json(200, R"([{"id":"s1","state":"RUNNING"},{"id":"a-very-long-service-id","state":"STOPPED"},)"
                       R"({"id":"dienst-ü","state":"DEPLOYED"},{"id":"x","state":"a-long-state-text"}])"));
  Outcome o = RunCli(env, {"service", "list"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/service_list.txt");

  for (const char* empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    env.device().On("GET", DeviceEnv::ApiPath("service-bundles"), Reply::Json(200, empty));
    o = RunCli(env, {"service", "list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "No apps are currently installed\n");
  }

  // A list of another shape prints nothing of it and fails; no list at all ends through check.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles"), Reply::Json(200, R"([{"id":"s1","state":3}])"));
  o = RunCli(env, {"service", "list"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles"), Reply::Json(200, R"({"id":"s1"})"));
  o = RunCli(env, {"service", "list"});
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "");
}

const char* const METRICS =
    R"({"host_id":"host-7","resource_usage":[)"
    R"({"app_id":"a1","app_status":"RUNNING","memory":{"unit":"KB","current":2097152},)"
    R"("cpu":{"unit":"%","current":262144},"network":{"unit":"B","current":0.0001},"disk":{"unit":"MB","current":"n/a"}},)"
    R"({"app_id":"a2","app_status":"STOPPED","memory":{"unit":"KB","current":0},)"
    R"("cpu":{"unit":"%","current":12.5},"network":{"unit":"B","current":0.00001},"disk":{"unit":"MB","current":1e21}}]})";

TEST(Metrics, StatusesAndGolden) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"application", "metrics"},
                             .method = "GET",
                             .endpoint = "apps/metrics",
                             .successes = {200},
                             .success = Reply::Json(200, R"({"host_id":"h","resource_usage":[]})"),
                             .successOut = ""});
  env.device().On("GET", DeviceEnv::ApiPath("apps/metrics"), Reply::Json(200, METRICS));
  Outcome o = RunCli(env, {"application", "metrics"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/application_metrics.txt");

  env.device().On("GET", DeviceEnv::ApiPath("apps/metrics"),
                  Reply::Json(200, R"({"host_id":"h","resource_usage":[{"app_id":"a1"}]})"));
  o = RunCli(env, {"application", "metrics"});
  EXPECT_EQ(o.status, 1) << "a record of another shape";
  EXPECT_EQ(o.out, "");
}

TEST(PackageDownload, StatusesAndTheFile) {
  DeviceEnv env;
  const std::string target = env.home() + "/pkg.tar";
  ::umask(022);
  testing::StatusTable(env, {.args = {"a 1", target},
                             .key = "application-download",
                             .method = "GET",
                             .endpoint = "apps/a 1/package",
                             .successes = {200},
                             .success = Reply{200, "PKGDATA", "application/octet-stream", {}},
                             .successOut = "Read bytes :  7\nApp package successfully downloaded at " + target + "\n",
                             .notFound = "Error. App a 1 not found!\n",
                             .check = [&](int status, const Outcome&) {
                               struct stat st {};
                               EXPECT_EQ(::stat(target.c_str(), &st) == 0, status == 200);
                               if (status == 200) {
                                 EXPECT_EQ(fakes::ReadTestFile(target), "PKGDATA");
                                 EXPECT_EQ(st.st_mode & 0777, 0644u);
                               }
                               std::remove(target.c_str());
                             }});

  // A target folder that does not exist: the bytes were read, the file cannot be written.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1/package"), Reply::Text(200, "abc"));
  const std::string nowhere = env.home() + "/no/such/dir/s1.tar";
  Outcome o = testing::RunKey(env, "service-download", {"s1", nowhere});
  EXPECT_EQ(o.out, "Read bytes :  3\nError saving package to  " + nowhere + "\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Error saving package!")) << o.report.dump();
}

}  // namespace
}  // namespace zarn::device

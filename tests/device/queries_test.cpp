// Info, list, metrics and the package download of applications and services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "device_fixture.hpp"
#include "fakes/raw_server.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// The size is 2^53 + 1, which a double would round to 9007199254740992, so the number must pass
// through without becoming one. The unsorted keys, the markup characters and the empty object and
// array each test the printing of the record.
const char* const APP_RECORD = R"({"id":"a1","state":"RUNNING","version":"1.0","size":9007199254740993,"ratio":0.25,)"
                               R"("ports":[{"to":80,"from":8080}],"note":"<b>&</b>","empty":{},"none":[]})";

TEST(Info, Statuses) {
  DeviceEnv env;
  // The expected text has the keys sorted and one space of indent for each level: the reply sends
  // "id" before "b" and "y" before "x", and both pairs come out the other way round.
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
  // The heading takes its id from the reply, not from the argument: s1 is asked for and 12345678
  // is printed. A record without an id is still shown with status 0 and <nil> in the heading,
  // while an array is refused with status 1.
  const std::vector<Case> cases = {
      {"an array", "[1,2]", "Error getting information for Service : s1\n", 1},
      {"a number id", R"({"id":12345678})",
       "Details of Service : 12345678\n-----------------------------\n{\n \"id\": 12345678\n}\n", 0},
      {"no id", R"({"x":1})", "Details of Service : <nil>\n-----------------------------\n{\n \"x\": 1\n}\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is registered again for each case, so the test relies on the latest reply
    // being the one served.
    env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1"), Reply::Json(200, c.body));
    o = RunCli(env, {"service", "info", "s1"});
    if (c.status == 1) {
      testing::ExpectRefusedWith(o, c.out);
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_EQ(o.status, c.status);
  }

  // A body that is no JSON is the handler's error, not an unexpected failure.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1"), Reply::Text(200, "not json"));
  o = RunCli(env, {"service", "info", "s1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The body "not json" starts like null: the n is accepted, then the parser wants a u and meets
  // the o.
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
  // The ids and states test the column layout: one id is long, one state is long, and "dienst-ü"
  // has 8 characters but 9 bytes in UTF-8, so padding by bytes would differ from padding by
  // characters.
  env.device().On(
      "GET", DeviceEnv::ApiPath("service-bundles"),
      Reply::Json(200, R"([{"id":"s1","state":"RUNNING"},{"id":"a-very-long-service-id","state":"STOPPED"},)"
                       R"({"id":"dienst-ü","state":"DEPLOYED"},{"id":"x","state":"a-long-state-text"}])"));
  Outcome o = RunCli(env, {"service", "list"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/service_list.txt");

  // An empty array and a null both count as an empty list, which is a success with its own
  // message.
  for (const char* empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    env.device().On("GET", DeviceEnv::ApiPath("service-bundles"), Reply::Json(200, empty));
    o = RunCli(env, {"service", "list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "No apps are currently installed\n");
  }

  // A list of another shape prints nothing of it and fails; no list at all is an unexpected failure (255).
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles"), Reply::Json(200, R"([{"id":"s1","state":3}])"));
  o = RunCli(env, {"service", "list"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles"), Reply::Json(200, R"({"id":"s1"})"));
  o = RunCli(env, {"service", "list"});
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "");
}

// The values sit at the edges of number printing. 0.0001 and 0.00001 lie on either side of the
// point where %g changes to an exponent, 1e21 is above the range of a 64-bit integer, and "n/a" is
// a string where the other readings hold numbers.
const char* const METRICS =
    R"({"host_id":"host-7","resource_usage":[)"
    R"({"app_id":"a1","app_status":"RUNNING","memory":{"unit":"KB","current":2097152},)"
    R"("cpu":{"unit":"%","current":262144},"network":{"unit":"B","current":0.0001},"disk":{"unit":"MB","current":"n/a"}},)"
    R"({"app_id":"a2","app_status":"STOPPED","memory":{"unit":"KB","current":0},)"
    R"("cpu":{"unit":"%","current":12.5},"network":{"unit":"B","current":0.00001},"disk":{"unit":"MB","current":1e21}}]})";

TEST(Metrics, StatusesAndGolden) {
  DeviceEnv env;
  // A host with no usage records succeeds and prints nothing, not even a heading.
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
  // The id contains a space, which has to survive the trip through the URL: the device must see "a
  // 1" in the path. The 7 bytes reported are the length of PKGDATA.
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
                               // The file must exist after a 200 and after no other status, so a
                               // refused download may not leave an empty file behind.
                               EXPECT_EQ(::stat(target.c_str(), &st) == 0, status == 200);
                               if (status == 200) {
                                 EXPECT_EQ(fakes::ReadTestFile(target), "PKGDATA");
                                 // Under the umask of 022 set above, a file created with 0666 ends
                                 // up as 0644. A file left with the 0600 of a private temporary
                                 // one would fail here.
                                 EXPECT_EQ(st.st_mode & 0777, 0644u);
                               }
                               // The next status must start without the file, or a leftover would
                               // look like the result of a failed download.
                               std::remove(target.c_str());
                             }});

  // A target folder that does not exist: the file cannot be made, so no byte of the body is read.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1/package"), Reply::Text(200, "abc"));
  for (const std::string& nowhere : {env.home() + "/no/such/dir/s1.tar", std::string()}) {
    SCOPED_TRACE(nowhere);
    Outcome o = testing::RunKey(env, "service-download", {"s1", nowhere});
    testing::ExpectRefusedWith(o, "Error saving package to  " + nowhere + "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Error saving package!")) << o.report.dump();
  }
}

// Reads one memory field of this process in KiB. The field is given with its colon: for "VmRSS:"
// and a line "VmRSS:   1234 kB", stol skips the blanks, stops before the unit and gives 1234. A
// field that is not found gives -1.
long rssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// The body streams into the file: one above the cap on replies kept in memory arrives whole, and
// the peak memory grows by far less than it. A body cut off leaves no file.
TEST(PackageDownload, TheBodyStreamsIntoTheFile) {
  DeviceEnv env;
  const uint64_t size = uint64_t{300} << 20;
  // A raw server writes the bytes itself, so the body can be sent block by block and, further
  // down, cut short. The handler refers to size, which is declared first and therefore outlives
  // the server.
  fakes::RawServer device([&](int fd, const std::atomic<bool>&) {
    fakes::RawServer::ReadHead(fd);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    if (!fakes::RawServer::Send(fd, head)) return;
    const std::string block(1 << 20, 'k');
    // 300 blocks of 1 MiB make up exactly the announced length. A size that is no multiple of the
    // block would send more than Content-Length says. The loop ends early when a send fails.
    for (uint64_t sent = 0; sent < size && fakes::RawServer::Send(fd, block);) sent += block.size();
  });
  auto config = env.DefaultConfig();
  config.profiles["default"].url_scheme = "http";
  config.profiles["default"].host_port = device.port();
  // The command is pointed at the raw server through the written configuration, so this has to
  // come before the run.
  env.WriteConfig(config);
  const std::string target = env.home() + "/a1.tar";
  // Reset the peak so that it measures this download only.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Taken after the peak is reset, so that the peak read later minus this value is the growth
  // during the download.
  const long before = rssKiB("VmRSS:");
  Outcome o = testing::RunKey(env, "application-download", {"a1", target});
  // The value goes unused when the check below is compiled out.
  [[maybe_unused]] const long growth = rssKiB("VmHWM:") - before;
  EXPECT_EQ(o.status, 0) << o.report.dump();
  EXPECT_EQ(o.out,
            "Read bytes :  " + std::to_string(size) + "\nApp package successfully downloaded at " + target + "\n");
  EXPECT_EQ(std::filesystem::file_size(target), size);
#ifndef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed blocks aside, so that only the byte count shows the streaming there.
  EXPECT_LT(growth, 64 * 1024) << "peak memory grew by " << growth << " KiB";
#endif
  // With the first download gone, the check for a missing file below speaks for the cut-off one
  // alone.
  std::filesystem::remove(target);

  fakes::RawServer cutting([](int fd, const std::atomic<bool>&) {
    fakes::RawServer::ReadHead(fd);
    // 100000 bytes are announced and 50000 sent before the handler returns, so the body ends
    // halfway.
    fakes::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'c'));
  });
  config.profiles["default"].host_port = cutting.port();
  env.WriteConfig(config);
  o = testing::RunKey(env, "application-download", {"a1", target});
  EXPECT_EQ(o.status, 1);
  // Only the start of the message is compared, as the reason after the colon comes from the failed
  // read.
  EXPECT_EQ(testing::Shown(o).rfind("Error reading response body! Unable to complete request. : ", 0), 0u) << o.out;
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Error reading response body!")) << o.report.dump();
  EXPECT_FALSE(std::filesystem::exists(target));
  // Any name containing a1.tar counts, so a partial file under a temporary name such as
  // a1.tar.part would be found too.
  for (const auto& e : std::filesystem::directory_iterator(env.home())) {
    EXPECT_EQ(e.path().filename().string().find("a1.tar"), std::string::npos) << "left beside the target: " << e.path();
  }
}

}  // namespace
}  // namespace zarn::device

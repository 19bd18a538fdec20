// Platform log files and log levels, Velk metrics and diagnostics: the menus, the requests they
// send and what they print.
#include <gtest/gtest.h>

#include "device/files_fixture.hpp"
#include "platform/quoted.hpp"
#include "platform_fixture.hpp"
#include "support/golden.hpp"

namespace zarn::platform {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

const char* const LOGS = R"([{"filename":"a.log","download_link":"/dl/a?f=a"},)"
                         R"({"filename":"b.log","download_link":"@127.0.0.2/x?f=b"},)"
                         R"({"filename":"app.log","download_link":"/dl/app?f=app"},)"
                         R"({"filename":"d.log","download_link":"x/y?f=d"}])";
// The prompt has no line break at its end, so whatever the command prints next follows on the same
// line. That is why the tests below append the expected text straight to this string.
const std::string MENU = "1. a.log\n2. b.log\n3. app.log\n4. d.log\nChoose the log file you want to download [1-4] : ";

// Walks one good download from menu to file, then the choices and replies that must end without
// one. The steps share one device and one directory, so replies set earlier stay in force until
// another On for the same route takes their place.
TEST(PlatformLogs, DownloadByTheDevicesLink) {
  DeviceEnv env;
  device::testing::InFreshDir dir;
  auto config = env.DefaultConfig();
  // With debug on, the requests are dumped to the process's stderr, which the capture around the
  // first run collects. The checks on the dump depend on it.
  config.global.debug = true;
  env.WriteConfig(config);
  env.device().On("GET", DeviceEnv::ApiPath("platform/logs"), Reply::Json(200, LOGS));
  env.device().On("GET", "/dl/app", Reply{200, "LOG TEXT", "text/plain", {}});
  ::testing::internal::CaptureStderr();
  Outcome o = RunCli(env, {"platform", "logs", "download"}, "3\n");
  const std::string dump = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 0);
  // The local name is "plog-" and the base64 form of the menu's file name: the 7 bytes of
  // "app.log" give "YXBwLmxvZw==", with two padding signs. It comes from the filename member; the
  // "app" in the link would give "YXBw".
  EXPECT_EQ(o.out, MENU + "Retrieved log file successfully. Content stored at plog-YXBwLmxvZw==\n");
  EXPECT_EQ(support::ReadFile(dir.file("plog-YXBwLmxvZw==")), "LOG TEXT");
  auto reqs = RequestsTo(env, "GET", "/dl/app");
  ASSERT_EQ(reqs.size(), 1u);
  // The download carries the token as a query parameter and not in the X-Token-Id header. The link
  // already has a query, so the parameter is joined with "&" and the link's own "f=app" stays.
  EXPECT_EQ(reqs[0].target, "/dl/app?f=app&tokenid=token-0");
  EXPECT_FALSE(reqs[0].HasHeader("X-Token-Id"));
  // The token's value must not reach the dump. The check after it finds the same request with the
  // parameter's name, which proves that the request was dumped at all; without it an empty dump
  // would pass.
  EXPECT_EQ(dump.find("token-0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("/dl/app?f=app&tokenid="), std::string::npos) << dump;

  // Links that are no path on the device, and numbers that are not in the menu, send nothing.
  env.WriteConfig(env.DefaultConfig());
  // The out member holds the complete text shown, menu included, and error is a message looked for
  // in the report.
  struct Case {
    std::string input, out, error;
  };
  // Choices 2 and 4 are in the menu and fail on their links, so no "index" line is printed and the
  // report names the link. The others fail on the number: "three" and an empty input both read as
  // 0, and so give the same lines as a typed 0.
  const std::vector<Case> cases = {
      {"2\n", MENU, "@127.0.0.2/x?f=b"},
      {"4\n", MENU, "x/y?f=d"},
      {"0\n", MENU + "Invalid file chosen. index :  0\nRetry!\n", "Invalid file chosen, retry"},
      {"5\n", MENU + "Invalid file chosen. index :  5\nRetry!\n", "Invalid file chosen, retry"},
      {"-1\n", MENU + "Invalid file chosen. index :  -1\nRetry!\n", "Invalid file chosen, retry"},
      {"three\n", MENU + "Invalid file chosen. index :  0\nRetry!\n", "Invalid file chosen, retry"},
      {"", MENU + "Invalid file chosen. index :  0\nRetry!\n", "Invalid file chosen, retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both the request log and the directory outlive a run. Clearing them keeps the list request
    // of an earlier case, or the file saved by the first download, from spoiling the counts below.
    env.device().ClearRequests();
    dir.Clear();
    o = RunCli(env, {"platform", "logs", "download"}, c.input);
    EXPECT_EQ(o.status, 1);
    testing::ExpectShownWithRefusal(o, c.out, "Invalid file chosen");
    // The one request is the fetch of the list, without which there is no menu. A second one would
    // mean that the bad link or number had been followed.
    EXPECT_EQ(env.device().Requests().size(), 1u);
    EXPECT_TRUE(dir.Names().empty());
    EXPECT_TRUE(testing::ReportHas(o.report, c.error)) << o.report.dump();
  }

  // From here the list still works and the download itself fails, so the menu is shown before the
  // refusal.
  env.device().On("GET", "/dl/app", Reply::Text(404, "gone"));
  o = RunCli(env, {"platform", "logs", "download"}, "3\n");
  device::testing::ExpectRefusedWith(o, "Error. Service plog not found!\n", MENU);
  EXPECT_EQ(o.status, 1);

  // An empty list is a success that ends before the prompt, which is why no input is passed.
  env.device().On("GET", DeviceEnv::ApiPath("platform/logs"), Reply::Json(200, "[]"));
  o = RunCli(env, {"platform", "logs", "download"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "There are no log files.\n");
  // A reply that is not an array ends with 255, the status of an unexpected failure, and not with
  // the 1 of a refused choice.
  for (const char* body : {"{}", "not json"}) {
    env.device().On("GET", DeviceEnv::ApiPath("platform/logs"), Reply::Json(200, body));
    EXPECT_EQ(RunCli(env, {"platform", "logs", "download"}).status, 255) << body;
  }
  testing::ExpectErrorReplies(env, {"platform", "logs", "download"}, "GET", "platform/logs");
}

// Setting a level takes two requests: a GET learns the names, then a PUT sends the same names with
// the new level. The cases below vary the GET reply to show when the PUT is sent and when it is
// left out.
TEST(PlatformLogs, LogLevels) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/loglevel");
  // The members are given as b, a on purpose: the printed text and the PUT body both come out
  // sorted by name.
  env.device().On("GET", path, Reply::Json(200, R"({"b":"info","a":"error"})"));
  env.device().On("PUT", path, Reply::Json(200, "{}"));
  Outcome o = RunCli(env, {"platform", "logs", "getlevel"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "-------------Velk Log levels----------------\n{\n \"a\": \"error\",\n \"b\": \"info\"\n}\n");

  o = RunCli(env, {"platform", "logs", "setlevel", "warning"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Successfully set log level to warning\n");
  auto puts = RequestsTo(env, "PUT", path);
  ASSERT_EQ(puts.size(), 1u);
  // Every name read from the device gets the new level, whatever it had before: "info" and "error"
  // both become "warning".
  EXPECT_EQ(puts[0].body, R"({"a":"warning","b":"warning"})");
  EXPECT_FALSE(puts[0].HasHeader("Content-Type"));
  EXPECT_EQ(puts[0].Header("X-Token-Id"), fakes::TEST_TOKEN);

  // A level must match an allowed word exactly, so upper case, an empty word and a shortened one
  // are turned down. This happens before the GET, hence no request at all.
  for (const char* level : {"DEBUG", "", "warn"}) {
    SCOPED_TRACE(level);
    env.device().ClearRequests();
    o = RunCli(env, {"platform", "logs", "setlevel", level});
    EXPECT_EQ(o.status, 1);
    // Both lines are the refusal's, in the report.
    device::testing::ExpectRefusedWith(
        o, std::string("Invalid log level ") + level + "\nAllowed values: [critical debug error info warning]\n");
    EXPECT_TRUE(env.device().Requests().empty());
  }

  // An empty map is a valid answer, unlike the null below: the PUT is still sent, with an empty
  // object.
  env.device().ClearRequests();
  env.device().On("GET", path, Reply::Json(200, "{}"));
  o = RunCli(env, {"platform", "logs", "setlevel", "info"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(RequestsTo(env, "PUT", path).size(), 1u);
  EXPECT_EQ(RequestsTo(env, "PUT", path)[0].body, "{}");

  env.device().ClearRequests();
  // For null the two commands differ. Setting a level fails with 1 and sends no PUT, while
  // getlevel prints nothing, not even its banner, and succeeds.
  env.device().On("GET", path, Reply::Json(200, "null"));
  o = RunCli(env, {"platform", "logs", "setlevel", "info"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(device::testing::Shown(o), "Erorr getting Velk log levels! map[]\n") << o.report.dump();
  EXPECT_TRUE(testing::ReportHas(o.report, "Unable to fetch Velk log levels!"));
  EXPECT_TRUE(RequestsTo(env, "PUT", path).empty());
  o = RunCli(env, {"platform", "logs", "getlevel"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");

  // A level that is no string, a reply that is no object and a reply that is no JSON each count as
  // an unexpected failure.
  for (const char* body : {R"({"a":1})", "[]", "x"}) {
    env.device().On("GET", path, Reply::Json(200, body));
    EXPECT_EQ(RunCli(env, {"platform", "logs", "getlevel"}).status, 255) << body;
  }
  // A refused read leaves nothing to set: the same lines as a null map, and no PUT.
  env.device().ClearRequests();
  env.device().On("GET", path, Reply::Json(404, R"({"description":"no levels"})"));
  o = RunCli(env, {"platform", "logs", "setlevel", "info"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(device::testing::Shown(o), "Erorr getting Velk log levels! map[]\n") << o.report.dump();
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Unable to fetch Velk log levels!")) << o.report.dump();
  EXPECT_TRUE(RequestsTo(env, "PUT", path).empty());

  // The GET must answer with a map again, or setlevel would stop before the PUT whose error
  // replies are tried next.
  env.device().On("GET", path, Reply::Json(200, "{}"));
  testing::ExpectErrorReplies(env, {"platform", "logs", "setlevel", "info"}, "PUT", "platform/loglevel");
  testing::ExpectErrorReplies(env, {"platform", "logs", "getlevel"}, "GET", "platform/loglevel");
}

// A set named on the command line is fetched directly; without a name the command first fetches
// the list, shows a menu and then fetches the chosen set.
TEST(VelkMetrics, NamedSetOrMenuWithAll) {
  DeviceEnv env;
  // The wildcard answers for whichever set is asked for, so the tests tell the sets apart by the
  // request's target and not by the output.
  env.device().On("GET", DeviceEnv::ApiPath("velkmetrics/*"), Reply::Json(200, R"({"n":2})"));
  Outcome o = RunCli(env, {"platform", "velkmetrics", "mem ory"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "-------------Velk Metrics----------------\n{\n \"n\": 2\n}\n");
  ASSERT_EQ(env.device().Requests().size(), 1u);
  // The blank in the name is sent as %20, and the single request shows that the list is not
  // consulted for a given name.
  EXPECT_EQ(env.device().Requests()[0].target, DeviceEnv::ApiPath("velkmetrics/mem%20ory"));

  env.device().On("GET", DeviceEnv::ApiPath("velkmetrics"), Reply::Json(200, R"(["cpu","mem"])"));
  const std::string menu =
      "Available Metrics:\n------------------------\n1. cpu\n2. mem\n3. all\n"
      "Choose the metrics file you want to download [1-3] : ";
  struct Case {
    std::string input, target, out;
  };
  // The menu adds "all" after the device's own names, so two names make the range 1 to 3. The word
  // "all" typed at the prompt is not a number, reads as 0 and is refused. Output after a menu
  // choice has no final line break, unlike that of a named set.
  const std::vector<Case> cases = {
      {"3\n", "velkmetrics/all", "-------------Velk Metrics----------------\n{\n \"n\": 2\n}"},
      {"1\n", "velkmetrics/cpu", "-------------Velk Metrics----------------\n{\n \"n\": 2\n}"},
      {"0\n", "", "Invalid metrics id chosen. index :  0\nRetry!\n"},
      {"4\n", "", "Invalid metrics id chosen. index :  4\nRetry!\n"},
      {"all\n", "", "Invalid metrics id chosen. index :  0\nRetry!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    env.device().ClearRequests();
    o = RunCli(env, {"platform", "velkmetrics"}, c.input);
    testing::ExpectShownWithRefusal(o, menu + c.out, "Invalid metrics id chosen");
    auto reqs = env.device().Requests();
    // The first request is for the list; a second follows only for a valid choice. An empty target
    // marks the cases that must stop after the first.
    ASSERT_EQ(reqs.size(), c.target.empty() ? 1u : 2u);
    if (c.target.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(testing::ReportHas(o.report, "Invalid metrics id chosen, retry!"));
    } else {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(reqs[1].target, DeviceEnv::ApiPath(c.target));
    }
  }
  env.device().On("GET", DeviceEnv::ApiPath("velkmetrics"), Reply::Json(200, "[]"));
  o = RunCli(env, {"platform", "velkmetrics"});
  EXPECT_EQ(o.out, "No Velk metrics are available.\n");
  EXPECT_EQ(o.status, 0);
  // An array with an element that is no string ends with 1, while a reply that is no array at all
  // ends with 255.
  env.device().On("GET", DeviceEnv::ApiPath("velkmetrics"), Reply::Json(200, R"(["cpu",1])"));
  EXPECT_EQ(RunCli(env, {"platform", "velkmetrics"}).status, 1);
  env.device().On("GET", DeviceEnv::ApiPath("velkmetrics"), Reply::Json(200, R"({})"));
  EXPECT_EQ(RunCli(env, {"platform", "velkmetrics"}).status, 255);
  testing::ExpectErrorReplies(env, {"platform", "velkmetrics"}, "GET", "velkmetrics");
}

// Covers the order of the dialogue: list, choice, question about detail, then one request for each
// diagnostic shown. The later parts cover failures in the middle of "all" and lists that cannot be
// used.
TEST(Diagnostics, MenuDetailQuestionAndLinks) {
  DeviceEnv env;
  // Slashes at both ends of a link are dropped before it is joined to the API path: "//d/1/full/"
  // is requested as "d/1/full". The second entry has no detail link and the third has null; both
  // mean that the plain url is used even for detailed output.
  env.device().On("GET", DeviceEnv::ApiPath("diagnostic"),
                  Reply::Json(200, R"([{"type":"t1","url":"/d/1/","detail_url":"//d/1/full/"},)"
                                   R"({"type":"t2","url":"d/2"},{"type":"t3","url":"d/3","detail_url":null}])"));
  // Each reply is a quoted literal around its own link, so the printed text shows which link was
  // fetched and that the quotes were removed.
  for (const char* link : {"d/1", "d/1/full", "d/2", "d/3"}) {
    env.device().On("GET", DeviceEnv::ApiPath(link), Reply::Json(200, std::string("\"out ") + link + "\""));
  }
  const std::string menu = "1. t1\n2. t2\n3. t3\n4. all\nChoose the diagnostic [1-4] : ";
  const std::string ask = "Do you want detailed output (y/n)?";
  // The links are those requested after the list, in order, and a null error marks a run that
  // succeeds.
  struct Case {
    std::string input;
    std::vector<std::string> links;
    std::string out;
    const char* error;
  };
  // The answer is y or n in either case; "yes" and a missing answer are refused. A number outside
  // 1 to 4 is refused before the question, so its text lacks the question. Title lines between
  // equals signs appear for "all" but not for a single choice.
  const std::vector<Case> cases = {
      {"4\ny\n",
       {"d/1/full", "d/2", "d/3"},
       ask + "=========t1=========\nout d/1/full\n=========t2=========\nout d/2\n=========t3=========\nout d/3\n",
       nullptr},
      {"4\nN\n",
       {"d/1", "d/2", "d/3"},
       ask + "=========t1=========\nout d/1\n=========t2=========\nout d/2\n=========t3=========\nout d/3\n",
       nullptr},
      {"1\nY\n", {"d/1/full"}, ask + "out d/1/full\n", nullptr},
      {"1\nn\n", {"d/1"}, ask + "out d/1\n", nullptr},
      {"2\ny\n", {"d/2"}, ask + "out d/2\n", nullptr},
      {"3\ny\n", {"d/3"}, ask + "out d/3\n", nullptr},
      {"1\nyes\n", {}, ask, "Please choose either y/n"},
      {"1\n", {}, ask, "Please choose either y/n"},
      {"0\n", {}, "Invalid choice [0]\n", "Invalid choice, retry"},
      {"5\n", {}, "Invalid choice [5]\n", "Invalid choice, retry"},
      {"-2\n", {}, "Invalid choice [-2]\n", "Invalid choice, retry"},
      {"one\n", {}, "Invalid choice [0]\n", "Invalid choice, retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"platform", "diagnostics"}, c.input);
    testing::ExpectShownWithRefusal(o, menu + c.out, "Invalid choice");
    EXPECT_EQ(o.status, c.error ? 1 : 0);
    if (c.error) {
      EXPECT_TRUE(testing::ReportHas(o.report, c.error)) << o.report.dump();
    }
    std::vector<std::string> links;
    for (const auto& r : env.device().Requests()) links.push_back(r.target.substr(DeviceEnv::ApiPath("").size()));
    // What remains after the cut is relative to the API prefix. The first entry is the fetch of
    // the list itself, which every case makes, and it is dropped to leave the diagnostics.
    links.erase(links.begin());
    EXPECT_EQ(links, c.links);
  }

  // The first failing diagnostic of "all" stops the loop.
  env.device().ClearRequests();
  // The title is printed before its request, so the second title appears with nothing below it.
  env.device().On("GET", DeviceEnv::ApiPath("d/2"), Reply::Text(418, "no"));
  Outcome o = RunCli(env, {"platform", "diagnostics"}, "4\nn\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, menu + ask + "=========t1=========\nout d/1\n=========t2=========\n");
  EXPECT_EQ(env.device().Count("GET", DeviceEnv::ApiPath("d/3")), 0u);

  // One that the device refuses does not: the next is shown, and the command fails at the end.
  env.device().ClearRequests();
  // The difference from the case above is the reply: 503 with a JSON description here, 418 with
  // plain text there.
  env.device().On("GET", DeviceEnv::ApiPath("d/2"), Reply::Json(503, R"({"description":"busy"})"));
  o = RunCli(env, {"platform", "diagnostics"}, "4\nn\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, menu + ask + "=========t1=========\nout d/1\n=========t2=========\n=========t3=========\nout d/3\n");
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_FALSE(o.report["success"].get<bool>());
  EXPECT_EQ(testing::DebugMessages(o.report), (std::vector<std::string>{"Server returned 503", "Error - busy"}));

  struct Bad {
    const char* body;
    std::string out;
    int status;
  };
  // An empty array is a success with a message. A wrong or missing member, or an element that is
  // no object, gives 1, and a reply that is no array gives 255. In the failing cases the output is
  // empty, so the entries are checked before the menu is shown.
  const std::vector<Bad> bad = {
      {"[]", "Diagnostics were not returned from Velk.\n", 0},
      {R"([{"type":"t","url":1}])", "", 1},
      {R"([{"type":"t"}])", "", 1},
      {R"([{"type":"t","url":"u","detail_url":2}])", "", 1},
      {R"(["t"])", "", 1},
      {R"({})", "", 255},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    env.device().On("GET", DeviceEnv::ApiPath("diagnostic"), Reply::Json(200, b.body));
    o = RunCli(env, {"platform", "diagnostics"});
    EXPECT_EQ(o.status, b.status);
    EXPECT_EQ(o.out, b.out);
    if (b.status == 1) {
      EXPECT_TRUE(testing::ReportHas(o.report, "Error while reading diagnostic data"));
    }
  }
  testing::ExpectErrorReplies(env, {"platform", "diagnostics"}, "GET", "diagnostic");
}

// DiagnosticText turns a body that is one complete quoted literal into its text, and gives an
// empty text for any other body.
TEST(Diagnostics, QuotedLiteralBodies) {
  struct Case {
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {R"("a\nb")", "a\nb"},
      {R"("\a\b\f\r\t\v\\\"")", "\a\b\f\r\t\v\\\""},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {"`raw \\n\r\nline`", "raw \\n\nline"},
      {"'x'", "x"},
      {R"('\'')", "'"},
      {R"("\/")", "/"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"({"a":1})", ""},
      {R"( "a")", ""},
      {R"("a" )", ""},
      {"\"a\nb\"", ""},
      {R"("\'")", ""},
      {R"('ab')", ""},
      {R"("\400")", ""},
      {"bare", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DiagnosticText(c.body), c.text);
  }
}

}  // namespace
}  // namespace zarn::platform

// The log file commands: information, tail, download, delete and purge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/status.hpp"
#include "device/log_files.hpp"
#include "device_fixture.hpp"
#include "dispatch/keys.hpp"
#include "files_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::InFreshDir;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// The order matters: menus number the files from 1 as they stand here, so answer 2 means b.log.
// The links differ in path, which lets a test answer the download of one file alone.
const char* const THREE_FILES = R"([{"filename":"a.log","download_link":"/dl/a?f=a"},)"
                                R"({"filename":"b.log","download_link":"/dl/b?f=b"},)"
                                R"({"filename":"c.log","download_link":"/dl/c?f=c"}])";

// Besides the statuses, this pins which shapes of body count as an empty list, as a bad reply and
// as no list at all.
TEST(LogInfo, StatusesGoldenAndEmptyLists) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"service", "logs", "info", "a1"},
                             .method = "GET",
                             .endpoint = "service-bundles/a1/logs",
                             .successes = {200},
                             .success = Reply::Json(200, "[]"),
                             .successOut = "This app/service has no log files.\n",
                             .notFound = "Error. Service a1 not found!\n"});

  // Members in the device's order, values in their plain text form.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"),
                  Reply::Json(200, R"([{"filename":"x.log","size":1234567,"download_link":"/dl?f=x",)"
                                   R"("last-modified":"2026-12-16","tags":["a","b"],"meta":{"k":"v","a":null}},)"
                                   R"({"size":0.5,"filename":"y.log","ok":true}])"));
  Outcome o = RunCli(env, {"application", "logs", "info", "a1"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/logs_info.txt");

  struct Case {
    const char* body;
    std::string out;
    int status;
  };
  // null counts as an empty list. A list with an entry that is no object prints nothing, not even
  // its good first record, and ends with 1. A body that is no list, or no JSON, ends with 255.
  const std::vector<Case> cases = {
      {"null", "This app/service has no log files.\n", 0},
      {R"([{"filename":"x.log"},"x"])", "", 1},
      {R"({"filename":"x.log"})", "", 255},
      {"not json", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, c.body));
    o = RunCli(env, {"application", "logs", "info", "a1"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
    // Just the row with the bad entry has a fixed report text; the rows ending with 255 are
    // checked by output and status.
    if (c.status == 1) {
      EXPECT_TRUE(testing::ReportHas(o.report, "Unexpected reply from the device")) << o.report.dump();
    }
  }
}

TEST(LogTail, NamedFileAndCountSendOneRequest) {
  DeviceEnv env;
  // "log_lines" is a list of lists and the first inner list is what gets printed: a and b appear,
  // c does not.
  testing::StatusTable(env, {.args = {"application", "logs", "tail", "a1", "x.log", "25"},
                             .method = "GET",
                             .endpoint = "apps/a1/taillog",
                             .successes = {200},
                             .success = Reply::Json(200, R"({"log_lines":[["a","b"],["c"]]})"),
                             .successOut = "App/Service : a1, Logfile : x.log, viewing last 25 lines\na\nb\n",
                             .notFound = "Error. App a1 not found!\n"});
  auto reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath("apps/a1/taillog"));
  ASSERT_FALSE(reqs.empty());
  // The whole target is compared, so the names, the values and the order of the two parameters are
  // fixed.
  EXPECT_EQ(reqs[0].target, DeviceEnv::ApiPath("apps/a1/taillog?filename=x.log&lines=25"));
  // With both a name and a count given, the list of log files is not fetched, so nothing checks
  // the name beforehand.
  EXPECT_EQ(env.device().Count("GET", DeviceEnv::ApiPath("apps/a1/logs")), 0u);

  struct Case {
    const char* body;
    std::string out;
    int status;
  };
  // The file name holds a blank and is shown unencoded in the heading.
  const std::string head = "App/Service : a1, Logfile : x y, viewing last 1 lines\n";
  // With no lines the notice replaces the heading. Entries that are no strings get a plain text
  // form: 1234567 becomes 1.234567e+06, an object becomes a map with sorted keys, null becomes
  // <nil>, and a line end inside a string is printed as it is. A wrong shape below the top object
  // ends with 1, a top level that is no object with 255.
  const std::vector<Case> cases = {
      {R"({"log_lines":[[]]})", "No log content was returned by the server.\n", 0},
      {R"({"log_lines":[]})", "No log content was returned by the server.\n", 0},
      {R"({"log_lines":[[1234567,{"b":1,"a":[true]},null,"two\nlines"]]})",
       head + "1.234567e+06\nmap[a:[true] b:1]\n<nil>\ntwo\nlines\n", 0},
      {R"({"log_lines":"a"})", "", 1},
      {R"({"log_lines":["a"]})", "", 1},
      {R"({"lines":[["a"]]})", "", 1},
      {R"([["a"]])", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/taillog"), Reply::Json(200, c.body));
    // The count asked for is 1, yet the row with four entries expects all four: the count goes to
    // the device and does not trim what comes back.
    Outcome o = RunCli(env, {"application", "logs", "tail", "a1", "x y", "1"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(LogTail, ChosenFromTheListWithTheCountAsked) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, THREE_FILES));
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/taillog"), Reply::Json(200, R"({"log_lines":[["l1","l2"]]})"));
  // A name without a count is not used: the list is shown and both questions asked.
  Outcome o = RunCli(env, {"application", "logs", "tail", "a1", "x.log"}, "2\n\n");
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/logs_tail.txt");
  auto reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath("apps/a1/taillog"));
  ASSERT_EQ(reqs.size(), 1u);
  // The answer 2 wins over the x.log of the command line, which is ignored because its count is
  // missing.
  EXPECT_EQ(reqs[0].Param("filename"), "b.log");
  // The empty second answer stands for 10 lines.
  EXPECT_EQ(reqs[0].Param("lines"), "10");

  env.device().ClearRequests();
  o = RunCli(env, {"application", "logs", "tail", "a1"}, "3\n50 more\n");
  reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath("apps/a1/taillog"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Param("filename"), "c.log");
  // The first word of the answer is taken, so "50 more" means 50.
  EXPECT_EQ(reqs[0].Param("lines"), "50");

  // An empty list and null both end the command in good order before any question; the offered
  // answer goes unused.
  for (const char* empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, empty));
    o = RunCli(env, {"application", "logs", "tail", "a1"}, "1\n");
    EXPECT_EQ(o.out, "No log files are present.\n");
    EXPECT_EQ(o.status, 0);
  }
  // A record without a text name shows nothing of the list.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, R"([{"filename":"a"},{"size":1}])"));
  o = RunCli(env, {"application", "logs", "tail", "a1"}, "1\n");
  // The first record is fine, but all records are checked before the menu is printed, so the
  // output stays empty. The report counts records from 1, hence "record 2".
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(testing::ReportHas(o.report, "record 2 of the log file list has no text \"filename\""))
      << o.report.dump();
}

// Uses the delete command to test the file menu, since the file name sent shows which entry was
// taken.
TEST(LogMenu, AnswersChooseOrEndTheCommand) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, THREE_FILES));
  env.device().On("DELETE", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Text(200, "ok"));
  const std::string menu = "1. a.log\n2. b.log\n3. c.log\nChoose the log file you want to delete [1-3] : ";
  struct Case {
    const char* input;
    const char* deleted;  // nullptr: none
    int index;            // of the refusal
  };
  // Answers are read with the prefixes of number literals: "0x2" is hexadecimal 2 and picks b.log,
  // while "010" is octal 8 and out of range. Text that is no number, an empty line and the end of
  // input count as 0, which is refused because the entries start at 1.
  const std::vector<Case> cases = {
      {"2\n", "b.log", 0},   {"4\n", nullptr, 4},   {"abc\n", nullptr, 0}, {"\n", nullptr, 0},
      {"010\n", nullptr, 8}, {"0x2\n", "b.log", 0}, {"", nullptr, 0},      {"-1\n", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "logs", "delete", "a1"}, c.input);
    auto deletes = RequestsTo(env, "DELETE", DeviceEnv::ApiPath("apps/a1/logs"));
    // A null "deleted" marks a refusal, so this branch is the one that may use it as text.
    if (c.deleted) {
      EXPECT_EQ(o.out, menu + "Log file " + c.deleted + " successfully deleted\n");
      EXPECT_EQ(o.status, 0);
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_EQ(deletes[0].Param("filename"), c.deleted);
    } else {
      // The refusal names the number as it was understood, not as it was typed: "010" is reported
      // as 8 and "abc" as 0. The menu stands before it in the output.
      testing::ExpectRefusedWith(o, "Invalid file chosen. index :  " + std::to_string(c.index) + "\nRetry!\n", menu);
      EXPECT_EQ(o.status, 1);
      // A refused answer must end the command before any DELETE is sent; "Retry!" is a message and
      // not a second question.
      EXPECT_TRUE(deletes.empty());
      EXPECT_TRUE(testing::ReportHas(o.report, "Invalid file chosen, retry!")) << o.report.dump();
    }
  }
}

TEST(LogDelete, ByNameWithoutAListAndPurge) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"service", "logs", "purge", "s1"},
                             .method = "DELETE",
                             .endpoint = "service-bundles/s1/logs",
                             .successes = {200},
                             .success = Reply::Text(200, "ok"),
                             .successOut = "All application log files are successfully purged\n",
                             .notFound = "Error. Service s1 not found!\n"});
  auto purges = RequestsTo(env, "DELETE", DeviceEnv::ApiPath("service-bundles/s1/logs"));
  ASSERT_FALSE(purges.empty());
  // A purge is the same DELETE as for a single file, but with an empty filename. Code that sends
  // this request therefore has to keep an empty name from slipping in where one file is meant.
  EXPECT_EQ(purges[0].target, DeviceEnv::ApiPath("service-bundles/s1/logs?filename="));

  env.device().ClearRequests();
  env.device().On("DELETE", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Text(200, "ok"));
  Outcome o = RunCli(env, {"application", "logs", "delete", "a1", "gone & away.log"});
  EXPECT_EQ(o.out, "Log file gone & away.log successfully deleted\n");
  auto reqs = env.device().Requests();
  // Exactly one request: a name given on the command line is not looked up in the list first, so
  // no answer for the list is needed.
  ASSERT_EQ(reqs.size(), 1u);
  // The ampersand must be encoded, as it would otherwise end the filename parameter; the blanks
  // become plus signs.
  EXPECT_EQ(reqs[0].target, DeviceEnv::ApiPath("apps/a1/logs?filename=gone+%26+away.log"));
}

TEST(LogDownload, NamedFileByTheDevicesLink) {
  DeviceEnv env;
  // The download is stored under a relative name, so the test works in a directory of its own.
  InFreshDir dir;
  // app.log is listed twice with different links. The request expected below goes to /dl/x, so the
  // later record wins.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"),
                  Reply::Json(200, R"([{"filename":"app.log","download_link":"/dl/old?f=app.log"},)"
                                   R"({"filename":"other.log","download_link":"/dl/o?f=o"},)"
                                   R"({"filename":"app.log","download_link":"/dl/x?f=app.log"}])"));
  env.device().On("GET", "/dl/x", Reply::Text(200, "line 1\nline 2\n"));
  Outcome o = RunCli(env, {"application", "logs", "download", "a1", "app.log"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Retrieved log file successfully. Content stored at a1-YXBwLmxvZw==\n");
  EXPECT_EQ(support::ReadFile(dir.file("a1-YXBwLmxvZw==")), "line 1\nline 2\n");
  auto reqs = env.device().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, DeviceEnv::ApiPath("apps/a1/logs"));
  // The token travels as a query parameter, joined with "&" because the link already has a query.
  // The next check makes sure it is not sent in the header as well.
  EXPECT_EQ(reqs[1].target, "/dl/x?f=app.log&tokenid=token-0");
  EXPECT_FALSE(reqs[1].HasHeader("X-Token-Id"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a1-YXBwLmxvZw==").c_str(), &st), 0);
  // The expected mode depends on the process's umask: with 022 it is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~util::CurrentUmask());
  // Comparing the whole set of names also shows that no temporary file is left behind.
  EXPECT_EQ(dir.Names(), std::set<std::string>{"a1-YXBwLmxvZw=="});

  // Chosen by number, under a service: the same file name, the noun from the key.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1/logs"), Reply::Json(200, THREE_FILES));
  // The list succeeds and just the download gives 404, yet the message says that the service was
  // not found, not the file.
  env.device().On("GET", "/dl/c", Reply::Status(404));
  o = RunCli(env, {"service", "logs", "download", "s1"}, "3\n");
  testing::ExpectRefusedWith(o, "Error. Service s1 not found!\n",
                             "1. a.log\n2. b.log\n3. c.log\nChoose the log file you want to download [1-3] : ");
  EXPECT_EQ(o.status, 1);
}

TEST(LogDownload, RefusalsWriteNothing) {
  DeviceEnv env;
  InFreshDir dir;
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"),
                  Reply::Json(200, R"([{"filename":"???","download_link":"/dl/q?f=q"},)"
                                   R"({"filename":"empty.log","download_link":"/dl/e?f=e"},)"
                                   R"({"filename":"far.log","download_link":"@127.0.0.2/x?f=far"},)"
                                   R"({"filename":"up.log","download_link":"http://127.0.0.2/x?f=up"}])"));
  env.device().On("GET", "/dl/q", Reply::Text(200, "q"));
  env.device().On("GET", "/dl/e", Reply::Text(200, ""));
  struct Case {
    const char* name;
    std::string out;
    int status;
    size_t requests;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"???", "", 255, 1, "Refused the file name \"a1-Pz8/\""},
      {"empty.log", "Requested log file has no content\n", 0, 2, nullptr},
      {"far.log", "", 1, 1, "@127.0.0.2/x?f=far"},
      {"up.log", "", 1, 1, "http://127.0.0.2/x?f=up"},
      {"nope.log", "", 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "logs", "download", "a1", c.name});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(env.device().Requests().size(), c.requests);
    EXPECT_TRUE(dir.Names().empty());
    if (c.reported) {
      EXPECT_TRUE(testing::ReportHas(o.report, c.reported)) << o.report.dump();
    }
    // This message is expected among the errors of the run, while the row's printed output stays
    // empty.
    if (std::string(c.name) == "nope.log") {
      EXPECT_EQ(o.errors, std::vector<std::string>{"Invalid filename nope.log"});
    }
  }
}

TEST(LogDownload, ReplacesALinkAndShowsNoTokenInTheDump) {
  DeviceEnv env;
  InFreshDir dir;
  auto config = env.DefaultConfig();
  // Debug mode writes the requests to the error output, which is why that output is captured
  // around the run.
  config.global.debug = true;
  env.WriteConfig(config);
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/logs"),
                  Reply::Json(200, R"([{"filename":"app.log","download_link":"/dl/x?f=app.log"}])"));
  env.device().On("GET", "/dl/x", Reply::Text(200, "new"));
  // The link stands at the name the download will use and points to this file. Opening that name
  // for writing would follow the link and overwrite "keep".
  fakes::WriteTestFile(dir.file("victim"), "keep");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("a1-YXBwLmxvZw==").c_str()), 0);
  ::testing::internal::CaptureStderr();
  Outcome o = RunCli(env, {"application", "logs", "download", "a1", "app.log"});
  std::string dump = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(support::ReadFile(dir.file("victim")), "keep");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(::lstat(dir.file("a1-YXBwLmxvZw==").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(support::ReadFile(dir.file("a1-YXBwLmxvZw==")), "new");
  // The dump must still show the request, with the token value masked; the next two checks look
  // for the token in both outputs.
  EXPECT_NE(dump.find("GET /dl/x?f=app.log&tokenid=******"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(fakes::TEST_TOKEN), std::string::npos) << dump;
  EXPECT_EQ(o.out.find(fakes::TEST_TOKEN), std::string::npos) << o.out;
}

// The platform's log download runs the same step with its own key and the id "plog".
TEST(LogDownload, TheStepTakesItsNounFromTheKey) {
  DeviceEnv env;
  InFreshDir dir;
  auto cfg = env.LoadConfig();
  env.device().On("GET", "/plt/dl", Reply::Text(200, "platform log"));
  env.device().On("GET", "/plt/gone", Reply::Status(404));
  struct Case {
    const char* link;
    std::string out;
  };
  // The same step is called directly with a ready link, so no list is answered or needed. The
  // first row stores the file, the second meets a 404, where the id given stands in the message
  // like the name of a service.
  const std::vector<Case> cases = {
      {"/plt/dl?f=app.log", "Retrieved log file successfully. Content stored at plog-YXBwLmxvZw==\n"},
      {"/plt/gone?f=app.log", "Error. Service plog not found!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    testing::RunScope scope("");
    ::testing::internal::CaptureStdout();
    util::Error err = _downloadLogFile(*cfg, Kind::Service, "plog", "app.log", c.link);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    // The expected text also decides the expected error: a row starting with "Error." must return
    // a RequestRefused, and the other row no error at all.
    EXPECT_EQ(err.Is<session::RequestRefused>(), c.out.starts_with("Error.")) << err.Text();
    EXPECT_EQ(static_cast<bool>(err), c.out.starts_with("Error.")) << err.Text();
  }
  // Read after both rows, so it also shows that the 404 of the second left the stored file as it
  // was, although both use the same name.
  EXPECT_EQ(support::ReadFile(dir.file("plog-YXBwLmxvZw==")), "platform log");
}

}  // namespace
}  // namespace zarn::device

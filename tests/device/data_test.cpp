// The configuration text, the data mount download and the application data commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_fixture.hpp"
#include "files_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::InFreshDir;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// A "config" of null is a success with nothing to store, so the table run expects the message and
// no file name.
TEST(GetConfig, WritesTheTextByteForByte) {
  DeviceEnv env;
  InFreshDir dir;
  testing::StatusTable(env, {.args = {"service", "getconfig", "s1"},
                             .method = "GET",
                             .endpoint = "service-bundles/s1/config",
                             .successes = {200},
                             .success = Reply::Json(200, R"({"config":null})"),
                             .successOut = "No config information available.\n",
                             .notFound = "Error. Service s1 not found!\n"});

  // Holds a two-byte UTF-8 letter, a CRLF, a tab and no final line end, so any newline translation
  // or added line end shows. The hex escape ends at "l" because that is no hex digit; a letter
  // from a to f there would be taken into it.
  const std::string text = "[main]\nkey = v\xc3\xa4lue\r\n\tlast";
  // A null member beside "config" does not disturb the reading, unlike the number in a row below.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/config"),
                  Reply::Json(200, nlohmann::json{{"config", text}, {"other", nullptr}}.dump()));
  Outcome o = RunCli(env, {"application", "getconfig", "a1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Retrieved config successfully. Content stored at a1-package_config.ini\n");
  EXPECT_EQ(support::ReadFile(dir.file("a1-package_config.ini")), text);
  // The loop below expects an empty folder after each run.
  dir.Clear();

  struct Case {
    const char* body;
    std::string out;
    int status;
  };
  // An empty or absent "config" counts as no information and succeeds. A reply that is null, a
  // list, or an object with a number in any member fails as a whole with 255, even when "config"
  // itself is a good string.
  const std::vector<Case> cases = {
      {R"({"config":""})", "No config information available.\n", 0},
      {R"({"other":"x"})", "No config information available.\n", 0},
      {"null", "", 255},
      {R"({"config":5})", "", 255},
      {R"({"config":"x","n":1})", "", 255},
      {R"(["x"])", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/config"), Reply::Json(200, c.body));
    o = RunCli(env, {"application", "getconfig", "a1"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(dir.Names().empty());
  }
}

// The extra argument after the file path is accepted and has no effect on the request.
TEST(SetConfig, SendsTheFileAsOneTextWithoutAContentType) {
  DeviceEnv env;
  InFreshDir dir;
  fakes::WriteTestFile(dir.file("cfg.ini"), "a=1");
  testing::StatusTable(env, {.args = {"service", "setconfig", "s1", dir.file("cfg.ini"), "ignored"},
                             .method = "PUT",
                             .endpoint = "service-bundles/s1/config",
                             .successes = {200},
                             .success = Reply::Text(200, "ok"),
                             .successOut = "Successfully updated apps configuration.\n",
                             .notFound = "Error. Service s1 not found!\n"});
  // The table clears the recorded requests before each status, so what is left here comes from its
  // last round, the 500. The request is the same whatever the reply.
  auto reqs = RequestsTo(env, "PUT", DeviceEnv::ApiPath("service-bundles/s1/config"));
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body, R"({"config":"a=1"})");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));

  env.device().On("PUT", DeviceEnv::ApiPath("apps/a1/config"), Reply::Text(200, "ok"));
  // The bytes ff and fe are never valid in UTF-8. Each one is sent as its own replacement
  // character (ef bf bd), so two bad bytes become two characters, while "<&>" and the line end
  // arrive unchanged.
  fakes::WriteTestFile(dir.file("bad.ini"), "k=\xff\xfe<&>\n");
  Outcome o = RunCli(env, {"application", "setconfig", "a1", dir.file("bad.ini")});
  EXPECT_EQ(o.status, 0);
  reqs = RequestsTo(env, "PUT", DeviceEnv::ApiPath("apps/a1/config"));
  ASSERT_EQ(reqs.size(), 1u);
  // Compared after parsing, so the way the sender escapes characters in the JSON text does not
  // matter.
  auto sent = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(sent, (nlohmann::json{{"config", "k=\xef\xbf\xbd\xef\xbf\xbd<&>\n"}}));

  env.device().ClearRequests();
  // A missing file, a folder and an empty path all fail while the text is read, so the command
  // ends with 255 before anything is sent.
  for (const std::string& path : {dir.file("missing.ini"), dir.path(), std::string()}) {
    SCOPED_TRACE(path);
    o = RunCli(env, {"application", "setconfig", "a1", path});
    EXPECT_EQ(o.status, 255);
    EXPECT_TRUE(env.device().Requests().empty());
  }
}

TEST(DataMount, DownloadsTheArchiveOfTheId) {
  DeviceEnv env;
  InFreshDir dir;
  // The body is no real archive despite its media type: the command stores the bytes as they come
  // and does not look inside. Its length is the 1024 of the "Read bytes" line.
  const std::string body(1024, '\x1f');
  testing::StatusTable(env, {.args = {"service", "datamount", "download", "x"},
                             .method = "GET",
                             .endpoint = "service-bundles/x/datamount",
                             .successes = {200},
                             .success = Reply{200, body, "application/gzip", {}},
                             .successOut = "Read bytes :  1024\nDatamount Content for x is downloaded at "
                                           "x-datamount.tar.gz\n",
                             .notFound = "Error. Service x not found!\n"});
  EXPECT_EQ(support::ReadFile(dir.file("x-datamount.tar.gz")), body);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"x-datamount.tar.gz"}) << "no failure left a file";

  // An id that would name a file elsewhere sends nothing; one whose parts climb is refused as an id
  // first.
  for (const std::string id : {"a/x", "../x"}) {
    SCOPED_TRACE(id);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"application", "datamount", "download", id});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(env.device().Requests().empty());
    // The two refusals come from different checks. "a/x" passes as an id and fails as a local file
    // name, which the report's debug messages show; "../x" fails as an id, and its line is the
    // report's one error.
    if (id == "a/x") {
      EXPECT_TRUE(testing::ReportHas(o.report, "Refused the file name \"a/x-datamount.tar.gz\"")) << o.report.dump();
    } else {
      testing::ExpectRefusedWith(
          o, "Refused the id or name \"../x\": the request would reach another resource than the one named");
    }
    // The archive saved by the table run is still there on purpose, so the check also shows that a
    // refused id leaves an existing file in place.
    EXPECT_EQ(dir.Names(), std::set<std::string>{"x-datamount.tar.gz"});
  }
}

// The Content-Disposition header decides that a reply is saved to a file: the media type here is
// text/plain, which without that header leaves no saved file message.
TEST(AppDataView, AttachmentsAreSavedUnderTheirCheckedName) {
  DeviceEnv env;
  InFreshDir dir;
  const std::string route = DeviceEnv::ApiPath("apps/a1/appdata/logs/r");
  auto attachment = [](std::string disposition) {
    return Reply{200, "report body", "text/plain", {{"Content-Disposition", std::move(disposition)}}};
  };
  struct Case {
    const char* disposition;
    const char* saved;  // nullptr: refused
  };
  // Folder parts are cut, so "../../etc/report.txt" is saved as "report.txt" in the current
  // folder. The word "attachment" need not come first, and quotes around the name are removed. A
  // missing name, a dot file's name and ".." are refused.
  const std::vector<Case> cases = {
      {"attachment; filename=../../etc/report.txt", "report.txt"},
      {R"(inline; attachment; filename="q.txt"; size=11)", "q.txt"},
      {"attachment", nullptr},
      {"attachment; filename=.bashrc", nullptr},
      {"attachment; filename=..", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    env.device().On("GET", route, attachment(c.disposition));
    Outcome o = RunCli(env, {"application", "appdata", "view", "a1", "logs/r"});
    if (c.saved) {
      EXPECT_EQ(o.status, 0);
      // The 11 bytes are the length of "report body". The line names the path as asked for and, at
      // its end, the local name from the header.
      EXPECT_EQ(o.out, std::string("Downloading file logs/r\nRead bytes :  11\nFile logs/r is downloaded at ") +
                           c.saved + "\n");
      EXPECT_EQ(support::ReadFile(dir.file(c.saved)), "report body");
      EXPECT_EQ(dir.Names(), std::set<std::string>{c.saved});
    } else {
      EXPECT_EQ(o.status, 1);
      // Nothing is printed on a refusal, because the "Downloading" line comes only once the name
      // is accepted; the core download prints its line earlier.
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(dir.Names().empty());
      EXPECT_TRUE(testing::ReportHas(o.report, "Refused the attachment")) << o.report.dump();
    }
    dir.Clear();
  }

  // A file of the attachment's name that is a link: the link is replaced, its target kept.
  fakes::WriteTestFile(dir.file("victim"), "keep");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("report.txt").c_str()), 0);
  env.device().On("GET", route, attachment("attachment; filename=report.txt"));
  Outcome o = RunCli(env, {"application", "appdata", "view", "a1", "logs/r"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(support::ReadFile(dir.file("victim")), "keep");
  struct stat st {};
  // lstat looks at the entry itself. With stat a surviving link would be followed to its target
  // and pass as a regular file too.
  ASSERT_EQ(::lstat(dir.file("report.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(support::ReadFile(dir.file("report.txt")), "report body");
}

// Replies without an attachment header save nothing, so no fresh folder is needed. Without a path
// argument the request ends in "appdata/" and the messages show an empty path.
TEST(AppDataView, ListingsAndOtherReplies) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"service", "appdata", "view", "s1"},
                             .method = "GET",
                             .endpoint = "service-bundles/s1/appdata/",
                             .successes = {200},
                             .success = Reply::Json(200, "[]"),
                             .successOut = "Directory Listing for path: \nNo content found in path \n",
                             .notFound = "Error. Service s1 not found!\n"});

  // The path keeps its leading slash and is appended after "appdata/", which gives the double
  // slash.
  const std::string route = DeviceEnv::ApiPath("apps/a1/appdata//logs");
  // The media type is in mixed case to show that the match ignores case. The entries cover a
  // fractional size, a name with a space, a name longer than thirty characters and an unfamiliar
  // type; the golden file fixes how they are laid out.
  env.device().On("GET", route,
                  Reply{200,
                        R"([{"name":"a.txt","type":"file","size":1536},{"name":"sub dir","type":"dir","size":4096.5},)"
                        R"({"name":"a-name-longer-than-thirty-characters","type":"fifo!","size":0}])",
                        "Application/JSON",
                        {}});
  Outcome o = RunCli(env, {"application", "appdata", "view", "a1", "/logs"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/appdata_listing.txt");
  auto reqs = RequestsTo(env, "GET", route);
  ASSERT_EQ(reqs.size(), 1u);
  // The target is the request line's raw form, so this also shows that the double slash is not
  // collapsed and no query is added.
  EXPECT_EQ(reqs[0].target, route);

  struct Case {
    Reply reply;
    std::string out;
    int status;
  };
  const std::string heading = "Directory Listing for path: /logs\n";
  // A null listing counts as an empty one. A media type with a charset parameter is not taken as a
  // listing, so "[]" then prints nothing on standard output, like plain text, and still succeeds.
  // The heading is printed before the content is decoded: it stays even when an entry is broken
  // (status 1) or the reply is no list (status 255).
  const std::vector<Case> cases = {
      {Reply::Json(200, "null"), heading + "No content found in path /logs\n", 0},
      {Reply{200, "[]", "application/json; charset=utf-8", {}}, "", 0},
      {Reply::Text(200, "plain"), "", 0},
      {Reply::Json(200, R"([{"name":"a","type":"file","size":"big"}])"), heading, 1},
      {Reply::Json(200, R"([7])"), heading, 1},
      {Reply::Json(200, R"({"name":"a"})"), heading, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    env.device().On("GET", route, c.reply);
    o = RunCli(env, {"application", "appdata", "view", "a1", "/logs"});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(AppDataUpload, StreamsTheFileToTheTargetPath) {
  DeviceEnv env;
  InFreshDir dir;
  fakes::WriteTestFile(dir.file("a.txt"), "hello appdata\n");
  // The location shown to the user comes from Content-Location and not from the target argument;
  // the reply's body follows on a line of its own.
  Reply created{201, "stored", "text/plain", {{"Content-Location", "/data/logs/a.txt"}}};
  // Leading slashes of the target are dropped, so "///logs/a.txt" is sent as "logs/a.txt". Both
  // 200 and 201 succeed here, each with the reply above under its own status.
  testing::StatusTable(env, {.args = {"application", "appdata", "upload", "a1", dir.file("a.txt"), "///logs/a.txt"},
                             .method = "POST",
                             .endpoint = "apps/a1/appdata/logs/a.txt",
                             .successes = {200, 201},
                             .success = created,
                             .successOut = "Upload Successful. File is available at :  /data/logs/a.txt\nstored\n",
                             .notFound = "Error. App a1 not found!\n"});
  auto reqs = RequestsTo(env, "POST", DeviceEnv::ApiPath("apps/a1/appdata/logs/a.txt"));
  ASSERT_FALSE(reqs.empty());
  // The file goes out as the raw body, not wrapped in JSON as the configuration text is.
  EXPECT_EQ(reqs[0].body, "hello appdata\n");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain; charset=utf-8");

  env.device().ClearRequests();
  // A missing file has its own refusal line and status 1. A folder exists but cannot be sent as a
  // file, and ends with 255.
  Outcome o = RunCli(env, {"application", "appdata", "upload", "a1", dir.file("none.txt"), "x"});
  testing::ExpectRefusedWith(o, "Specified file " + dir.file("none.txt") + " not found!\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(testing::ReportHas(o.report, "Specified file not found! : " + dir.file("none.txt"))) << o.report.dump();
  o = RunCli(env, {"application", "appdata", "upload", "a1", dir.path(), "x"});
  EXPECT_EQ(o.status, 255);
  // Covers both failed uploads, since the requests were cleared once, before the first of them.
  EXPECT_TRUE(env.device().Requests().empty());
}

// Unlike an upload, a delete sends the path with its leading slash, so the endpoint holds
// "appdata//logs".
TEST(AppDataDelete, KeepsALeadingSlash) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"service", "appdata", "delete", "s1", "/logs/old file"},
                             .method = "DELETE",
                             .endpoint = "service-bundles/s1/appdata//logs/old file",
                             .successes = {200},
                             .success = Reply::Text(200, "ok"),
                             .successOut = "File or Directory /logs/old file successfully deleted!\n",
                             .notFound = "Error. Service s1 not found!\n"});
  auto reqs = RequestsTo(env, "DELETE", DeviceEnv::ApiPath("service-bundles/s1/appdata//logs/old file"));
  ASSERT_FALSE(reqs.empty());
  // The route above is matched on the decoded path; the target shows what went over the wire,
  // where the space is escaped as %20 and the slashes are left alone.
  EXPECT_EQ(reqs[0].target, DeviceEnv::ApiPath("service-bundles/s1/appdata//logs/old%20file"));
}

// A "." or ".." segment of a data path, resolved by a device or proxy that decodes before it
// routes, would reach the data area's parent or the application itself ("a1/appdata/.." is
// "a1"): the path is refused as a single id is, and nothing is sent. Empty segments stay.
TEST(AppData, APathWithADotSegmentIsRefusedBeforeAnyRequest) {
  DeviceEnv env;
  InFreshDir dir;
  fakes::WriteTestFile(dir.file("f.txt"), "data");
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the path named in the line
  };
  std::vector<Case> cases;
  // Each group adds 5 paths for two commands, 4 upload targets and the slashed one: 15 rows, so 30
  // in all, and each runs in both modes.
  for (const char* group : {"application", "service"}) {
    // The dot segments stand alone, in the middle and at the end. "x/.." is refused too, although
    // it would resolve to the data area itself and not above it.
    for (const char* path : {"..", ".", "a/./b", "logs/../..", "x/.."}) {
      cases.push_back({{group, "appdata", "delete", "a1", path}, path});
      cases.push_back({{group, "appdata", "view", "a1", path}, path});
    }
    // The uploaded file exists, so a refusal can come only from the target and not from a missing
    // file.
    for (const char* target : {"../x", "a/./b", "x/..", "."}) {
      cases.push_back({{group, "appdata", "upload", "a1", dir.file("f.txt"), target}, target});
    }
    // The leading "/" characters of a target go before it is built.
    cases.push_back({{group, "appdata", "upload", "a1", dir.file("f.txt"), "//../x"}, "../x"});
  }
  for (const bool interactive : {false, true}) {
    for (const auto& c : cases) {
      std::string shown;
      for (const auto& a : c.args) shown += " " + a;
      SCOPED_TRACE((interactive ? "interactive" : "") + shown);
      env.device().ClearRequests();
      Outcome o = RunCli(env, c.args, "", interactive);
      const std::string line =
          "Refused the id or name \"" + c.refused + "\": the request would reach another resource than the one named\n";
      EXPECT_EQ(o.status, 1);
      // An interactive run has no report, so the refusal is expected on standard output; a
      // non-interactive run has it as the report's only error and prints nothing before it.
      if (interactive) {
        // The dispatcher's own lines, then the refusal alone.
        EXPECT_EQ(o.out, "Currently active profile :  default\nCommand Name:  " + c.args[0] + "-appdata-" + c.args[2] +
                             "\n" + line);
      } else {
        testing::ExpectRefusedWith(o, line);
        // Stops here when no report was found, since reading "success" from a null value as a bool
        // would throw.
        ASSERT_TRUE(o.report.is_object()) << o.out;
        EXPECT_FALSE(o.report["success"].get<bool>());
      }
      // Adds one failure per request, naming its method and target, which tells more than a wrong
      // count.
      for (const auto& r : env.device().Requests()) ADD_FAILURE() << "sent " << r.method << " " << r.target;
      EXPECT_EQ(dir.Names(), std::set<std::string>{"f.txt"});
    }
  }

  // Names that only hold dots, and empty segments, still go as they are.
  env.device().On("DELETE", DeviceEnv::ApiPath("apps/a1/appdata/a//...b/.c"), Reply::Text(200, "ok"));
  // "...b" and ".c" begin with dots but are ordinary names, since only a segment that is exactly
  // "." or ".." is refused. The empty segment between the slashes must reach the device too, or
  // the route would not match.
  Outcome o = RunCli(env, {"application", "appdata", "delete", "a1", "a//...b/.c"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "File or Directory a//...b/.c successfully deleted!\n");
}

}  // namespace
}  // namespace zarn::device

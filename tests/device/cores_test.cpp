// The core file commands: the numbered list and the download by name or number.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_fixture.hpp"
#include "fakes/raw_server.hpp"
#include "files_fixture.hpp"
#include "util/files.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::InFreshDir;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

// Each entry is an array of name and size. The rows cover an integer, a fraction with an extra
// third element that the listing leaves out, and a zero size; the last name has a folder part, so
// the listed name and the saved name differ.
const char* const THREE_CORES = R"([["core.1",2048],["core.2",1.5,"extra"],["dir/core.3",0]])";
// The printed form of that reply: numbers start at 1, names keep their folder part, and sizes have
// six decimals, so 1.5 becomes 1.500000.
const std::string THREE_LISTED =
    "Core file list:\n------------------------\n1. core.1 (2048.000000 bytes)\n2. core.2 (1.500000 bytes)\n"
    "3. dir/core.3 (0.000000 bytes)\n";

// Only 200 succeeds for this command: the table's 201 round expects the generic "Server returned
// 201" line and exit status 1.
TEST(CoreList, StatusesGoldenAndShapes) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"service", "cores", "list", "s1"},
                             .method = "GET",
                             .endpoint = "service-bundles/s1/corefiles",
                             .successes = {200},
                             .success = Reply::Json(200, "[]"),
                             .successOut = "No core files are present.\n",
                             .notFound = "Error. Service s1 not found!\n"});
  env.device().On("GET", DeviceEnv::ApiPath("apps/x/corefiles"),
                  Reply::Json(200, R"([["core.1",2048],["core.2",1e6]])"));
  Outcome o = RunCli(env, {"application", "cores", "list", "x"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/cores_list.txt");

  struct Case {
    const char* body;
    std::string out;
    int status;
  };
  // A null reply counts as an empty list. A bad pair inside the list (size missing, name not a
  // string, size not a number) ends with status 1, while an entry that is no array, or an object
  // in place of the list, ends with 255.
  const std::vector<Case> cases = {
      {"null", "No core files are present.\n", 0},
      {R"([["a",1],["b"]])", "", 1},
      {R"([[1,2]])", "", 1},
      {R"([["a","2"]])", "", 1},
      {R"([["a",1],"b"])", "", 255},
      {R"({"a":1})", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", DeviceEnv::ApiPath("apps/x/corefiles"), Reply::Json(200, c.body));
    // A download without a name fetches the list first. The input holds a choice, yet no prompt is
    // expected in the output, because an empty or unreadable list ends the command before the
    // question.
    o = RunCli(env, {"application", "cores", "download", "x"}, "1\n");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
  }
}

// The table run covers the statuses with a plain name and leaves x-core.42 behind, so the folder
// is cleared before the rows below compare its exact content.
TEST(CoreDownload, ByNameSavedUnderTheLocalName) {
  DeviceEnv env;
  InFreshDir dir;
  const std::string route = DeviceEnv::ApiPath("apps/x/corefiles");
  testing::StatusTable(env, {.args = {"application", "cores", "download", "x", "core.42"},
                             .method = "GET",
                             .endpoint = "apps/x/corefiles",
                             .successes = {200},
                             .success = Reply{200, "CORE", "application/octet-stream", {}},
                             .successOut = "Downloading file core.42\nRead bytes :  4\nApp corefile successfully "
                                           "downloaded at x-core.42\n",
                             .notFound = "Error. App x not found!\n"});
  EXPECT_EQ(support::ReadFile(dir.file("x-core.42")), "CORE");
  dir.Clear();

  struct Case {
    const char* name;
    std::string disposition;
    const char* saved;  // nullptr: refused
  };
  // Without a file name in the header, the local name is the id, a dash and the last part of the
  // core's name, trailing slash dropped: "var/crash/" gives "x-crash". A name in the header
  // replaces all of that, reduced to its last part: "../core.7" gives "core.7", with no "x-". An
  // attachment without a name, or with a dot file's name, is refused.
  const std::vector<Case> cases = {
      {"var/crash/core.9", "", "x-core.9"},
      {"var/crash/", "", "x-crash"},
      {"core.8", "attachment; filename=../core.7", "core.7"},
      {"core.8", "inline", "x-core.8"},
      {"core.8", "attachment;", nullptr},
      {"core.8", "attachment; filename=.zarnctlcfg.yaml", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.disposition));
    env.device().ClearRequests();
    Reply reply{200, "CORE", "application/octet-stream", {}};
    // Rows without a disposition get no header at all, rather than one with an empty value.
    if (!c.disposition.empty()) reply.headers.emplace_back("Content-Disposition", c.disposition);
    env.device().On("GET", route, reply);
    Outcome o = RunCli(env, {"application", "cores", "download", "x", c.name});
    auto reqs = RequestsTo(env, "GET", route);
    ASSERT_EQ(reqs.size(), 1u);
    // The device is asked for the full name as typed; only the local file name is shortened.
    EXPECT_EQ(reqs[0].Param("corefile"), c.name);
    if (c.saved) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, std::string("Downloading file ") + c.name + "\nRead bytes :  4\nApp corefile successfully " +
                           "downloaded at " + c.saved + "\n");
      EXPECT_EQ(support::ReadFile(dir.file(c.saved)), "CORE");
      // Comparing the whole folder also catches a leftover partial file or a second copy under
      // another name.
      EXPECT_EQ(dir.Names(), std::set<std::string>{c.saved});
    } else {
      EXPECT_EQ(o.status, 1);
      // The "Downloading" line is printed before the reply's header is judged, so it stays on
      // standard output even when the attachment is refused.
      EXPECT_EQ(o.out, std::string("Downloading file ") + c.name + "\n");
      EXPECT_TRUE(dir.Names().empty());
      EXPECT_TRUE(testing::ReportHas(o.report, "Refused the attachment")) << o.report.dump();
    }
    dir.Clear();
  }
}

TEST(CoreDownload, ChosenByNumber) {
  DeviceEnv env;
  InFreshDir dir;
  // The list and the download share one route, so the reply depends on whether the request carries
  // a "corefile" parameter.
  env.device().On("GET", DeviceEnv::ApiPath("service-bundles/s1/corefiles"), [](const fakes::RecordedRequest& r) {
    return r.Param("corefile").empty() ? Reply::Json(200, THREE_CORES)
                                       : Reply{200, "C3", "application/octet-stream", {}};
  });
  const std::string prompt = "Choose the core file you want to download [1-3] : ";
  struct Case {
    const char* input;
    int index;  // of the refusal, when nothing is downloaded
    bool downloads;
  };
  // Spaces around a number are accepted. "010" is read as decimal 10, not octal 8, and is out of
  // range; "0x2", a word and an ended input all give index 0, which is refused like a typed 0.
  const std::vector<Case> cases = {
      {"3\n", 0, true}, {"0\n", 0, false},    {"4\n", 4, false},   {"word\n", 0, false},
      {"", 0, false},   {"010\n", 10, false}, {"0x2\n", 0, false}, {" 3 \n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // This drops the recorded requests only: the reply set before the loop has to serve each row,
    // and the counts below are per run.
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"service", "cores", "download", "s1"}, c.input);
    auto reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath("service-bundles/s1/corefiles"));
    if (c.downloads) {
      // The prompt has no line end and the input is not echoed, so the "Downloading" line follows
      // it directly.
      EXPECT_EQ(o.out, THREE_LISTED + prompt +
                           "Downloading file dir/core.3\nRead bytes :  2\nService corefile successfully downloaded at "
                           "s1-core.3\n");
      EXPECT_EQ(o.status, 0);
      // The first request fetches the list and the second the chosen core, under its full name
      // from the list.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].Param("corefile"), "dir/core.3");
      EXPECT_EQ(support::ReadFile(dir.file("s1-core.3")), "C3");
    } else {
      testing::ExpectRefusedWith(o, "Invalid file chosen. index :  " + std::to_string(c.index) + "\nRetry!\n",
                                 THREE_LISTED + prompt);
      EXPECT_EQ(o.status, 1);
      // The one request is the list; a refused choice sends no download.
      EXPECT_EQ(reqs.size(), 1u);
      EXPECT_TRUE(testing::ReportHas(o.report, "Invalid file chosen, retry!")) << o.report.dump();
    }
    dir.Clear();
  }
}

// A device that cuts the body off, or whose body cannot be stored: the read or save line, the
// command's error, and nothing left in the folder.
TEST(CoreDownload, ACutOffBodyOrAFailedSaveLeavesNothing) {
  DeviceEnv env;
  InFreshDir dir;
  // The head promises 100000 bytes and only 50000 follow, so the client sees the body end early
  // after a good status.
  fakes::RawServer cutting([](int fd, const std::atomic<bool>&) {
    fakes::RawServer::ReadHead(fd);
    fakes::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'c'));
  });
  auto config = env.DefaultConfig();
  // The raw server speaks plain HTTP, so the default profile is pointed at it. The configuration
  // must be written before the runs, since RunCli puts the default one in place only when the test
  // wrote none.
  config.profiles["default"].url_scheme = "http";
  config.profiles["default"].host_port = cutting.port();
  env.WriteConfig(config);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"application", "cores", "download", "x", "core.1"},
       "Downloading file core.1\n",
       "Error reading response body!"},
      {{"application", "datamount", "download", "x"}, "", "Error reading response body!"},
      {{"application", "appdata", "view", "x", "f"}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Outcome o = RunCli(env, c.args);
    // The half that did arrive must not stay behind as a file, whatever the command.
    EXPECT_TRUE(dir.Names().empty());
    if (!c.error) {
      // Not an attachment: the body was kept in memory, and its loss ends the command like a
      // failed request.
      EXPECT_EQ(o.status, 255);
      continue;
    }
    EXPECT_EQ(o.status, 1);
    // rfind with position 0 is a "starts with" test: the text after the colon is the transport's
    // own reason and is left open. Shown joins standard output and the report's errors, because
    // the refusal line is in the report.
    EXPECT_EQ(testing::Shown(o).rfind(c.out + "Error reading response body! Unable to complete request. : ", 0), 0u)
        << o.out;
    EXPECT_TRUE(testing::ReportHas(o.report, c.error)) << o.report.dump();
  }

  // A folder that cannot take the file: it was removed while the command runs in it.
  env.WriteConfig(env.DefaultConfig());
  env.device().On("GET", DeviceEnv::ApiPath("apps/x/corefiles"), Reply{200, "CORE", "application/octet-stream", {}});
  env.device().On("GET", DeviceEnv::ApiPath("apps/x/datamount"), Reply{200, "DM", "application/gzip", {}});
  {
    // Holds the present folder and returns to it at the end of the block, so the last check and
    // the clean-up run outside the removed folder.
    auto inGone = util::WorkingDir::Save();
    ASSERT_TRUE(inGone.ok());
    ASSERT_EQ(::mkdir(dir.file("gone").c_str(), 0700), 0);
    ASSERT_FALSE(inGone->Change(dir.file("gone")));
    // A process may stay in a folder that was removed, but no file can be created there. This
    // makes the save fail even for root, which a permission change would not.
    ASSERT_EQ(::rmdir(dir.file("gone").c_str()), 0);
    Outcome o = RunCli(env, {"application", "cores", "download", "x", "core.1"});
    testing::ExpectRefusedWith(o, "Error saving core file to  x-core.1\n", "Downloading file core.1\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(testing::ReportHas(o.report, "Error saving core file!")) << o.report.dump();
    o = RunCli(env, {"application", "datamount", "download", "x"});
    testing::ExpectRefusedWith(o, "Error saving datamount contents to  x-datamount.tar.gz\n");
    EXPECT_EQ(o.status, 1);
  }
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
}  // namespace zarn::device

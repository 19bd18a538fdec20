// The platform's core files and tech-support snapshots: both families through one set of tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "device/device_fixture.hpp"
#include "device/files_fixture.hpp"
#include "util/files.hpp"

namespace zarn::platform {
namespace {

using device::testing::InFreshDir;
using device::testing::Outcome;
using device::testing::ReportHas;
using device::testing::RequestsTo;
using device::testing::RunCli;
using fakes::DeviceEnv;
using fakes::Reply;

// The rows of the table below fill these fields by position, so a field added or moved here needs
// the same change in both rows.
struct FamilyTexts {
  std::string group;  // the command group below "platform"
  std::string endpoint;
  std::string emptyList;
  // Differs from the menu heading by one word, "on" against "in", so the two cannot share a field.
  std::string listHeading;
  std::string menuHeading;
  std::string badChoice;
  std::string deleted;  // with the name "b 2"
  // Ends with a space in both families, and the test adds another before the file name, so two
  // spaces are expected. The save line works the same way.
  std::string downloaded;
  std::string saveLine;
  std::string saveError;
};

// The families differ in wording and endpoint but follow the same steps, so each test that loops
// over this table holds both to the same behaviour.
const std::vector<FamilyTexts> FAMILIES = {
    {"core", "platform/cores", "No core files found!", "List of core files on the system : ",
     "List of core files in the system : ", "Invalid choice!", "Core file b 2 successfully deleted\n",
     "Core file snapshot successfully downloaded at ", "Error saving core file snapshot to ", "Error saving core file"},
    {"tech-support", "platform/techsupport", "No techsupport files found!",
     "List of techsupport files on the system : ", "List of techsupport files in the system : ",
     "Invalid choice, retry!", "Tech support file b 2 successfully deleted\n",
     "Techsupport snapshot successfully downloaded at ", "Error saving techsupport snapshot to ",
     "Error saving techsupport snapshot!"},
};

// The sizes cover a whole number, a fraction and zero, all of which are accepted. The space in the
// second name shows whether names are escaped in requests.
const char* const THREE_FILES = R"([{"filename":"a","size_bytes":1,"download_link":"/l/a"},)"
                                R"({"filename":"b 2","size_bytes":2.5,"download_link":"/l/b"},)"
                                R"({"filename":"c","size_bytes":0,"download_link":"/l/c"}])";

// Numbers start at 1 and the names are those of the three-file list, in its order. Change both
// together.
std::string numbered(const std::string& heading) { return heading + "\n1  ---> a\n2  ---> b 2\n3  ---> c\n"; }

// The list reply on the plain endpoint, and `file` for the requests that name a file.
void serve(DeviceEnv& env, const FamilyTexts& f, const std::string& list, Reply file = Reply::Status(200)) {
  // The list and a single file share one endpoint, and only the file parameter tells them apart.
  // The reply and the list are captured by copy because the handler runs after this function has
  // returned.
  env.device().On("GET", DeviceEnv::ApiPath(f.endpoint), [list, file](const fakes::RecordedRequest& r) {
    return r.Param("file").empty() ? Reply::Json(200, list) : file;
  });
  // A delete gets the same reply as a named download, so one argument sets the outcome of either
  // command.
  env.device().On("DELETE", DeviceEnv::ApiPath(f.endpoint), file);
}

TEST(PlatformSnapshots, ListsAndMenusOfBothFamilies) {
  for (const auto& f : FAMILIES) {
    SCOPED_TRACE(f.group);
    DeviceEnv env;
    // The upper bound is the length of the three-file list.
    const std::string prompt = "Choose the file (1:3) : ";
    struct Case {
      std::string list;
      std::string command;
      std::string input;
      std::string out;
      int status;
      std::string error;  // logged by the dispatcher
    };
    // An empty list is a normal result for list, printed with status 0, but an error for delete
    // and download, which have nothing to choose from. The valid choices are 1 to 3, so 0 and 4
    // are refused. A word and an end of input both count as choice 0 and give the same message.
    const std::vector<Case> cases = {
        {THREE_FILES, "list", "", numbered(f.listHeading), 0, ""},
        {"[]", "list", "", f.emptyList + "\n", 0, ""},
        {"null", "list", "", f.emptyList + "\n", 0, ""},
        {"[]", "delete", "1\n", "", 1, "Error occurred : " + f.emptyList},
        {"null", "download", "1\n", "", 1, "Error occurred : " + f.emptyList},
        {THREE_FILES, "delete", "0\n", numbered(f.menuHeading) + prompt + "Invalid choice 0! Retry!\n", 1, f.badChoice},
        {THREE_FILES, "download", "4\n", numbered(f.menuHeading) + prompt + "Invalid choice 4! Retry!\n", 1,
         f.badChoice},
        {THREE_FILES, "delete", "word\n", numbered(f.menuHeading) + prompt + "Invalid choice 0! Retry!\n", 1,
         f.badChoice},
        {THREE_FILES, "delete", "", numbered(f.menuHeading) + prompt + "Invalid choice 0! Retry!\n", 1, f.badChoice},
        // A record without its members is refused as a whole; a reply that is no array ends the command.
        {R"([{"filename":"a","size_bytes":1,"download_link":"/l"},{"filename":"b"}])", "list", "", "", 1,
         "holds no file name, size and link"},
        {R"([{"filename":"a","size_bytes":"1","download_link":"/l"}])", "delete", "1\n", "", 1,
         "holds no file name, size and link"},
        {R"(["a"])", "list", "", "", 1, "holds no file name, size and link"},
        {R"({"filename":"a"})", "list", "", "", 255, "is no JSON array"},
        {"garbage", "download", "1\n", "", 255, "is no JSON array"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + c.list + " " + c.input);
      // Keeps the count of one request at the end of the pass free of those from earlier rows.
      env.device().ClearRequests();
      serve(env, f, c.list);
      Outcome o = RunCli(env, {"platform", f.group, c.command}, c.input);
      device::testing::ExpectShownWithRefusal(o, c.out, "Invalid choice");
      EXPECT_EQ(o.status, c.status);
      if (!c.error.empty()) {
        EXPECT_TRUE(ReportHas(o.report, c.error)) << o.report.dump();
      }
      // Only the list was asked for.
      EXPECT_EQ(env.device().Requests().size(), 1u);
    }
  }
}

// The list fetch's statuses are returned as the command's error, never printed.
TEST(PlatformSnapshots, ListStatusesAreReturned) {
  DeviceEnv env;
  for (const auto& f : FAMILIES) {
    SCOPED_TRACE(f.group);
    struct Case {
      int status;
      std::string error;
    };
    // The 404 text is shorter than that of 400 and 302, and a redirect is reported, not followed.
    // For 500 the reply's body is added, indented by one space, so {"message":"down"} takes three
    // lines.
    const std::vector<Case> cases = {
        {400, "Error occurred : Error processing command. Server returned 400"},
        {302, "Error occurred : Error processing command. Server returned 302"},
        {404, "Error occurred : Error. Server returned 404"},
        {500, "Error. Server returned 500\n{\n \"message\": \"down\"\n}"},
        {401, "Could not complete your command : Cannot authenticate with Velk."},
    };
    for (const auto& c : cases) {
      for (const char* command : {"list", "download"}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + command);
        env.device().ClearRequests();
        // Lets the token refresh after a 401 succeed. The list request then fails again with 401,
        // and the command gives up with the authentication error.
        env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"t2"}})"));
        env.device().On("GET", DeviceEnv::ApiPath(f.endpoint), Reply::Json(c.status, R"({"message":"down"})"));
        // The input offers choices, but none may lead to a file request, because the list itself
        // has failed.
        Outcome o = RunCli(env, {"platform", f.group, command}, "1\n1\n");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(ReportHas(o.report, c.error)) << o.report.dump();
        // A 401 refreshes the token and runs the whole handler again.
        EXPECT_EQ(RequestsTo(env, "GET", DeviceEnv::ApiPath(f.endpoint)).size(), c.status == 401 ? 2u : 1u);
      }
    }
  }
}

TEST(PlatformSnapshots, DeleteSendsTheNameEscapedAndMapsItsStatus) {
  DeviceEnv env;
  for (const auto& f : FAMILIES) {
    const std::string menu = numbered(f.menuHeading) + "Choose the file (1:3) : ";
    struct Case {
      int status;
      std::string out;
      int exit;
    };
    // These lines have two spaces before the status, unlike the list errors. A 500 shows nothing
    // after the menu and is visible only in the exit status.
    const std::vector<Case> cases = {
        {200, f.deleted, 0},
        {404, "Error processing command. Server returned  404\n", 1},
        {302, "Error processing command. Server returned  302\n", 1},
        {500, "", 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(f.group + " " + std::to_string(c.status));
      env.device().ClearRequests();
      // The list is still served with 200, so the menu appears and the status under test meets the
      // delete alone.
      serve(env, f, THREE_FILES, Reply::Json(c.status, "{}"));
      Outcome o = RunCli(env, {"platform", f.group, "delete"}, "2\n");
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // expected text begins with the refusal. Refusals and ordinary output are compared by
      // different helpers.
      if (c.out.rfind("Error processing command. Server returned", 0) == 0) {
        device::testing::ExpectRefusedWith(o, c.out, menu);
      } else {
        EXPECT_EQ(o.out, device::testing::BeforeReport(menu + c.out));
      }
      EXPECT_EQ(o.status, c.exit);
      auto reqs = RequestsTo(env, "DELETE", DeviceEnv::ApiPath(f.endpoint));
      ASSERT_EQ(reqs.size(), 1u);
      // The raw target shows the space sent as a plus sign, and the decoded parameter below shows
      // that the device gets the name back intact.
      EXPECT_EQ(reqs[0].target, DeviceEnv::ApiPath(f.endpoint) + "?file=b+2");
      EXPECT_EQ(reqs[0].Param("file"), "b 2");
      EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
    }
  }
}

TEST(PlatformSnapshots, DownloadNamesTheFileByItsDisposition) {
  DeviceEnv env;
  // The command line names no target path, yet the saved file is looked for in this directory, so
  // it must be empty at the start of each row.
  InFreshDir dir;
  for (const auto& f : FAMILIES) {
    const std::string menu = numbered(f.menuHeading) + "Choose the file (1:3) : ";
    struct Case {
      std::string disposition;   // empty: no header
      const char* saved;         // nullptr: refused
      std::string refused = "";  // the name that the refusal shows
    };
    // Only the last path element is used: "a/b/" loses its trailing slash and gives "b", and
    // "../../snap.tgz" gives "snap.tgz". The value ends at a semicolon, so "x/..; size=3" comes
    // down to "..", which is refused. Names with a leading dot, empty names and a missing name or
    // header are refused too.
    const std::vector<Case> cases = {
        {"attachment; filename=snap.tgz", "snap.tgz"},
        {"attachment; filename=\"snap 1.tgz\"", "snap 1.tgz"},
        {"attachment; filename=a/b/", "b"},
        {"attachment; filename=../../snap.tgz", "snap.tgz"},
        {"attachment; filename=..", nullptr, ".."},
        {"attachment; filename=x/..; size=3", nullptr, ".."},
        {"attachment; filename=.bashrc", nullptr, ".bashrc"},
        {"attachment; filename=\"\"", nullptr, ""},
        {"attachment", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(f.group + " [" + c.disposition + "]");
      env.device().ClearRequests();
      Reply file{200, "SNAPSHOT", "application/octet-stream", {}};
      // The empty row leaves the header out altogether, so it tests an absent header and not an
      // empty one.
      if (!c.disposition.empty()) file.headers.emplace_back("Content-Disposition", c.disposition);
      serve(env, f, THREE_FILES, file);
      Outcome o = RunCli(env, {"platform", f.group, "download"}, "2\n");
      auto reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath(f.endpoint));
      // The first GET fetches the list for the menu and the second, with the name, fetches the
      // file.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].target, DeviceEnv::ApiPath(f.endpoint) + "?file=b+2");
      if (c.saved) {
        // The count is the length of the body, "SNAPSHOT", which is 8 bytes.
        EXPECT_EQ(o.out, menu + "Read bytes :  8\n" + f.downloaded + " " + c.saved + "\n");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(support::ReadFile(dir.file(c.saved)), "SNAPSHOT");
        // Comparing the whole directory also proves that no temporary file stays behind.
        EXPECT_EQ(dir.Names(), std::set<std::string>{c.saved});
      } else {
        device::testing::ExpectShownWithRefusal(o, menu + f.saveLine + " " + c.refused + "\n", f.saveLine);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(ReportHas(o.report, "Error occurred : " + f.saveError)) << o.report.dump();
        EXPECT_TRUE(dir.Names().empty());
      }
      // Without this, the next row would find this row's file in its directory listing.
      dir.Clear();
    }

    // A link planted under the name is replaced, never written through.
    SCOPED_TRACE(f.group + " link");
    // A separate directory, so that a write through the link would land outside the download
    // directory and show up in the target's content.
    fakes::TempDir outside;
    ASSERT_FALSE(util::WriteFileAtomic(outside.file("target"), "KEEP"));
    std::filesystem::create_symlink(outside.file("target"), dir.file("snap.tgz"));
    serve(
        env, f, THREE_FILES,
        Reply{200, "SNAPSHOT", "application/octet-stream", {{"Content-Disposition", "attachment; filename=snap.tgz"}}});
    Outcome o = RunCli(env, {"platform", f.group, "download"}, "1\n");
    EXPECT_EQ(o.status, 0) << o.out;
    // This looks at the entry itself and not at what it points to. With the target's content
    // checked below, it proves that the link was replaced by a regular file.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("snap.tgz")));
    EXPECT_EQ(support::ReadFile(dir.file("snap.tgz")), "SNAPSHOT");
    EXPECT_EQ(support::ReadFile(outside.file("target")), "KEEP");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("snap.tgz").c_str(), &st), 0);
    // A new file gets 0644 less the bits of the umask: 0644 under a umask of 022, but 0600 under
    // 077. Computing it keeps the test independent of the environment.
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
          // The umask can be read only by setting it, so it is set to 0 for a moment and then put
          // back.
          const mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());

    // A file under the name is replaced without widening its mode.
    SCOPED_TRACE(f.group + " 0600 file");
    // Works on the regular file left by the link step, so the directory must not be cleared
    // between the two.
    ASSERT_EQ(::chmod(dir.file("snap.tgz").c_str(), 0600), 0);
    serve(
        env, f, THREE_FILES,
        Reply{
            200, "SNAPSHOT 2", "application/octet-stream", {{"Content-Disposition", "attachment; filename=snap.tgz"}}});
    o = RunCli(env, {"platform", f.group, "download"}, "1\n");
    EXPECT_EQ(o.status, 0) << o.out;
    // The body differs from the first download, so an old file left in place would not pass.
    EXPECT_EQ(support::ReadFile(dir.file("snap.tgz")), "SNAPSHOT 2");
    ASSERT_EQ(::stat(dir.file("snap.tgz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Empties the directory for the refused download below, which checks that nothing was written,
    // and for the next family.
    dir.Clear();

    // A refused download prints its status line and writes nothing.
    serve(env, f, THREE_FILES, Reply::Json(404, "{}"));
    o = RunCli(env, {"platform", f.group, "download"}, "1\n");
    // The menu is expected before the refusal, since the list succeeds and only the named request
    // gets the 404.
    device::testing::ExpectRefusedWith(o, "Error processing command. Server returned  404\n", menu);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(dir.Names().empty());
  }
}

TEST(PlatformSnapshots, CreatePrintsTheDevicesReply) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/techsupport");
  struct Case {
    int status;
    std::string out;
    int exit;
  };
  // On 200 the reply's text is taken as the file name and printed after two spaces. The other rows
  // send the same text, but it must not be shown.
  const std::vector<Case> cases = {
      {200, "A new techsupport snapshot has been generated. File name is  ts-1.tgz\n", 0},
      {404, "Error processing command. Server returned  404\n", 1},
      {500, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    env.device().ClearRequests();
    env.device().On("POST", path, Reply::Text(c.status, "ts-1.tgz"));
    Outcome o = RunCli(env, {"platform", "tech-support", "create"});
    if (c.out.rfind("Error processing command. Server returned", 0) == 0) {
      device::testing::ExpectRefusedWith(o, c.out);
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_EQ(o.status, c.exit);
    auto reqs = RequestsTo(env, "POST", path);
    ASSERT_EQ(reqs.size(), 1u);
    // The command has nothing to send, so the POST carries no body.
    EXPECT_EQ(reqs[0].body, "");
  }
}

}  // namespace
}  // namespace zarn::platform

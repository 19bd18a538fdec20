/*
 * Exercises the path from an image to a flat root file system image through a fake daemon. The
 * first test walks a run through container creation, export and removal, and compares the requests
 * sent, the error report and the files left behind; an archive exported beforehand is the way that
 * skips the daemon. The second needs an unprivileged user: started as root, it launches its own
 * program again under another uid and reads the result from the child's output. Output names are
 * relative, so each run happens inside its work folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>

#include "docker/docker_client.hpp"
#include "docker/flat/flat_rootfs.hpp"
#include "fakes/fake_daemon.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/other_user.hpp"
#include "flat_env.hpp"

namespace zarn::docker {
namespace {

using fakes::DaemonReply;
using fakes::FakeDaemon;
using fixtures::LogCapture;
using util::Error;
using namespace flattest;

DaemonReply exportReply() {
  DaemonReply r;
  r.contentType = "application/x-tar";
  r.body = fixtures::TarBytes(exportedFileSystem());
  return r;
}

TEST(FlatExport, ThroughANamedContainerRemovedOnEveryReturn) {
  // Each case runs against its own daemon and folder, so a request or file of one cannot show up
  // in another. context holds the keys of the error report, in the order the report yields them.
  struct Case {
    std::string name;
    std::function<void(FakeDaemon&)> routes;
    std::function<void(const std::string& work)> before;
    bool exportArchive;
    std::vector<std::string> requests;  // method and path; "<name>" stands for the container's name
    std::string error;                  // empty: success
    int64_t code;
    std::string message, details;
    std::vector<std::string> context;
    std::vector<std::string> left;  // what the project holds afterwards
  };
  auto created = [](FakeDaemon& d) {
    d.On("POST", "/containers/create", DaemonReply::Json(201, R"({"Id":"4f2a","Warnings":[]})"));
    d.On("DELETE", "/containers/*", DaemonReply::Status(204));
  };
  std::vector<Case> cases = {
      {"exported and imaged",
       [&](FakeDaemon& d) {
         created(d);
         d.On("GET", "/containers/*", exportReply());
       },
       nullptr,
       false,
       {"POST /containers/create", "GET /containers/<name>/export", "DELETE /containers/<name>"},
       "",
       0,
       "",
       "",
       {},
       {"rootfs.iso"}},
      {"a failed removal is ignored",
       [&](FakeDaemon& d) {
         created(d);
         d.On("GET", "/containers/*", exportReply());
         // The expected values equal those of the case before, so a 500 on removal must reach
         // neither the returned error nor the report.
         d.On("DELETE", "/containers/*", DaemonReply::Json(500, R"({"message":"removal failed"})"));
       },
       nullptr,
       false,
       {"POST /containers/create", "GET /containers/<name>/export", "DELETE /containers/<name>"},
       "",
       0,
       "",
       "",
       {},
       {"rootfs.iso"}},
      {"the export fails",
       [&](FakeDaemon& d) {
         created(d);
         // The container exists by now, so it is still deleted, and no partial rootfs.tar may
         // remain.
         d.On("GET", "/containers/*", DaemonReply::Json(500, R"({"message":"container vanished"})"));
       },
       nullptr,
       false,
       {"POST /containers/create", "GET /containers/<name>/export", "DELETE /containers/<name>"},
       "container vanished",
       1033,
       "Unable to export docker container",
       "",
       {"Docker image", "container name"},
       {}},
      {"the creation fails",
       [](FakeDaemon& d) {
         // Nothing was created, so no DELETE may follow.
         d.On("POST", "/containers/create", DaemonReply::Json(404, R"({"message":"No such image: app:1"})"));
       },
       nullptr,
       false,
       {"POST /containers/create"},
       "No such image: app:1",
       1033,
       "Unable to create docker container",
       "No such image: app:1",
       {"Docker image"},
       {}},
      {"a rootfs.tar already there stops the run and stays",
       created,
       [](const std::string& work) { writeFile(work + "/rootfs.tar", "the user's own"); },
       false,
       {"POST /containers/create", "DELETE /containers/<name>"},
       "open rootfs.tar: File exists",
       1028,
       "Failed to create a tar file",
       "",
       {"Docker image", "file"},
       {"rootfs.tar"}},
      {"an export archive needs no daemon and stays",
       [](FakeDaemon&) {},
       [](const std::string& work) { fixtures::WriteTar(work + "/export.tar", exportedFileSystem()); },
       true,
       {},
       "",
       0,
       "",
       "",
       {},
       {"export.tar", "rootfs.iso"}},
  };
  const std::regex containerName("container[0-9]+-[0-9]{14}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::Start();
    c.routes(*daemon);
    auto cli = DockerClient::New(daemon->uri());
    ASSERT_TRUE(cli.ok());
    Dir work;
    if (c.before) c.before(work.path);
    // The text of a file that belongs to the user, rootfs.tar or export.tar, is kept to prove
    // after the run that it was not overwritten or deleted. If it is empty, the check at the end
    // is skipped.
    std::string userFileBefore = readFile(work / (c.exportArchive ? "export.tar" : "rootfs.tar"));
    InDir in(work.path);
    LogCapture log;

    Error err =
        GetFlatRootfs(cli->get(), c.exportArchive ? "export.tar" : "app:1", "iso", "rootfs.iso", 0, c.exportArchive);

    EXPECT_EQ(err ? err.Text() : "", c.error);
    auto reqs = daemon->Requests();
    // The name is generated during the run, so it is taken from the creation request's query and
    // swapped for a fixed word in the paths, which makes them comparable with the expected list.
    std::string name = reqs.empty() ? "" : reqs[0].Param("name");
    std::vector<std::string> seen;
    for (const auto& r : reqs) {
      std::string path = r.path;
      if (!name.empty() && path.find(name) != std::string::npos) path.replace(path.find(name), name.size(), "<name>");
      seen.push_back(r.method + " " + path);
    }
    EXPECT_EQ(seen, c.requests);
    if (!reqs.empty()) {
      EXPECT_TRUE(std::regex_match(name, containerName)) << name;
      EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"Image", "app:1"}}));
    }
    for (const auto& r : reqs) {
      if (r.method == "DELETE") {
        // In the Docker API v=1 also removes the container's anonymous volumes, and force=1
        // removes it even while it is running.
        EXPECT_EQ(r.Param("v"), "1");
        EXPECT_EQ(r.Param("force"), "1");
      }
    }
    auto errors = reportErrors();
    if (c.code == 0) {
      EXPECT_TRUE(errors.empty());
      // Reading a known file back out of the image shows that the exported content went in. -R
      // uses the Rock Ridge names, without which the ISO 9660 form of the path would not match.
      EXPECT_EQ(run({"isoinfo", "-R", "-x", "/etc/motd", "-i", work / "rootfs.iso"}), "hello\n");
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]->Code, c.code);
      EXPECT_EQ(errors[0]->Messages[0]["error"], c.message);
      EXPECT_EQ(errors[0]->Messages[0]["details"], c.details);
      std::vector<std::string> keys;
      for (const auto& [k, v] : errors[0]->Context.items()) keys.push_back(k);
      EXPECT_EQ(keys, c.context);
      EXPECT_EQ(errors[0]->Context["Docker image"], "app:1");
      if (errors[0]->Context.contains("container name")) {
        EXPECT_EQ(errors[0]->Context["container name"], name);
      }
      if (errors[0]->Context.contains("file")) {
        EXPECT_EQ(errors[0]->Context["file"], "rootfs.tar");
      }
      EXPECT_TRUE(log.has(c.message)) << log.all();
    }
    // An intermediate rootfs.tar must be gone after success and failure alike; it is listed only
    // where the case put it there itself.
    EXPECT_EQ(listing(work.path), c.left);
    if (!userFileBefore.empty()) {
      EXPECT_EQ(readFile(work / (c.exportArchive ? "export.tar" : "rootfs.tar")), userFileBefore);
    }
  }
}

// The unprivileged half of the test below; it runs as another user.
void runWithoutRoot(const std::string& work, const std::string& daemonUri, const std::string& wrappers) {
  // With mkfsWithoutPopulate the wrapper folder goes first on PATH, which makes mkfs look unable
  // to fill an image from a folder, so a mount and thus root is needed.
  struct Case {
    std::string name;
    std::string type;
    bool mkfsWithoutPopulate;
    bool exportArchive;
    std::string error;  // empty: success
    std::string rootfs;
  };
  std::vector<Case> cases = {
      {"ext filled through a loop mount: refused before the export", "ext4", true, false,
       "Require root privileges to run this command.", "rootfs.ext4"},
      {"ext filled by mkfs needs no root", "ext4", false, true, "", "rootfs.ext4"},
      {"iso needs no root", "iso", false, true, "", "rootfs.iso"},
  };
  // As root the first case would not be refused, so its result would mean nothing.
  ASSERT_NE(::geteuid(), 0u);
  auto cli = DockerClient::New(daemonUri);
  ASSERT_TRUE(cli.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PathFirst> path;
    if (c.mkfsWithoutPopulate) path.emplace(wrappers);
    InDir in(work);
    LogCapture log;
    Error err =
        GetFlatRootfs(cli->get(), c.exportArchive ? "export.tar" : "app:1", c.type, c.rootfs, 4, c.exportArchive);
    EXPECT_EQ(err ? err.Text() : "", c.error) << log.all();
    std::vector<std::string> left = {"export.tar"};
    if (c.error.empty()) left.push_back(c.rootfs);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listing(work), left);
    ::unlink(c.rootfs.c_str());
  }
}

TEST(FlatRootCheck, UnprivilegedUser) {
  // The variable is set for the child process started below, and sends it straight to the cases.
  if (const char* work = std::getenv("ZARN_FLAT_CHILD_WORK")) {
    runWithoutRoot(work, std::getenv("ZARN_FLAT_CHILD_DAEMON"), std::getenv("ZARN_FLAT_CHILD_WRAPPERS"));
    return;
  }
  // Root runs the cases as another user, which must reach the work folder, the wrappers and the
  // fake daemon's socket below TMPDIR, and this program.
  fixtures::TmpdirForOtherUser tmp;
  if (!tmp.why().empty()) GTEST_SKIP() << tmp.why();
  auto daemon = FakeDaemon::Start();
  Dir work(0777);
  ASSERT_TRUE(fixtures::WriteTar(work / "export.tar", exportedFileSystem()));
  ::chmod((work / "export.tar").c_str(), 0644);
  Wrappers w(0777);
  w.mkfsWithoutPopulate();
  if (::geteuid() != 0) {
    runWithoutRoot(work.path, daemon->uri(), w.dir());
  } else {
    // The other user may reach the fake daemon: a request it sent would fail this test.
    ::chmod(util::DirName(daemon->socketPath()).c_str(), 0755);
    ::chmod(daemon->socketPath().c_str(), 0666);
    char exe[4096];
    // One byte is held back because readlink writes no terminating zero; it is added by hand
    // below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    if (std::string closed = fixtures::FolderClosedToOtherUser(util::DirName(exe)); !closed.empty()) {
      GTEST_SKIP() << "the test program's folder is closed to uid " << fixtures::OTHER_UID << " at " << closed;
    }
    util::ProcessOptions o;
    o.env = {{"ZARN_FLAT_CHILD_WORK", work.path},
             {"ZARN_FLAT_CHILD_DAEMON", daemon->uri()},
             {"ZARN_FLAT_CHILD_WRAPPERS", w.dir()}};
    // The filter limits the child to this very test, and --clear-groups drops root's supplementary
    // groups, which could otherwise still grant access.
    auto r = util::RunProcess(
        {"setpriv", "--reuid=" + std::to_string(fixtures::OTHER_UID), "--regid=" + std::to_string(fixtures::OTHER_GID),
         "--clear-groups", "--", exe, "--gtest_filter=FlatRootCheck.UnprivilegedUser"},
        o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    // Exit code 0 is not enough: GoogleTest also returns it when the filter matches nothing or the
    // test is skipped, so the count of passed tests is checked too.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  }
  // The refused case stops before the daemon is asked, and the others read export.tar, so no
  // request is due.
  EXPECT_TRUE(daemon->Requests().empty());
}

}  // namespace
}  // namespace zarn::docker

// The reply sink that the caller chooses from a reply's status and headers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "fakes/fake_server.hpp"
#include "fakes/raw_server.hpp"
#include "fakes/test_pki.hpp"
#include "net/http_client.hpp"

namespace zarn::net {
namespace {

using fakes::Reply;

// The empty braces become a default-constructed iterator, which is the end of any directory, so
// this counts the direct entries of the folder. A temporary file left beside a target counts too,
// which is what the tests rely on.
size_t entries(const std::string& dir) { return std::distance(std::filesystem::directory_iterator(dir), {}); }

// A sink that names its file after the reply's "Content-Disposition" and keeps the rest in memory.
util::Result<BodySink> byDisposition(const Response& head, const std::string& dir, bool skipEmpty) {
  std::string name = head.Header("Content-Disposition");
  // An empty sink leaves the body in memory. The status is tested first, so the 404 case stays in
  // memory although its header names "x.bin".
  if (head.status != 200 || name.empty()) return BodySink{};
  // An error returned here ends the request: Do hands it back with its text unchanged, "refused
  // refuse" in the table.
  if (name == "refuse") return util::Error::New("refused " + name);
  return BodySink{dir + "/" + name, skipEmpty};
}

// All cases share one folder and each must leave it empty, or the entry counts of the next case
// would be off.
TEST(ReplySink, ChosenFromStatusAndHeaders) {
  fakes::TempDir dir;
  auto server = fakes::FakeServer::Http();
  const std::string big(300000, 'b');
  struct Case {
    const char* name;
    Reply reply;
    // Matters only for a body of no bytes: "e.bin" is made empty with false, while "n.bin" is not
    // made at all with true.
    bool skipEmpty;
    std::string file;  // the file made, or empty
    std::string body;  // kept in memory
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a file",
       {200, big, "application/octet-stream", {{"Content-Disposition", "a.bin"}}},
       false,
       "a.bin",
       "",
       nullptr},
      {"an empty file", {200, "", "text/plain", {{"Content-Disposition", "e.bin"}}}, false, "e.bin", "", nullptr},
      {"no empty file", {200, "", "text/plain", {{"Content-Disposition", "n.bin"}}}, true, "", "", nullptr},
      {"in memory", Reply::Json(200, "[1]"), false, "", "[1]", nullptr},
      {"refused", {200, big, "text/plain", {{"Content-Disposition", "refuse"}}}, false, "", "", "refused refuse"},
      {"a failure", {404, "gone", "text/plain", {{"Content-Disposition", "x.bin"}}}, false, "", "gone", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->On("GET", "/f", c.reply);
    Request req;
    req.url = server->url() + "/f";
    int calls = 0;
    req.chooseSink = [&](const Response& head) {
      ++calls;
      // The choice is made before any of the body is stored, so a chooser can go by status and
      // headers only.
      EXPECT_TRUE(head.body.empty());
      return byDisposition(head, dir.path(), c.skipEmpty);
    };
    auto resp = Do(req);
    // Exactly one call is expected for each reply, also for an empty body, a failure status and a
    // refusal.
    EXPECT_EQ(calls, 1);
    if (c.error) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), c.error);
      EXPECT_EQ(entries(dir.path()), 0u);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->body, c.body);
    // This tells whether a file was really made, not whether a path was chosen: it is false for
    // "n.bin".
    EXPECT_EQ(resp->downloaded, !c.file.empty());
    // The size is that of the body wherever it went: 300000 for "a.bin", whose in-memory body is
    // empty, and 3 for "[1]".
    EXPECT_EQ(resp->bodySize, c.reply.body.size());
    if (!c.file.empty()) {
      EXPECT_EQ(fakes::ReadTestFile(dir.file(c.file)), c.reply.body);
      EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file is left";
      std::filesystem::remove(dir.file(c.file));
    }
    EXPECT_EQ(entries(dir.path()), 0u);
  }
}

// A link is replaced by a new file (0644); a file keeps its own mode (the victim's 0600).
TEST(ReplySink, ReplacesALinkAndAnExistingFileWithoutWideningItsMode) {
  fakes::TempDir dir;
  auto server = fakes::FakeServer::Http();
  server->On("GET", "/f", Reply::Text(200, "new"));
  const std::string victim = dir.file("victim");
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const mode_t mask = ::umask(022);
  // The link must come first: its pass checks that the victim still holds "keep", and the second
  // pass overwrites the victim.
  for (const auto& [name, mode] : {std::pair{"link", 0644u}, std::pair{"victim", 0600u}}) {
    SCOPED_TRACE(name);
    Request req;
    req.url = server->url() + "/f";
    req.chooseSink = [&](const Response&) { return util::Result<BodySink>(BodySink{dir.file(name)}); };
    auto resp = Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    struct stat st {};
    // lstat looks at the name itself. With stat, a link still in place would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat(dir.file(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(fakes::ReadTestFile(dir.file(name)), "new");
    if (std::string(name) == "link") {
      EXPECT_EQ(fakes::ReadTestFile(victim), "keep");
    }
  }
  ::umask(mask);
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(ReplySink, ACutOffOrUnwritableBodyLeavesNothing) {
  fakes::TempDir dir;
  // The head promises 100000 bytes but only 50000 follow before the handler returns, so the reply
  // ends in the middle of its body.
  fakes::RawServer server([](int fd, const std::atomic<bool>&) {
    fakes::RawServer::ReadHead(fd);
    fakes::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'd'));
  });
  { std::ofstream(dir.file("out")) << "old"; }
  Request req;
  req.url = server.url() + "/f";
  req.chooseSink = [&](const Response&) { return util::Result<BodySink>(BodySink{dir.file("out")}); };
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is<TransportError>()) << resp.error().Text();
  // The old content must survive a transfer that fails halfway, so a partial body may never show
  // under the target name.
  EXPECT_EQ(fakes::ReadTestFile(dir.file("out")), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  auto good = fakes::FakeServer::Http();
  good->On("GET", "/f", Reply::Text(200, "body"));
  req.url = good->url() + "/f";
  // The parent folders do not exist. The reply itself is fine, so the failure must be reported as
  // one of the local file, distinct from the transport error above.
  req.chooseSink = [&](const Response&) { return util::Result<BodySink>(BodySink{dir.file("no/such/dir/out")}); };
  resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is<DownloadFileError>()) << resp.error().Text();
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace zarn::net

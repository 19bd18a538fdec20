/*
 * Exercises the Docker client against a fake daemon that records requests and plays prepared
 * replies, over a unix socket or plain TCP. The tests cover the exact requests sent, the parsing
 * of daemon addresses, streaming of large archives, and the way errors from the daemon, the build
 * stream and the transport reach the caller. Replies are registered before the client makes a
 * call, and the recorded requests are read back afterwards. Several tests check that a failure
 * leaves no request, no partial file or no changed file behind.
 */
#include "docker/docker_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "config/config_manager.hpp"
#include "fakes/fake_daemon.hpp"
#include "fakes/fake_server.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"
#include "util/archive.hpp"

namespace zarn::docker {
namespace {

using fakes::DaemonReply;
using fakes::FakeDaemon;

// Gives null after recording the failure, so each test asserts the pointer before using it.
std::shared_ptr<DockerClient> clientFor(const FakeDaemon& daemon) {
  auto cli = DockerClient::New(daemon.uri());
  EXPECT_TRUE(cli.ok()) << cli.error().Text();
  return cli.ok() ? *cli : nullptr;
}

// Looks for a whole message, not a part of one, among the debug messages of the current log.
bool logged(const std::string& line) {
  for (const auto& m : logging::Log().NewEntry()->DebugMessages) {
    if (m == line) return true;
  }
  return false;
}

// Gives -1 when the file cannot be examined, which keeps a missing file apart from an empty one
// with size 0.
int64_t fileSizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Members of a tar file in memory, by name.
std::map<std::string, std::string> tarMembers(const std::string& bytes, const fakes::TempDir& dir) {
  // The reader works on a path, so the bytes are first written to a file. This leaves received.tar
  // in the given directory, which therefore should not be one whose content is being checked.
  std::string path = dir.file("received.tar");
  fakes::WriteTestFile(path, bytes);
  std::map<std::string, std::string> out;
  auto reader = util::TarReader::Open(path);
  EXPECT_TRUE(reader.ok());
  if (!reader.ok()) return out;
  util::TarHeader h;
  for (;;) {
    auto more = (*reader)->Next(h);
    // A read error ends the loop just as the end of the archive does. A damaged archive thus
    // yields fewer members, and the caller's comparison fails.
    if (!more.ok() || !*more) break;
    std::string content;
    char buf[4096];
    for (;;) {
      auto n = (*reader)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      content.append(buf, *n);
    }
    // Links are listed as "name -> target", so a link that was replaced by a copy of its file
    // would show up as a different key.
    out[h.type == util::TarType::Symlink ? h.name + " -> " + h.linkname : h.name] = content;
  }
  return out;
}

// The log is shared by the whole process, so it is cleared before and after each test; otherwise
// logged() could find a message of an earlier one. Non-interactive mode is switched back off for
// the same reason.
class DockerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetLog();
    logging::SetNonInteractiveMode(true);
  }
  void TearDown() override {
    logging::SetNonInteractiveMode(false);
    logging::ResetLog();
  }
  // A new fixture object is made for each test, so each starts with a directory of its own.
  fakes::TempDir dir;
};

TEST_F(DockerClientTest, EachOperationSendsItsMethodPathAndQuery) {
  auto daemon = FakeDaemon::Start();
  daemon->On("GET", "/images/*", DaemonReply::Json(200, R"({"RepoTags":["x:1"]})"));
  daemon->On("GET", "/images/get", DaemonReply::Stream(10));
  daemon->On("POST", "/build", DaemonReply::Chunks({"{\"stream\":\"done\"}\r\n"}));
  daemon->On("POST", "/containers/create", DaemonReply::Json(201, R"({"Id":"c0ffee","Warnings":[]})"));
  daemon->On("GET", "/containers/*", DaemonReply::Stream(10));
  daemon->On("DELETE", "/containers/*", DaemonReply::Status(204));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  // Kept apart from dir, so that the files written there do not end up in the build context.
  fakes::TempDir ctx;
  fakes::WriteTestFile(ctx.file("Dockerfile"), "FROM base\n");
  int fd = ::open(dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);

  struct Case {
    const char* what;
    // Calls that return a value are reduced to their error, so that all operations fit one table.
    std::function<util::Error()> run;
    std::string method;
    std::string target;
  };
  // The order matters, since the recorded requests are picked out by position further down. The
  // expected targets show different escaping: an image name in a path keeps / and :, a query value
  // turns / into %2F and a space into +, and a container id in a path has its / escaped so that it
  // stays one segment.
  std::vector<Case> cases = {
      {"inspect keeps / and : and escapes the rest",
       [&] { return cli->InspectImage("registry:5000/team/my app:1.0").error(); }, "GET",
       "/images/registry:5000/team/my%20app:1.0/json"},
      {"save", [&] { return cli->SaveImage("team/app:1 b", fd); }, "GET", "/images/get?names=team%2Fapp%3A1+b"},
      {"build", [&] { return cli->BuildImage(ctx.path(), "app:2", true); }, "POST",
       "/build?t=app%3A2&rm=1&dockerfile=Dockerfile"},
      {"build keeping intermediate containers", [&] { return cli->BuildImage(ctx.path(), "app", false); }, "POST",
       "/build?t=app&rm=0&dockerfile=Dockerfile"},
      {"create", [&] { return cli->CreateContainer("container1-20261215", "team/app:1").error(); }, "POST",
       "/containers/create?name=container1-20261215"},
      {"export", [&] { return cli->ExportContainer("c0/ffee", fd); }, "GET", "/containers/c0%2Fffee/export"},
      {"remove", [&] { return cli->RemoveContainer("c0ffee", true, true); }, "DELETE",
       "/containers/c0ffee?v=1&force=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = daemon->Requests().size();
    util::Error err = c.run();
    EXPECT_FALSE(err) << err.Text();
    auto reqs = daemon->Requests();
    // Exactly one more request per operation: an extra ping or a retry would fail here.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().target, c.target);
  }
  ::close(fd);

  auto reqs = daemon->Requests();
  // The requests stand in table order, so index 4 is the create call and index 2 below is the
  // first build.
  const auto& create = reqs[4];
  EXPECT_EQ(nlohmann::json::parse(create.body), nlohmann::json({{"Image", "team/app:1"}}));
  EXPECT_EQ(create.Header("Content-Type"), "application/json");
  const auto& build = reqs[2];
  EXPECT_EQ(build.Header("Content-Type"), "application/x-tar");
  // The directory passed to BuildImage is sent as a tar body, here with the Dockerfile as its only
  // member.
  EXPECT_EQ(tarMembers(build.body, dir), (std::map<std::string, std::string>{{"Dockerfile", "FROM base\n"}}));
}

TEST_F(DockerClientTest, CreatingTheClientSendsNothing) {
  auto daemon = FakeDaemon::Start();
  config::ConfigManager cm;
  cm.Data().global.dockerconfig = {daemon->uri(), "1.22"};
  auto cli = SetupDockerClient(cm);
  ASSERT_TRUE(cli.ok()) << cli.error().Text();
  EXPECT_EQ((*cli)->GetEndpoint().unixSocket, daemon->socketPath());
  // Setup may parse the address but must not contact the daemon; a ping or a version query would
  // be recorded here.
  EXPECT_TRUE(daemon->Requests().empty());
}

TEST_F(DockerClientTest, DaemonAddresses) {
  struct Case {
    std::string host;
    std::string baseUrl;  // empty: refused
    std::string socket;
  };
  // A scheme is required, and a tcp address needs both a host and a numeric port. A trailing slash
  // is removed, so /base/ becomes /base and request paths can be appended without doubling it.
  std::vector<Case> cases = {
      {"unix:///var/run/docker.sock", "http://docker", "/var/run/docker.sock"},
      {"tcp://127.0.0.1:2375", "http://127.0.0.1:2375", ""},
      {"tcp://daemon.example:2376/base/", "http://daemon.example:2376/base", ""},
      {"tcp://[::1]:2375", "http://[::1]:2375", ""},
      {"", "", ""},
      {"/var/run/docker.sock", "", ""},
      {"unix://", "", ""},
      {"tcp://daemon.example", "", ""},
      {"tcp://daemon.example:port", "", ""},
      {"tcp://:2375", "", ""},
      {"ssh://user@daemon.example", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto ep = ParseDaemonHost(c.host);
    if (c.baseUrl.empty()) {
      EXPECT_FALSE(ep.ok());
      // The constructor function must refuse the same addresses, so that a bad one is noticed
      // before the first request.
      EXPECT_FALSE(DockerClient::New(c.host).ok());
      continue;
    }
    ASSERT_TRUE(ep.ok()) << ep.error().Text();
    EXPECT_EQ(ep->baseUrl, c.baseUrl);
    EXPECT_EQ(ep->unixSocket, c.socket);
  }
}

// Uses a plain HTTP server on a local port, so the request can only arrive if the tcp scheme is
// not taken to mean TLS.
TEST_F(DockerClientTest, TcpAddressIsSpokenInPlainHttp) {
  auto server = fakes::FakeServer::Http();
  server->On("GET", "/images/app:1/json", fakes::Reply::Json(200, R"({"RepoTags":["app:1"],"Architecture":"arm64"})"));
  auto cli = DockerClient::New("tcp://127.0.0.1:" + std::to_string(server->port()));
  ASSERT_TRUE(cli.ok()) << cli.error().Text();
  auto info = (*cli)->InspectImage("app:1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Architecture, "arm64");
  EXPECT_EQ(server->Count("GET", "/images/app:1/json"), 1u);
}

TEST_F(DockerClientTest, LargeSaveIsStreamedToDisk) {
  // 20971520 bytes, well above the 6 MiB of growth allowed below, so holding the whole archive in
  // memory would be noticed.
  const uint64_t SIZE = 20 * 1024 * 1024;
  auto daemon = FakeDaemon::Start();
  daemon->On("GET", "/images/get", DaemonReply::Stream(SIZE));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  // The peak resident size never falls, so the difference between the two readings is the growth
  // of the peak during the save.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  util::Error err = GetDockerImage(cli.get(), "big:1", dir.file("big.tar"));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(err) << err.Text();
  // ru_maxrss is in KiB: the peak grew by far less than the archive.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 6 * 1024);
  ASSERT_EQ(fileSizeOf(dir.file("big.tar")), static_cast<int64_t>(SIZE));
  std::ifstream in(dir.file("big.tar"), std::ios::binary);
  std::vector<char> buf(1 << 16);
  uint64_t offset = 0;
  // A short last block sets the fail state although bytes were read, so gcount is checked as well;
  // without it the tail of the file would be skipped.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
      // The expected byte depends on its offset in the stream, so lost, repeated or misplaced
      // blocks are found and not only a wrong length.
      ASSERT_EQ(buf[static_cast<size_t>(i)], fakes::StreamByte(offset)) << "at offset " << offset;
    }
  }
  EXPECT_EQ(offset, SIZE);
}

// The daemon sends a first part and then goes silent without closing the connection, so only the
// client's own limit can end the transfer.
TEST_F(DockerClientTest, StalledSaveEndsAfterTheInactivityLimitAndLeavesNoPartialFile) {
  // Some data has to arrive before the stall, or there would be nothing partial to clean up.
  const uint64_t FIRST = 256 * 1024;
  auto daemon = FakeDaemon::Start();
  daemon->On("GET", "/images/get", DaemonReply::Stall(FIRST));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  // Shortened so that the test does not have to wait for the normal limit.
  cli->saveInactivitySeconds = 1;
  std::string archive = dir.file("partial.tar");
  // Runs in another thread so that this one can give up waiting. If the limit does not work, the
  // test reports a failure after 120 seconds instead of hanging.
  auto done = std::async(std::launch::async, [&] { return GetDockerImage(cli.get(), "app:1", archive); });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the stalled save did not end";
    daemon.reset();  // releases the stall so that the save returns
  }
  // Blocks until the save has returned, which is why the daemon has to be released first in the
  // failing case.
  util::Error err = done.get();
  ASSERT_TRUE(err);
  // The daemon had already begun a good reply, so the error must come from the transport and not
  // look like a refusal by the daemon.
  EXPECT_TRUE(err.Is<net::TransportError>()) << err.Text();
  // -1 means that the file does not exist at all; an empty one would give 0.
  EXPECT_EQ(fileSizeOf(archive), -1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nor a temporary file beside it";
  EXPECT_TRUE(logged("Could not retrieve requested Docker image."));
  EXPECT_GT(logging::Log().Here().errorLines, 0u) << "logged as an error";
}

// The existing file must survive a failed save, so the target may not be truncated before the
// daemon has accepted the request.
TEST_F(DockerClientTest, SavingAnUnknownImageLeavesTheFileAsItWas) {
  auto daemon = FakeDaemon::Start();
  daemon->On("GET", "/images/get", DaemonReply::Json(404, R"({"message":"No such image: ghost:latest"})"));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  std::string archive = dir.file("ghost.tar");
  fakes::WriteTestFile(archive, "old content");
  util::Error err = GetDockerImage(cli.get(), "ghost", archive);
  ASSERT_TRUE(err);
  // The daemon's own message is passed on without a prefix, and the status stays available through
  // the error type.
  EXPECT_EQ(err.Text(), "No such image: ghost:latest");
  ASSERT_TRUE(err.Is<DaemonError>());
  EXPECT_EQ(err.As<DaemonError>()->Status(), 404);
  EXPECT_EQ(fakes::ReadTestFile(archive), "old content");
  EXPECT_TRUE(logged("Could not retrieve requested Docker image."));
}

// The parent directory does not exist. The file problem has to be found before the daemon is
// asked, so no request may be recorded.
TEST_F(DockerClientTest, SaveIntoAFileThatCannotBeCreated) {
  auto daemon = FakeDaemon::Start();
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  util::Error err = GetDockerImage(cli.get(), "app", dir.file("missing/app.tar"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(logged("Could not create file for saving image."));
  EXPECT_TRUE(daemon->Requests().empty());
}

// A build can fail although the reply started with success, since later errors arrive as JSON
// lines in the body. The client has to read those lines and not rely on the status alone.
TEST_F(DockerClientTest, BuildStreamDecidesTheResult) {
  const std::string ERR =
      R"({"errorDetail":{"message":"COPY failed: no such file"},"error":"COPY failed: no such file"})";
  struct Case {
    const char* what;
    DaemonReply reply;
    std::string error;  // empty: success
  };
  // The first error counts, so the "later" line after it must not replace it. Lines may be cut
  // anywhere by the chunks, and the last may lack its line end, so the text has to be collected
  // until a line is complete or the stream ends. An error that is not a text is shown as its JSON.
  // The million brackets would exhaust the stack if they were handled by plain recursion, so a
  // fixed message is expected instead.
  std::vector<Case> cases = {
      {"a clean build",
       DaemonReply::Chunks(
           {"{\"stream\":\"Step 1/2 : FROM base\\n\"}\r\n", "{\"stream\":\"Successfully built 1\\n\"}\r\n"}),
       ""},
      {"an error in the stream",
       DaemonReply::Chunks({"{\"stream\":\"Step 1/2 : FROM base\\n\"}\r\n", ERR + "\r\n", "{\"error\":\"later\"}\r\n"}),
       "COPY failed: no such file"},
      {"an error split across chunks, without a final line end",
       DaemonReply::Chunks({"{\"stream\":\"Step 1\"}\r\n" + ERR.substr(0, 30), ERR.substr(30)}),
       "COPY failed: no such file"},
      {"a line whose end comes in a chunk of its own",
       DaemonReply::Chunks({ERR.substr(0, 20), ERR.substr(20), "\r\n", "{\"error\":\"later\"}\r\n"}),
       "COPY failed: no such file"},
      {"only the error detail", DaemonReply::Chunks({R"({"errorDetail":{"message":"disk full"}})"}), "disk full"},
      {"an error that is not a text", DaemonReply::Chunks({R"({"error":{"code":7}})"}), R"({"code":7})"},
      {"an error nested a million deep",
       DaemonReply::Chunks({"{\"error\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}"}),
       "the build stream reported an error nested too deeply to show"},
      {"a refused build", DaemonReply::Json(500, R"({"message":"Cannot locate specified Dockerfile: Dockerfile"})"),
       "Cannot locate specified Dockerfile: Dockerfile"},
  };
  fakes::TempDir ctx;
  fakes::WriteTestFile(ctx.file("Dockerfile"), "FROM base\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new daemon for each case, so that one case's reply to /build cannot serve another.
    auto daemon = FakeDaemon::Start();
    daemon->On("POST", "/build", c.reply);
    auto cli = clientFor(*daemon);
    ASSERT_TRUE(cli);
    util::Error err = BuildDockerImage(cli.get(), ctx.path(), "app:1", true);
    EXPECT_EQ(err.Text(), c.error);
    // Compares the error state apart from the text, so an error with an empty message could not
    // pass as success.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  }
}

TEST_F(DockerClientTest, BuildContextCarriesTheTree) {
  auto daemon = FakeDaemon::Start();
  daemon->On("POST", "/build", DaemonReply::Chunks({"{\"stream\":\"ok\"}\n"}));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  fakes::TempDir ctx;
  fakes::WriteTestFile(ctx.file("Dockerfile"), "FROM base\nCOPY . /app\n");
  ASSERT_EQ(::mkdir(ctx.file("sub").c_str(), 0755), 0);
  // The length is given because the data begins with a zero byte, which would otherwise end the
  // string at once.
  fakes::WriteTestFile(ctx.file("sub/data.bin"), std::string("\0\1\2", 3));
  // The link must travel as a link and not as a second copy of the data.
  ASSERT_EQ(::symlink("sub/data.bin", ctx.file("link").c_str()), 0);
  // The FIFO is absent from the expected members. Opening one for reading normally blocks until a
  // writer appears, so it has to be skipped and not read.
  ASSERT_EQ(::mkfifo(ctx.file("fifo").c_str(), 0600), 0);
  util::Error err = cli->BuildImage(ctx.path(), "app", true);
  ASSERT_FALSE(err) << err.Text();
  auto reqs = daemon->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Directories have an entry of their own with a trailing slash, and names are relative to the
  // context root.
  EXPECT_EQ(tarMembers(reqs[0].body, dir), (std::map<std::string, std::string>{
                                               {"Dockerfile", "FROM base\nCOPY . /app\n"},
                                               {"link -> sub/data.bin", ""},
                                               {"sub/", ""},
                                               {"sub/data.bin", std::string("\0\1\2", 3)},
                                           }));
}

// Both a missing context directory and a null client have to fail before anything is sent.
TEST_F(DockerClientTest, BuildWithoutAContextSendsNothing) {
  auto daemon = FakeDaemon::Start();
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  EXPECT_TRUE(BuildDockerImage(cli.get(), dir.file("nowhere"), "app", true));
  EXPECT_EQ(BuildDockerImage(nullptr, dir.path(), "app", true).Text(), "docker client is null.");
  EXPECT_TRUE(daemon->Requests().empty());
}

TEST_F(DockerClientTest, ContainerOperations) {
  auto daemon = FakeDaemon::Start();
  // Warnings may be null as well as a list; neither may keep the id from being read.
  daemon->On("POST", "/containers/create", DaemonReply::Json(201, R"({"Id":"4f2a","Warnings":null})"));
  daemon->On("GET", "/containers/4f2a/export", DaemonReply::Stream(70000));
  daemon->On("DELETE", "/containers/4f2a", DaemonReply::Status(204));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  // The id from this reply goes into the paths of the export and the removal below, and only that
  // id has replies registered.
  auto id = cli->CreateContainer("c1", "app:1");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "4f2a");
  // O_EXCL insists on a new file, so the size checked later can only come from this export.
  int fd = ::open(dir.file("rootfs.tar").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(cli->ExportContainer(*id, fd));
  ::close(fd);
  // The client writes to a descriptor that the caller owns and closes; all 70000 bytes must be in
  // the file by then.
  EXPECT_EQ(fileSizeOf(dir.file("rootfs.tar")), 70000);
  EXPECT_FALSE(cli->RemoveContainer(*id, true, true));
}

// A JSON body with a message gives just that message. Any other body is shown after the status,
// with its trailing line end removed.
TEST_F(DockerClientTest, ContainerOperationErrorsGiveTheDaemonMessage) {
  auto daemon = FakeDaemon::Start();
  daemon->On("POST", "/containers/create",
             DaemonReply::Json(409, R"({"message":"Conflict. The container name \"/c1\" is already in use"})"));
  daemon->On("GET", "/containers/*", DaemonReply::Json(404, R"({"message":"No such container: gone"})"));
  daemon->On("DELETE", "/containers/*", DaemonReply::Json(500, "not json at all\n"));
  auto cli = clientFor(*daemon);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->CreateContainer("c1", "app").error().Text(), "Conflict. The container name \"/c1\" is already in use");
  int fd = ::open(dir.file("rootfs.tar").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cli->ExportContainer("gone", fd).Text(), "No such container: gone");
  ::close(fd);
  // The file was created by the open call, so it exists with size 0. The daemon's error body must
  // not have been written into it as if it were the export.
  EXPECT_EQ(fileSizeOf(dir.file("rootfs.tar")), 0);
  util::Error err = cli->RemoveContainer("gone", true, true);
  EXPECT_EQ(err.Text(), "Docker daemon returned status 500: not json at all");
}

// Creating the client succeeds because only the address is parsed; the missing socket is noticed
// at the first request.
TEST_F(DockerClientTest, UnreachableDaemonIsATransportError) {
  auto cli = DockerClient::New("unix://" + dir.file("no.sock"));
  ASSERT_TRUE(cli.ok());
  auto info = (*cli)->InspectImage("app");
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is<net::TransportError>()) << info.error().Text();
}

}  // namespace
}  // namespace zarn::docker

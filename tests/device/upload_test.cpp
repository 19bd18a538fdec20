// The streamed package upload that install, the dependency resolution and the portal install
// share: content type, fresh token, reply statuses, large files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "device/operations.hpp"
#include "device_fixture.hpp"
#include "fakes/test_pki.hpp"
#include "util/checksum.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;

// These tests drive AppOrServiceInstallRequest through a temporary handler in the dispatcher's
// command map, so that reports, exit statuses and reruns behave as for a real command. Each
// successful run first posts to the token endpoint and then streams the file to the upload
// endpoint with the token just received. The fake device records both requests, and the tests
// compare their order, headers and content with the file on disk. A handler must be registered
// before its key is run and erased afterwards, because the map outlives a single test.
const std::string UPLOAD_PATH = DeviceEnv::ApiPath("apps");
const std::string TOKEN_PATH = DeviceEnv::ApiPath("tokenservice");

// A test row that uploads its first argument as the application "a1".
Outcome runUpload(const DeviceEnv& env, const std::string& file) {
  // The file is read from the command's first argument; at() throws if a row forgets to pass one.
  dispatch::RegisterHandler("test-upload", [](dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
    return AppOrServiceInstallRequest(cfg, "apps", ctx.Args().at(0), "a1", "App");
  });
  Outcome o = testing::RunKey(env, "test-upload", {file});
  // Erased only after the run, which looks the handler up by this key. The Statuses test registers
  // the same key for itself.
  dispatch::CommandMap().erase("test-upload");
  return o;
}

// One 512-byte tar header block filled with zeros, with the name at offset 0, the mode at 100 and
// the magic at 257. Only these fields are set, so it serves for type sniffing and not as an
// archive to unpack.
std::string tarHeader() {
  std::string h(512, '\0');
  h.replace(0, 7, "app.yml");
  h.replace(100, 7, "0000644");
  // The explicit length of 6 keeps the NUL that ends the magic; built from the literal alone, the
  // string would stop after "ustar".
  h.replace(257, 6, std::string("ustar\0", 6));
  return h;
}

TEST(PackageUpload, SendsTheFileWithItsSniffedTypeAndAFreshToken) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  using namespace std::string_literals;
  // In the 100 and 512 byte cases the only binary byte is the last one, at index 99 and 511, so a
  // sniffer that reads less would see plain text. The gzip literal needs its s suffix, since a
  // plain C string would end at the zero byte after three bytes. A tar header gets no type of its
  // own and counts as general binary data.
  const std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"100 bytes", std::string(99, 'x') + "\x01", "application/octet-stream"},
      {"512 bytes", std::string(511, 'x') + "\x01", "application/octet-stream"},
      {"gzip", "\x1F\x8B\x08\x00rest"s, "application/x-gzip"},
      {"tar", tarHeader() + std::string(512, '\0'), "application/octet-stream"},
  };
  DeviceEnv env;
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("POST", UPLOAD_PATH, Reply{201, "created", "text/plain", {{"Content-Location", "/apps/a1"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    const std::string file = env.home() + "/pkg.bin";
    fakes::WriteTestFile(file, c.content);
    Outcome o = runUpload(env, file);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Installation Successful. App is available at : /apps/a1 \ncreated\n");
    EXPECT_TRUE(testing::ReportHas(o.report, "Getting a new access token"));
    auto reqs = env.device().Requests();
    // Exactly two requests, and the order matters: the token has to arrive before the upload that
    // carries it.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, TOKEN_PATH);
    EXPECT_EQ(reqs[1].path, UPLOAD_PATH);
    EXPECT_EQ(reqs[1].Header("Content-Type"), c.type);
    EXPECT_EQ(reqs[1].Header("X-Token-Id"), "fresh");
    EXPECT_EQ(reqs[1].Header("X-Connector-Id"), "a1");
    EXPECT_EQ(reqs[1].body, c.content);
  }
}

TEST(PackageUpload, ReplyStatuses) {
  struct Case {
    const char* name;
    Reply reply;
    std::string out;
    int status;
  };
  // Without a Content-Location the address in the message is empty, which leaves two spaces after
  // the colon. The 404 gets the general error text with its number, and the 302 is reported the
  // same way, its target never asked for.
  const std::vector<Case> cases = {
      {"201 without a location", Reply::Text(201, "body text"),
       "Installation Successful. App is available at :  \nbody text\n", 0},
      {"404 is a status like any other", Reply::Status(404), "Error processing command. Server returned  404\n", 1},
      {"302 is not followed", Reply::Redirect(302, "https://elsewhere/"),
       "Error processing command. Server returned  302\n", 1},
  };
  DeviceEnv env;
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  const std::string file = env.home() + "/pkg.tar";
  fakes::WriteTestFile(file, "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    // Setting the route again replaces the reply of the previous case, while the token route stays
    // as it is.
    env.device().On("POST", UPLOAD_PATH, c.reply);
    Outcome o = runUpload(env, file);
    if (c.status == 1) {
      testing::ExpectRefusedWith(o, c.out);
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_EQ(o.status, c.status);
    // One upload per case, so a refused package is not sent again for these statuses.
    EXPECT_EQ(RequestsTo(env, "POST", UPLOAD_PATH).size(), 1u);
  }
}

TEST(PackageUpload, Statuses) {
  DeviceEnv env;
  const std::string file = env.home() + "/pkg.tar";
  fakes::WriteTestFile(file, "data");
  // Registered here and not through runUpload, because StatusTable runs the key itself and needs
  // the handler to stay in place for the whole table.
  dispatch::RegisterHandler("test-upload", [](dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
    return AppOrServiceInstallRequest(cfg, "apps", ctx.Args().at(0), "a1", "App");
  });
  testing::StatusTable(env, {.args = {file},
                             .key = "test-upload",
                             .method = "POST",
                             .endpoint = "apps",
                             .successes = {200, 201},
                             .success = Reply{200, "created", "text/plain", {{"Content-Location", "/apps/a1"}}},
                             .successOut = "Installation Successful. App is available at : /apps/a1 \ncreated\n",
                             .freshToken = true});
  dispatch::CommandMap().erase("test-upload");
}

// The token obtained just before is refused: the dispatcher asks for another one and runs the
// handler again, which asks for its own fresh token once more.
TEST(PackageUpload, RefusedRightAfterItsFreshTokenIsRunOnceMore) {
  DeviceEnv env;
  env.device().On(
      "POST", TOKEN_PATH,
      fakes::Sequence({Reply::Json(200, R"({"token":{"id":"t1"}})"), Reply::Json(200, R"({"token":{"id":"t2"}})"),
                       Reply::Json(200, R"({"token":{"id":"t3"}})")}));
  // The order is t1, upload refused with 401, t2 for the dispatcher, t3 for the second run, upload
  // accepted. The uploads therefore carry t1 and t3, and t2 is never seen on one.
  env.device().On("POST", UPLOAD_PATH, fakes::Sequence({Reply::Status(401), Reply::Text(200, "ok")}));
  const std::string file = env.home() + "/pkg.tar";
  fakes::WriteTestFile(file, "data");
  Outcome o = runUpload(env, file);
  EXPECT_EQ(o.status, 0);
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_TRUE(o.report["success"].get<bool>());
  auto uploads = RequestsTo(env, "POST", UPLOAD_PATH);
  ASSERT_EQ(uploads.size(), 2u) << "one rerun";
  EXPECT_EQ(uploads[0].Header("X-Token-Id"), "t1");
  EXPECT_EQ(uploads[1].Header("X-Token-Id"), "t3");
  // One fresh token per run, and the dispatcher's own between them.
  EXPECT_EQ(RequestsTo(env, "POST", TOKEN_PATH).size(), 3u);
  // The last token obtained is the one left in the saved profile, ready for the next command.
  EXPECT_EQ(env.ReadConfig().profiles["default"].auth_token, "t3");
}

// The content type is determined before a token is requested, so an unreadable file costs no
// traffic at all.
TEST(PackageUpload, AFileThatCannotBeSniffedSendsNothing) {
  DeviceEnv env;
  const std::string missing = env.home() + "/missing.tar";
  Outcome o = runUpload(env, missing);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(env.device().Requests().empty()) << "no token asked for, nothing sent";
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_FALSE(o.report["success"].get<bool>());
  // This refers into o.report, so it may be used only until o is assigned again for the folder
  // below.
  const auto& messages = o.report["debug_messages"];
  auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  EXPECT_TRUE(has("Unable to get file size to determine content type")) << messages.dump();
  EXPECT_TRUE(has("Unable to determine file content type " + missing)) << messages.dump();

  // A folder has a size but no bytes to read.
  o = runUpload(env, env.home());
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(env.device().Requests().empty());
  EXPECT_TRUE(testing::ReportHas(o.report, "unable to read file " + env.home())) << o.report.dump();
}

// 300 MiB with holes is streamed from disk and arrives whole.
TEST(PackageUpload, ALargeSparsePackageArrivesUnchanged) {
  DeviceEnv env;
  env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("POST", UPLOAD_PATH, Reply::Text(200, "ok"), fakes::RouteOptions{false});
  const std::string file = env.home() + "/big.tar";
  // 300 << 20 is 314572800 bytes. The three writes land at the start, at byte 157286400 and in the
  // last four bytes, which also sets the file's length; the holes between them read as zeros.
  const off_t size = off_t{300} << 20;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "middle", 6, size / 2), 6);
  ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
  ASSERT_EQ(::close(fd), 0);
  // Taken from the disk before the upload, so it is independent of what the sender reads. Size and
  // digest together stand in for comparing 300 MiB directly.
  auto digest = util::FileSHA256ChecksumOfPath(file);
  ASSERT_TRUE(digest.ok());

  Outcome o = runUpload(env, file);
  EXPECT_EQ(o.status, 0) << o.out;
  auto uploads = RequestsTo(env, "POST", UPLOAD_PATH);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bodySize, static_cast<uint64_t>(size));
  EXPECT_EQ(uploads[0].bodySha256, *digest);
  // The text "head" is followed by zeros from the hole, and those make the content binary.
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/octet-stream");
}

}  // namespace
}  // namespace zarn::device

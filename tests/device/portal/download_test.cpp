// Bundle downloads into the command's private folder.
#include "device/portal/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/portal/portal_env.hpp"
#include "dispatch/errors.hpp"
#include "fakes/raw_server.hpp"
#include "logging/logger.hpp"

namespace zarn::device::portal {
namespace {

using fakes::Reply;

// The path starts as an error, so a Run that was never filled cannot pass for a finished download.
struct Run {
  util::Result<std::string> path = util::Error::New("not run");
  std::string out;
};

// Downloads into a folder the caller owns, which lets several downloads share one. The output is
// captured for this call alone, so each Run holds just its own messages.
Run download(const PortalClient& client, const std::string& link, const std::string& folder) {
  Run r;
  testing::internal::CaptureStdout();
  r.path = DownloadBundle(client, link, folder);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(DownloadBundle, StreamsTheBodyIntoTheCommandsFolder) {
  for (bool https : {true, false}) {
    SCOPED_TRACE(https ? "https" : "http");
    PortalEnv env(https);
    std::string body(3 << 20, '\0');
    // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one from block to block:
    // byte 0 is 0, byte 4096 is 28672 + 1, which is 1 as a char. Neighbouring blocks therefore
    // differ, and a lost, doubled or swapped one is noticed. All byte values occur, zero included,
    // so the body cannot be handled as a C string.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    env.portal().On("GET", "/bundles/v1/alpha.tar.gz", env.Signed(Reply{200, body, "application/octet-stream", {}}));
    auto cfg = env.LoadConfig();
    auto client = PortalClient::FromConfig(*cfg);
    // Kept outside the block below, because the path is needed once more after the folder object
    // is gone.
    std::string folderPath;
    {
      auto folder = BundleFolder::Make();
      ASSERT_TRUE(folder.ok()) << folder.error().Text();
      folderPath = folder->Path();
      struct stat st {};
      ASSERT_EQ(::stat(folderPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // rfind with position 0 looks at the start only, so this is a prefix test.
      EXPECT_EQ(folderPath.rfind(env.tmpDir() + "/", 0), 0u) << folderPath;

      auto r = download(client, "/bundles/v1/alpha.tar.gz", folderPath);
      ASSERT_TRUE(r.path.ok()) << r.path.error().Text();
      EXPECT_EQ(*r.path, folderPath + "/alpha.tar.gz");
      EXPECT_EQ(fakes::ReadTestFile(*r.path), body);
      // 3145728 is 3 << 20, the full length of the body.
      EXPECT_EQ(r.out, "200 OK\n\n" + *r.path + " with 3145728 bytes downloaded\n");
      ASSERT_EQ(::stat(r.path->c_str(), &st), 0);
      // Neither the group nor others may write the file; the read bits are left open here.
      EXPECT_EQ(st.st_mode & 0022, 0u);

      // A second download of that name in the same command replaces the first.
      env.portal().On("GET", "/bundles/v1/alpha.tar.gz",
                      env.Signed(Reply{200, "short", "application/octet-stream", {}}));
      // The new body is much shorter on purpose: if the old file were overwritten in place without
      // being cut, the rest of the 3 MiB would follow "short".
      r = download(client, "/bundles/v1/alpha.tar.gz", folderPath);
      ASSERT_TRUE(r.path.ok()) << r.path.error().Text();
      EXPECT_EQ(fakes::ReadTestFile(*r.path), "short");
    }
    // The end of the block destroyed the BundleFolder, which removes the directory together with
    // the bundle in it. The second check shows that nothing was left beside it either.
    EXPECT_FALSE(std::filesystem::exists(folderPath));
    EXPECT_TRUE(env.TmpEntries().empty());
  }
}

TEST(DownloadBundle, AnythingButTwoHundredIsAnErrorAndWritesNothing) {
  PortalEnv env;
  auto cfg = env.LoadConfig();
  auto client = PortalClient::FromConfig(*cfg);
  auto folder = BundleFolder::Make();
  ASSERT_TRUE(folder.ok());
  struct Case {
    const char* what;
    Reply reply;
    std::string out;
    bool auth = false;
    bool server = false;
  };
  // A JSON reply is shown below the status line with sorted members and an indent of one space, so
  // "code" comes before "message"; a reply of another kind is left out. 201 is refused although it
  // is a success status and has a body, and a redirect is not followed. 401 and 500 print nothing
  // and are told apart by their error types.
  const std::vector<Case> cases = {
      {"404 with JSON", Reply::Json(404, R"({"message":"no such bundle","code":4})"),
       "Error processing command. Server returned  404\n-------------HTTP Response----------------\n{\n \"code\": 4,\n "
       "\"message\": \"no such bundle\"\n}"},
      {"404 without JSON", Reply::Text(404, "not here"), "Error processing command. Server returned  404\n"},
      {"201 with a body", Reply::Text(201, "partial"), "Error processing command. Server returned  201\n"},
      {"302", Reply::Redirect(302, "http://elsewhere/x.tar"), "Error processing command. Server returned  302\n"},
      {"401", Reply::Status(401), "", true},
      {"500", Reply::Json(500, "{}"), "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.portal().On("GET", "/bundles/x.tar", env.Signed(c.reply));
    auto r = download(client, "/bundles/x.tar", folder->Path());
    ASSERT_FALSE(r.path.ok());
    EXPECT_EQ(r.path.error().Is<dispatch::VundPortalAuthneticationError>(), c.auth);
    EXPECT_EQ(r.path.error().Is<dispatch::Server500Error>(), c.server);
    EXPECT_EQ(r.out, c.out);
    // The cases share one folder, so it must be empty again after each of them.
    EXPECT_TRUE(std::filesystem::is_empty(folder->Path()));
  }
  // In non-interactive mode the status line and the reply are the report's error, not output.
  logging::ResetLog();
  // The mode and the log are global. The log is emptied first so that it holds this download
  // alone, and the mode is set back right after the call, before a check can leave the test.
  logging::SetNonInteractiveMode(true);
  env.portal().On("GET", "/bundles/x.tar", env.Signed(cases[0].reply));
  auto r = download(client, "/bundles/x.tar", folder->Path());
  logging::SetNonInteractiveMode(false);
  EXPECT_FALSE(r.path.ok());
  EXPECT_EQ(r.out, "");
  const auto details = logging::Log().NewEntry()->Details;
  // An assertion that ends the test, because the next line reads the first entry.
  ASSERT_EQ(details.size(), 1u);
  // The report carries the same text that the interactive run printed for this reply, JSON
  // included.
  EXPECT_EQ(details[0]->Messages.at(0)["error"], cases[0].out);
  logging::ResetLog();
}

TEST(DownloadBundle, ALinkThatIsNoPathOrNamesNoFileIsRefusedBeforeSending) {
  PortalEnv env;
  auto cfg = env.LoadConfig();
  auto client = PortalClient::FromConfig(*cfg);
  auto folder = BundleFolder::Make();
  ASSERT_TRUE(folder.ok());
  for (const std::string link : {"@evil.example/x.tar", "bundles/x.tar", "", "/bundles/", "/bundles/..", "/."}) {
    SCOPED_TRACE(link);
    auto r = download(client, link, folder->Path());
    ASSERT_FALSE(r.path.ok());
    EXPECT_NE(r.path.error().Text().find(link), std::string::npos) << r.path.error().Text();
    EXPECT_EQ(r.out, "");
  }
  // Looked at after the loop, so it covers all the links at once.
  EXPECT_TRUE(env.portal().Requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder->Path()));
}

TEST(DownloadBundle, ARefusedConnectionLeavesNoFile) {
  PortalEnv env;
  auto cfg = env.LoadConfig();
  auto client = PortalClient::FromConfig(*cfg);
  auto folder = BundleFolder::Make();
  ASSERT_TRUE(folder.ok());
  env.portal().Stop();
  auto r = download(client, "/bundles/x.tar", folder->Path());
  ASSERT_FALSE(r.path.ok());
  // No reply came, so the error is one of transport and not one of the status errors.
  EXPECT_TRUE(r.path.error().Is<net::TransportError>()) << r.path.error().Text();
  EXPECT_TRUE(std::filesystem::is_empty(folder->Path()));
}

// The portal's requests have the limits of every other request of the tool. A portal that takes
// the connection and never sends a reply head ends the list and the download at the reply limit
// (shortened here); a limit that does not work fails the test at the generous wait instead of
// hanging it.
TEST(PortalClient, ASilentPortalEndsAtTheReplyLimit) {
  // The limits are compared with those of a default request instead of with fixed numbers, so the
  // test still holds when the common defaults change. Nothing is sent through this client.
  const net::Request usual;
  const PortalClient defaults("http://127.0.0.1:1/list", "http://127.0.0.1:1", PortalKeys{TEST_KEY_ID, TEST_SECRET});
  EXPECT_EQ(defaults.connectTimeoutSeconds, usual.connectTimeoutSeconds);
  EXPECT_EQ(defaults.timeoutSeconds, usual.timeoutSeconds);
  EXPECT_EQ(defaults.inactivitySeconds, usual.inactivitySeconds);

  PortalEnv env;
  // The handler takes the request and then holds the connection without a byte of reply. One hour
  // is far above both the limit of 2 seconds and the wait of 120, so it is the client that has to
  // end the exchange.
  fakes::RawServer silent([](int fd, const std::atomic<bool>& stopping) {
    fakes::RawServer::ReadHead(fd);
    fakes::RawServer::Pause(std::chrono::hours(1), stopping);
  });
  PortalClient client(silent.url() + LIST_PATH, silent.url(), PortalKeys{TEST_KEY_ID, TEST_SECRET});
  client.timeoutSeconds = 2;
  auto folder = BundleFolder::Make();
  ASSERT_TRUE(folder.ok());
  const std::string dir = folder->Path();
  struct Case {
    const char* what;
    // Reduces both calls to their error, because the results of a list and of a download differ in
    // type.
    std::function<util::Error(const PortalClient&)> run;
  };
  const std::vector<Case> cases = {
      {"the list", [](const PortalClient& c) { return c.ListServiceBundles().error(); }},
      {"a download", [dir](const PortalClient& c) { return c.FetchBundle("/bundles/x.tar", dir).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct State {
      std::mutex m;
      std::condition_variable cv;
      std::optional<util::Error> err;
    };
    // Shared with the thread, which may still be running when the wait has given up and the test
    // has returned.
    auto state = std::make_shared<State>();
    // Client and call are copied for the same reason: the thread must not refer to the test's
    // locals. It is detached because joining a thread that is stuck would hang the test.
    std::thread([state, client, run = c.run] {
      // Runs before the lock is taken. If the mutex were held during the request, wait_for could
      // not get it back at its time-out and would hang as well.
      util::Error err = run(client);
      std::lock_guard lock(state->m);
      state->err = std::move(err);
      state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->m);
    // The predicate covers a thread that finished before the wait began, as well as a wake-up
    // without a result.
    ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(120), [&] { return state->err.has_value(); }))
        << "still waiting for the portal";
    ASSERT_TRUE(*state->err);
    EXPECT_TRUE(state->err->Is<net::TransportError>()) << state->err->Text();
    EXPECT_NE(state->err->Text().find("reply time-out: no reply within 2 seconds"), std::string::npos)
        << state->err->Text();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  // One connection for the list and one for the download, so a time-out is not followed by another
  // attempt.
  EXPECT_EQ(silent.Accepted(), 2);
}

}  // namespace
}  // namespace zarn::device::portal

#include "session/device_session.hpp"

#include <gtest/gtest.h>

#include "dispatch/errors.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/status.hpp"

namespace zarn::session {
namespace {

using fakes::Reply;

std::string header(const net::Request& req, const std::string& name) {
  for (const auto& [n, v] : req.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

TEST(DevicePath, FixedTextAndEscapedValues) {
  struct Case {
    DevicePath path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {DevicePath("platform/sysinfo"), "platform/sysinfo"},
      {DevicePath("apps").Segment("a1").Fixed("/metrics"), "apps/a1/metrics"},
      {DevicePath("apps").Segment("my app/../x?y#z%"), "apps/my%20app%2F..%2Fx%3Fy%23z%25"},
      {DevicePath("apps").Segment("$&+=:@"), "apps/$&+=:@"},
      {DevicePath("apps").Segment("a1").Fixed("/state").Query("action", "start"), "apps/a1/state?action=start"},
      {DevicePath("logs").Query("file", "a b&c=d").Query("n", "1"), "logs?file=a+b%26c%3Dd&n=1"},
      {DevicePath("apps?x=1").Query("n", "2"), "apps?x=1&n=2"},
      {DevicePath("apps").Segment("a/.."), "apps/a%2F.."},
      {DevicePath("apps").Segment("..."), "apps/..."},
      {DevicePath("apps").Segment(".a"), "apps/.a"},
      {DevicePath("apps").Segment("a\\..b"), "apps/a%5C..b"},
      {DevicePath("apps").Segment("a1").Fixed("/appdata").Segments("logs/a b.txt"), "apps/a1/appdata/logs/a%20b.txt"},
      {DevicePath("apps").Segment("a1").Fixed("/appdata").Segments("/logs"), "apps/a1/appdata//logs"},
      {DevicePath("apps").Segment("a1").Fixed("/appdata").Segments(""), "apps/a1/appdata/"},
      {DevicePath("apps").Segments("d/?x#%/"), "apps/d/%3Fx%23%25/"},
      {DevicePath("apps").Segment("a1").Fixed("/appdata").Segments("../../x/./.y"), "apps/a1/appdata/../../x/./.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.path.Text(), c.want);
  }
}

// Nothing is printed when the segment is added; the path carries the first refusal, unshown,
// and no request built from it reaches the device: sending one shows the line. A value whose
// "/"-separated parts climb is refused too: a device or proxy that decodes "%2F" before it
// routes would resolve them.
TEST(DevicePath, AValueOfDotsOrNothingOrWithPartsThatClimbIsRefusedAndNothingIsSent) {
  fakes::DeviceEnv env;
  env.device().On("GET", "*", Reply::Json(200, "{}"));
  env.device().On("POST", "*", Reply::Json(200, "{}"));
  auto cfg = env.LoadConfig();
  const auto session = DeviceSession::FromProfile(*cfg);
  // A device that reads "\" as "/" once decoded resolves the parts between backslashes too.
  for (const char* value :
       {".", "..", "", "a/..", "zz/../a1", "./a", "a/.", "//..", "x/./y", "zz\\..\\a1", "..\\a", "a\\.", "a/b\\.."}) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    logging::ResetLog();
    testing::internal::CaptureStdout();
    DevicePath path("apps");
    path.Segment(value).Fixed("/state").Segment("..");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string line = std::string("Refused the id or name \"") + value +
                             "\": the request would reach another resource than the one named\n";
    EXPECT_TRUE(path.Refusal().Is<logging::UnshownRefusal>());
    EXPECT_EQ(path.Refusal().Text() + "\n", line);
    EXPECT_EQ(logging::ExitStatusOf(path.Refusal()), 1);
    for (const auto& req : {session.NewRequest("GET", path), session.NewAnonymousRequest("POST", path),
                            session.NewBaseRequest("POST", path)}) {
      testing::internal::CaptureStdout();
      auto resp = session.Send(req);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(resp.error().Is<logging::Refused>()) << resp.error().Text();
      EXPECT_FALSE(resp.error().Is<logging::UnshownRefusal>()) << "shown once, by Send";
    }
    EXPECT_TRUE(logging::Log().NewEntry()->Success) << "the dispatcher fails the report from the error";
    EXPECT_TRUE(CheckSegment(value).Is<logging::UnshownRefusal>());
  }
  // Parts that merely hold dots, and empty parts, climb nowhere: one segment, escaped.
  for (const char* value : {"a", "a/..b", "a/b", "...", ".a/b.", "a//b", "/a/", "a/%2E%2E", "a.b", "..a", "a..b",
                            "a\\..b", "a\\b", "\\a\\"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(CheckSegment(value));
    EXPECT_FALSE(DevicePath("apps").Segment(value).Refusal());
  }
  for (const auto& r : env.device().Requests()) ADD_FAILURE() << "sent " << r.method << " " << r.target;
}

// A dot segment anywhere in a path of several segments refuses the whole path given, as a single
// id is refused; empty segments and names that merely hold dots are kept.
TEST(DevicePath, ADotSegmentOfAMultiSegmentPathIsRefused) {
  for (const char* path :
       {".", "..", "a/./b", "../x", "a/..", "x/../../y", "//..", "./", "a/b/.", "a\\..\\b", "logs/..\\x"}) {
    SCOPED_TRACE(path);
    DevicePath built("apps");
    built.Segment("a1").Fixed("/appdata").Segments(path);
    EXPECT_TRUE(built.Refusal().Is<logging::UnshownRefusal>());
    EXPECT_EQ(built.Refusal().Text(), std::string("Refused the id or name \"") + path +
                                          "\": the request would reach another resource than the one named");
    EXPECT_EQ(logging::ExitStatusOf(built.Refusal()), 1);
  }
  for (const char* path : {"", "/", "a//b", "...", ".a/b.", "a/%2E%2E", "a/..b", "a/ ../b", "a\\..b/c", "a\\b"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(DevicePath("apps").Segments(path).Refusal());
  }
  EXPECT_EQ(DevicePath("apps").Segment("").Segments("..").Refusal().Text(),
            "Refused the id or name \"\": the request would reach another resource than the one named")
      << "the first refusal is kept";
}

// Reading the text of a refused path ends nothing: the refusal travels in the requests built
// from the path, and the command ends where that refusal is handed up.
TEST(DevicePath, TheTextOfARefusedPathIsReadAndTheCommandGoesOn) {
  logging::ResetLog();
  testing::internal::CaptureStdout();
  std::string text;
  int status = logging::RunToExit([&] {
    DevicePath path("logs");
    path.Segment("..").Fixed("/modules");
    text = path.Text();
    return 0;
  });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "logs/../modules");
}

TEST(DeviceSession, RequestForms) {
  const DeviceSession session("https://[fe80::1]:8443", "/zarn/api/v2/hosting/", "tok en");
  struct Case {
    const char* name;
    net::Request req;
    std::string url;
    std::string tokenHeader;
  };
  const std::vector<Case> cases = {
      {"endpoint", session.NewRequest("DELETE", DevicePath("apps").Segment("a 1")),
       "https://[fe80::1]:8443/zarn/api/v2/hosting/apps/a%201", "tok en"},
      {"anonymous", session.NewAnonymousRequest("POST", "tokenservice"),
       "https://[fe80::1]:8443/zarn/api/v2/hosting/tokenservice", "<absent>"},
      {"base path", session.NewBaseRequest("POST", "/admin/import/certificate/"),
       "https://[fe80::1]:8443/admin/import/certificate/", "<absent>"},
      {"link", *session.NewLinkRequest("GET", "/dl/x?f=app.log"),
       "https://[fe80::1]:8443/dl/x?f=app.log&tokenid=tok+en", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.req.url, c.url);
    EXPECT_EQ(header(c.req, "X-Token-Id"), c.tokenHeader);
    EXPECT_EQ(c.req.headers.size(), c.tokenHeader == "<absent>" ? 0u : 1u);
  }
  EXPECT_EQ(cases[0].req.method, "DELETE");
  EXPECT_EQ(session.EndpointURL("apps"), "https://[fe80::1]:8443/zarn/api/v2/hosting/apps");
}

TEST(DeviceSession, LinkThatIsNoPathOnTheDeviceIsRefused) {
  const DeviceSession session("https://192.0.2.1:443", "/p/", "secret-token");
  for (const char* link : {"", "@evil.example/x?f=1", "https://evil.example/x?f=1", "dl/x?f=1", ".evil.example/x"}) {
    SCOPED_TRACE(link);
    auto req = session.NewLinkRequest("GET", link);
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().Text().find("secret-token"), std::string::npos);
  }
}

TEST(DeviceSession, SendsToTheActiveProfilesDevice) {
  fakes::DeviceEnv env;
  // The fake device matches the decoded path.
  env.device().On("GET", fakes::DeviceEnv::ApiPath("apps/a 1/metrics"), Reply::Json(200, "{}"));
  env.device().On("GET", fakes::DeviceEnv::ApiPath("apps/moved"), Reply::Redirect(302, "/elsewhere"));
  auto cfg = env.LoadConfig();
  auto session = DeviceSession::FromProfile(*cfg);
  EXPECT_EQ(session.APIPrefix(), fakes::TEST_API_PREFIX);
  EXPECT_EQ(session.Token(), fakes::TEST_TOKEN);

  auto resp = session.Send(session.NewRequest("GET", DevicePath("apps").Segment("a 1").Fixed("/metrics")));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);

  // Outside the token service a redirect is a status for the handler, never followed.
  resp = session.Send(session.NewRequest("GET", "apps/moved"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  testing::internal::CaptureStdout();
  util::Error st = HandleReplyStatus(*resp, {200}, NotFound{"App", "moved"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error processing command. Server returned  302\n");
  EXPECT_TRUE(st.Is<RequestRefused>()) << st.Text();

  auto reqs = env.device().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("X-Token-Id"), fakes::TEST_TOKEN);
}

TEST(DeviceSession, TransportFailureIsAnErrorValue) {
  DeviceSession session("https://127.0.0.1:" + std::to_string(fakes::UnusedLoopbackPort()), "/p/", "t");
  auto resp = session.Send(session.NewRequest("GET", "apps"));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is<net::TransportError>()) << resp.error().Text();
}

TEST(HandleReplyStatus, Convention) {
  struct Case {
    const char* name;
    long status;
    std::vector<long> success;
    bool withNotFound;
    bool wantSuccess;
    bool wantAuth;
    bool want500;
    std::string printed;
  };
  const std::string other = "Error processing command. Server returned  ";
  const std::vector<Case> cases = {
      {"200 success", 200, {200}, true, true, false, false, ""},
      {"201 for a creation", 201, {200, 201}, false, true, false, false, ""},
      {"201 elsewhere", 201, {200}, true, false, false, false, other + "201\n"},
      {"204 for a deletion", 204, {200, 204}, true, true, false, false, ""},
      {"401", 401, {200}, true, false, true, false, ""},
      {"500", 500, {200}, true, false, false, true, ""},
      {"404 of one object", 404, {200}, true, false, false, false, "Error. App a/1 not found!\n"},
      {"404 of a list", 404, {200}, false, false, false, false, other + "404\n"},
      {"302", 302, {200}, true, false, false, false, other + "302\n"},
      {"403", 403, {200}, true, false, false, false, other + "403\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response reply;
    reply.status = c.status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = R"({"b":1,"a":[2]})";
    logging::ResetLog();
    testing::internal::CaptureStdout();
    util::Error st = HandleReplyStatus(reply, c.success,
                                       c.withNotFound ? std::optional<NotFound>(NotFound{"App", "a/1"}) : std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // A printed refusal is returned (status 1, the command runs through); the report learns it
    // from the dispatcher, not here. 401 and 500 fail through their error.
    EXPECT_TRUE(logging::Log().NewEntry()->Success);
    EXPECT_EQ(st.Is<dispatch::AuthenticationError>(), c.wantAuth);
    EXPECT_EQ(st.Is<dispatch::Server500Error>(), c.want500);
    EXPECT_EQ(st.Is<RequestRefused>(), !c.printed.empty());
    EXPECT_EQ(static_cast<bool>(st), !c.wantSuccess);
    if (!c.printed.empty()) {
      EXPECT_TRUE(st.Is<logging::StepRefused>());
      EXPECT_EQ(st.Text() + "\n", c.printed);
    }
    if (c.want500) {
      EXPECT_EQ(st.Text(), "Error. Server returned 500\n{\n \"a\": [\n  2\n ],\n \"b\": 1\n}");
    }
  }
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::session

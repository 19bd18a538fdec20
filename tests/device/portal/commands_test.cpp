// The list and info commands against a fake portal: what they print, how they end.
#include "device/portal/cmd/vundportal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "device/portal/portal_env.hpp"
#include "support/golden.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"

namespace zarn::device::portal {
namespace {

using fakes::Reply;

// Two bundles of one name, one bundle without provides or metadata, "<" and "&" in texts,
// absent, null and empty lists, an app section with unsorted and nested members and numbers.
const char* LIST_BODY = R"([
  {"_links": {"package": "/api/v1/vundportal/bundles/alpha-1.tar.gz"}, "id": "b1",
   "metadata": {"app": {"type": "paas", "note": "a < b & c > d", "cpuarch": "x86_64",
                        "depends-on": {"services": [{"required": true, "id": "db", "min-api-version": 2}]},
                        "size": 2.5e+6, "count": 3, "ratio": 0.5},
                "service-bundle": {"provides": [
                  {"id": "alpha-svc", "api-version": 1, "version": "1.0", "port-mapping": ["8080:80"]},
                  {"version": "2.1", "id": "alpha-admin", "api-version": 2}]}},
   "name": "alpha"},
  {"_links": {"package": "/bundles/alpha-2.tar"}, "id": "b2",
   "Metadata": {"app": {"type": "docker"}, "service-bundle": {"provides": [
     {"id": "alpha-svc", "api-version": 1, "version": "1.1", "port-mapping": []}]}},
   "name": "alpha"},
  {"_links": {"package": "/bundles/bare.tar"}, "id": "b3", "name": "bare <&>"},
  {"id": "b4", "metadata": {"app": null, "service-bundle": {"provides": []}}, "name": "empty"}
])";

// What one command call left behind: the error it returned, its standard output and the exit
// status that follows from the error.
struct Run {
  util::Error err;
  std::string out;
  int exitStatus = -1;  // the status of a returned refusal or unexpected error, -1 for any other outcome
};

// Runs a callable that returns a util::Error with standard output captured. GoogleTest allows one
// capture at a time, so calls must not be nested, and checks belong after the return, when the
// capture has ended.
template <class F>
Run capture(F&& fn) {
  Run r;
  testing::internal::CaptureStdout();
  r.err = fn();
  // The status is read only for an error that ends the command, so success and errors of other
  // kinds both leave -1.
  if (logging::EndsCommand(r.err)) r.exitStatus = logging::ExitStatusOf(r.err);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// Both schemes are held to one golden file. The URL line is compared on its own and cut off first,
// because it changes with the scheme and the address of the fake portal.
TEST(VundPortalServiceList, PrintsEveryBundleAndItsServices) {
  for (bool https : {true, false}) {
    SCOPED_TRACE(https ? "https" : "http");
    PortalEnv env(https);
    env.portal().On("GET", LIST_PATH, env.Signed(Reply::Json(200, LIST_BODY)));
    auto cfg = env.LoadConfig();
    auto r = capture([&] { return VundPortalServiceList(*cfg); });
    EXPECT_FALSE(r.err) << r.err.Text();
    // Without a line break in the output, npos + 1 wraps to 0, the compared text is empty and the
    // check fails.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Url is  " + env.listUrl() + "\n");
    support::ExpectGolden(r.out.substr(r.out.find('\n') + 1), "device/portal/list.txt");
    // The environment is new for each scheme, so the count starts at zero and shows that one
    // command sends one request.
    EXPECT_EQ(env.portal().Count("GET", LIST_PATH), 1u);
  }
}

// The list is taken from a 201 as well as from a 200, unlike a bundle download, which accepts 200
// alone. The output holds no URL line, so it is compared whole. "alpha" names two bundles and both
// belong in its golden file.
TEST(VundPortalServiceInfo, PrintsEveryBundleOfThatName) {
  PortalEnv env;
  env.portal().On("GET", LIST_PATH, env.Signed(Reply::Json(201, LIST_BODY)));
  auto cfg = env.LoadConfig();
  for (const auto& [name, golden] : std::vector<std::pair<std::string, std::string>>{
           {"alpha", "info_alpha.txt"}, {"bare <&>", "info_bare.txt"}, {"empty", "info_empty.txt"}}) {
    SCOPED_TRACE(name);
    auto r = capture([&] { return VundPortalServiceInfo(*cfg, {name}); });
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.exitStatus, -1);
    support::ExpectGolden(r.out, "device/portal/" + golden);
  }
}

TEST(VundPortalServiceInfo, AnUnknownNameEndsWithOne) {
  PortalEnv env;
  env.portal().On("GET", LIST_PATH, env.Signed(Reply::Json(200, LIST_BODY)));
  auto cfg = env.LoadConfig();
  struct Case {
    std::string name;
    std::string body;
  };
  // Names are compared exactly, so "Alpha" does not find "alpha", and an empty name selects
  // nothing rather than everything. A list without entries and a reply that is an object instead
  // of an array both end as a name that was not found.
  for (const auto& c : std::vector<Case>{{"Alpha", LIST_BODY}, {"", LIST_BODY}, {"alpha", "[]"}, {"alpha", "{}"}}) {
    SCOPED_TRACE(c.name + " in " + c.body.substr(0, 2));
    // This replaces the reply set before, so each case is answered with its own body.
    env.portal().On("GET", LIST_PATH, env.Signed(Reply::Json(200, c.body)));
    auto r = capture([&] { return VundPortalServiceInfo(*cfg, {c.name}); });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "Service  " + c.name + "  cannot be found in the vund portal!\n");
  }
}

// How the list command ends for each kind of reply. The URL line is printed before the outcome is
// known and therefore stands in front of every expected line.
TEST(PortalListRequest, Statuses) {
  PortalEnv env;
  auto cfg = env.LoadConfig();
  struct Case {
    const char* what;
    Reply reply;
    bool auth;         // VundPortalAuthneticationError
    bool server;       // Server500Error
    std::string line;  // printed after the URL line
  };
  // 401 and 500 print nothing more and come back as errors of their own types, left to the caller
  // to report. Other refused statuses are printed at once, and a redirect is one of them: it is
  // reported as 302 and not followed. A 200 whose body is no JSON array counts as an empty list,
  // so only the heading appears.
  const std::vector<Case> cases = {
      {"401", Reply::Status(401), true, false, ""},
      {"500", Reply::Json(500, R"({"b":1,"a":2})"), false, true, ""},
      {"404", Reply::Json(404, "[]"), false, false, "Error processing command. Server returned  404\n"},
      {"302", Reply::Redirect(302, "/elsewhere"), false, false, "Error processing command. Server returned  302\n"},
      {"no JSON array", Reply::Text(200, "<html>"), false, false,
       "The following services are present in the vund portal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.portal().On("GET", LIST_PATH, env.Signed(c.reply));
    auto r = capture([&] { return VundPortalServiceList(*cfg); });
    EXPECT_EQ(r.err.Is<dispatch::VundPortalAuthneticationError>(), c.auth) << r.err.Text();
    EXPECT_EQ(r.err.Is<dispatch::Server500Error>(), c.server) << r.err.Text();
    EXPECT_EQ(r.out, "Url is  " + env.listUrl() + "\n" + c.line);
    // The first letter tells the "Error processing command" lines from the heading "The following
    // services", which belongs to a command that was not refused.
    if (!c.line.empty() && c.line[0] == 'E') {
      // The printed refusal is the result: status 1, the command runs through.
      EXPECT_TRUE(r.err.Is<logging::StepRefused>()) << r.err.Text();
      EXPECT_EQ(r.exitStatus, 1);
    }
  }
}

// The portal stops after the configuration has been loaded, so the command still has its address
// but gets no connection. That ends with 255, while a status the portal did send and the command
// refused ends with 1.
TEST(PortalListRequest, ARefusedConnectionEndsAsUnexpected) {
  PortalEnv env;
  auto cfg = env.LoadConfig();
  env.portal().Stop();
  auto r = capture([&] { return VundPortalServiceList(*cfg); });
  EXPECT_EQ(r.exitStatus, 255);
}

// The whole program: the dispatcher logs the refusal and the command ends with 1, without a
// token refresh (the device profile points at a port nothing listens on).
TEST(VundportalServiceListCommand, A401EndsWithOne) {
  PortalEnv env;
  env.portal().On("GET", LIST_PATH, env.Signed(Reply::Status(401)));
  (void)env.LoadConfig();
  std::vector<std::string> args = {"zarnctl", "vundportal", "service", "list"};
  // The pointers lead into the strings of args, so args must not be changed or destroyed before
  // Main returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  int status = cli::Main(static_cast<int>(argv.size()), argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  // The message is searched for instead of compared whole, because the output also holds other
  // text, such as the URL line.
  EXPECT_NE(out.find("Error occurred :  Cannot authenticate with Vundportal. Recheck your credentials."),
            std::string::npos)
      << out;
  // One request in all: a 401 does not make the program try again.
  EXPECT_EQ(env.portal().Count("GET", LIST_PATH), 1u);
}

}  // namespace
}  // namespace zarn::device::portal

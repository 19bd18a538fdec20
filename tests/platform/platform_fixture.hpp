#pragma once
// Tests of the platform commands on the device: the fake device of fakes::DeviceEnv, runs of
// whole commands in both output modes, and the device's error replies that every one of these
// commands hands to ProcessErrorCodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "device/device_fixture.hpp"
#include "fakes/raw_server.hpp"

namespace zarn::platform::testing {

using device::testing::BeforeReport;
using device::testing::ErrorsHold;
using device::testing::ExpectShownWithRefusal;
using device::testing::Outcome;
using device::testing::ReportHas;
using device::testing::RequestsTo;
using device::testing::RunCli;
using fakes::DeviceEnv;
using fakes::Reply;

// "zarnctl" and args in interactive mode: everything the command prints, logger lines included.
inline Outcome RunInteractive(const DeviceEnv& env, std::vector<std::string> args, const std::string& input = "") {
  return RunCli(env, std::move(args), input, /*interactive=*/true);
}

// The text without the dispatcher's own debug lines (the active profile, the command name).
inline std::string WithoutDispatcherLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, next - start);
    if (line.rfind("Currently active profile : ", 0) != 0 && line.rfind("Command Name: ", 0) != 0) out += line;
    start = next;
  }
  return out;
}

// The report's debug messages less the dispatcher's own.
inline std::vector<std::string> DebugMessages(const nlohmann::json& report) {
  std::vector<std::string> out;
  if (!report.is_object()) return out;
  for (const auto& m : report["debug_messages"]) {
    auto text = m.get<std::string>();
    if (text.rfind("Currently active profile : ", 0) != 0 && text.rfind("Command Name: ", 0) != 0) {
      out.push_back(text);
    }
  }
  return out;
}

// A profile of scheme "http" that reaches the raw server instead of the fake device.
inline void PointAt(const DeviceEnv& env, const fakes::RawServer& raw) {
  auto config = env.DefaultConfig();
  config.profiles["default"].url_scheme = "http";
  config.profiles["default"].host_port = raw.port();
  env.WriteConfig(config);
}

// The device's error replies through one command that hands them to ProcessErrorCodes: a 404
// with a JSON object shows only as a debug line and ends with 1, a 401 with one is retried once
// after a token request, a body that is no JSON object is the command's error. `before` is
// printed ahead of the refused request in each run; `input` answers the command's questions,
// which the rerun does not ask again.
inline void ExpectErrorReplies(DeviceEnv& env, const std::vector<std::string>& args, const std::string& method,
                               const std::string& endpoint, const std::string& before = "",
                               const std::string& input = "") {
  const std::string path = DeviceEnv::ApiPath(endpoint);
  const std::string tokenPath = DeviceEnv::ApiPath("tokenservice");
  env.device().On("POST", tokenPath, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  struct Case {
    Reply reply;
    size_t runs;
    std::vector<std::string> debug;  // of a run without a retry
  };
  const std::vector<Case> cases = {
      {Reply::Json(404, R"({"errorcode":7,"message":"m","description":"Not there"})"),
       1,
       {"Server returned 404. Error: Not there"}},
      {Reply::Json(401, R"({"description":"expired"})"), 2, {}},
      {Reply::Text(418, "teapot"),
       1,
       {"Cannot unmarshal response from server to JSON. Malformed response.", "Error occurred : teapot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status));
    env.WriteConfig(env.DefaultConfig());
    env.device().ClearRequests();
    env.device().On(method, path, c.reply);
    Outcome o = RunCli(env, args, input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.runs == 2 ? before + before : before);
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_EQ(RequestsTo(env, method, path).size(), c.runs);
    EXPECT_EQ(RequestsTo(env, "POST", tokenPath).size(), c.runs - 1);
    if (c.runs == 1) {
      EXPECT_EQ(DebugMessages(o.report), c.debug);
    } else {
      EXPECT_TRUE(ReportHas(o.report, "Could not complete your command : Cannot authenticate with Velk."))
          << o.report.dump();
    }
  }
}

}  // namespace zarn::platform::testing

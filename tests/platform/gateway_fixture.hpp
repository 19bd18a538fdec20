#pragma once
// Gateway handler tests: the fake device of fakes::DeviceEnv, a second HTTPS fake server on
// another loopback port as the north-bound gateway, and a profile whose gateway settings and
// token point at it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/device_fixture.hpp"
#include "dispatch/command_map.hpp"
#include "logging/outcome.hpp"
#include "platform/handlers.hpp"

namespace zarn::platform::testing {

using device::testing::BeforeReport;
using device::testing::ErrorsHold;
using device::testing::ExpectShownWithRefusal;
using device::testing::Outcome;
using device::testing::ReportHas;
using device::testing::RunCli;
using fakes::DeviceEnv;
using fakes::Reply;

inline constexpr const char* GATEWAY_TOKEN = "gw-token-1";
inline constexpr const char* BASE_PATH = "/api/v1/mw/";

class GatewayEnv {
 public:
  GatewayEnv() : gateway_(fakes::FakeServer::Https(env_.pki().server)) { env_.WriteConfig(Config()); }

  DeviceEnv& env() { return env_; }
  fakes::FakeServer& device() { return env_.device(); }
  fakes::FakeServer& gateway() { return *gateway_; }

  // The default configuration with complete gateway settings and the given gateway token.
  config::ConfigFile Config(const std::string& token = GATEWAY_TOKEN) const {
    config::ConfigFile c = env_.DefaultConfig();
    c.profiles["default"].middleware = {"127.0.0.1", std::to_string(gateway_->port()), BASE_PATH, "https", token};
    return c;
  }
  // The same reply for every method and path of the gateway.
  void OnAny(const Reply& reply) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) gateway_->On(method, "*", reply);
  }
  // The path a gateway request reaches, and the URL the handlers print.
  static std::string Path(const std::string& endpoint) { return BASE_PATH + endpoint; }
  std::string URL(const std::string& endpoint) const { return gateway_->url() + Path(endpoint); }
  std::string StoredToken() const { return env_.ReadConfig().profiles["default"].middleware.mw_access_token; }

  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    return RunCli(env_, std::move(args), input, interactive_);
  }
  // Whether Run and RunKey go without "--non-interactive-mode" (no report then).
  void SetInteractive(bool on) { interactive_ = on; }
  // A key that no command forms, through the dispatcher in non-interactive mode, with a context
  // that declares the given flags (and holds the given values); the exit status as the entry
  // point gives it.
  Outcome RunKey(const std::string& key, std::vector<std::string> args, const std::string& input = "",
                 std::map<std::string, std::string> flags = {}, std::set<std::string> declared = {"file"}) {
    dispatch::RegisterTable(platform::Handlers());
    device::testing::RunScope scope(input);
    dispatch::FakeContext ctx;
    ctx.name = key;
    ctx.args = std::move(args);
    ctx.flags = std::move(flags);
    ctx.declared = std::move(declared);
    if (!interactive_) ctx.globals["non-interactive-mode"] = "true";
    auto cfg = env_.LoadConfig();
    ::testing::internal::CaptureStdout();
    int status = logging::RunToExit([&] { return logging::ExitStatusOf(dispatch::Dispatcher(ctx, *cfg)); });
    return device::testing::SplitReport(status, ::testing::internal::GetCapturedStdout());
  }

 private:
  DeviceEnv env_;
  std::unique_ptr<fakes::FakeServer> gateway_;
  bool interactive_ = false;
};

}  // namespace zarn::platform::testing

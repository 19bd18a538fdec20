#pragma once
// Profiles and devices with which the token service or the API-prefix probe cannot be reached or
// read: shared by the token service's own tests and the dispatcher's exit-status tests.
#include <functional>
#include <memory>
#include <vector>

#include "config/config_manager.hpp"
#include "fakes/device_env.hpp"
#include "fakes/fake_server.hpp"

namespace zarn::support {

struct TransportFailure {
  const char* name;
  std::function<void(fakes::DeviceEnv&, config::ProfileData&)> setup;
  // The default configuration with this case's profile, written and loaded.
  std::unique_ptr<config::ConfigManager> loadInto(fakes::DeviceEnv& env) const {
    auto file = env.DefaultConfig();
    setup(env, file.profiles["default"]);
    env.WriteConfig(file);
    return env.LoadConfig();
  }
};

inline const std::vector<TransportFailure>& TransportFailures() {
  using fakes::DeviceEnv;
  using fakes::Reply;
  static const std::vector<TransportFailure> cases = {
      {"redirect from the token service",
       [](DeviceEnv& env, config::ProfileData&) {
         env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Redirect(302, "https://127.0.0.1:1/login"));
       }},
      {"redirect from the API-prefix probe",
       [](DeviceEnv& env, config::ProfileData& p) {
         p.api_prefix = "";
         env.device().On("GET", DeviceEnv::ApiPath("tokenservice"), Reply::Redirect(307, "https://127.0.0.1:1/zarn/"));
       }},
      {"a scheme other than http or https", [](DeviceEnv&, config::ProfileData& p) { p.url_scheme = "ftp"; }},
      {"refused connection", [](DeviceEnv&, config::ProfileData& p) { p.host_port = fakes::UnusedLoopbackPort(); }},
      {"undecodable token reply",
       [](DeviceEnv& env, config::ProfileData&) {
         env.device().On("POST", DeviceEnv::ApiPath("tokenservice"),
                         Reply::Json(200, R"({"token":{"id":"x"},"count":3})"));
       }},
  };
  return cases;
}

}  // namespace zarn::support

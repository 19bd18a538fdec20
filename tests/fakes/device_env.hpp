#pragma once
// A test's whole device setting: a private HOME (configuration and known-hosts file), a test
// CA that the client trusts, an HTTPS fake device signed by it, and a configuration file whose
// profiles point at the device. Handler tests add their routes to device().
//
//   fakes::DeviceEnv env;
//   env.device().On("GET", env.ApiPath("apps"), fakes::Reply::Json(200, "[]"));
//   auto cfg = env.LoadConfig();
//   ... call the handler with *cfg ...
#include <memory>
#include <string>

#include "config/config_manager.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"

namespace zarn::fakes {

inline constexpr const char* TEST_API_PREFIX = "/zarn/api/v2/hosting/";
inline constexpr const char* TEST_USER = "admin";
inline constexpr const char* TEST_PASSWORD = "pa:ss word";  // a colon must survive
inline constexpr const char* TEST_TOKEN = "token-0";

class DeviceEnv {
 public:
  DeviceEnv();
  ~DeviceEnv();  // restores HOME and the client's trust settings
  DeviceEnv(const DeviceEnv&) = delete;
  DeviceEnv& operator=(const DeviceEnv&) = delete;

  FakeServer& device() { return *device_; }
  // The test CA and the server certificate it signed, for further fake servers.
  const TestPki& pki() const { return pki_; }
  const std::string& home() const { return home_.path(); }
  std::string ConfigPath() const { return home_.file(".zarnctlcfg.yaml"); }
  // TEST_API_PREFIX followed by the endpoint: the path a device request reaches.
  static std::string ApiPath(const std::string& endpoint) { return TEST_API_PREFIX + endpoint; }

  // A profile that reaches the fake device with TEST_USER, TEST_PASSWORD and the given token.
  config::ProfileData DeviceProfile(const std::string& token = TEST_TOKEN) const;
  // Version "1.0", active "default", one profile "default" (DeviceProfile()).
  config::ConfigFile DefaultConfig() const;
  // Writes the configuration file (mode 0600).
  void WriteConfig(const config::ConfigFile& config) const;
  // Writes DefaultConfig() unless a file exists, then a ConfigManager that ran Init on it.
  std::unique_ptr<config::ConfigManager> LoadConfig() const;
  // The file as it is now on disk.
  config::ConfigFile ReadConfig() const;

 private:
  TempDir home_;
  TestPki pki_;
  std::unique_ptr<FakeServer> device_;
  std::string oldHome_;
  bool hadHome_ = false;
};

}  // namespace zarn::fakes

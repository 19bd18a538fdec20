#pragma once
// A test's portal setting: a private HOME and TMPDIR, a test CA that the client trusts, an HTTPS
// and a plain-HTTP fake portal, a fixed portal clock, and a configuration whose portal profile
// points at one of them. The device profile points at a port nothing listens on, so a device
// request would fail the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config_manager.hpp"
#include "device/portal/api/signing.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"
#include "logging/logger.hpp"
#include "net/trust.hpp"

namespace zarn::device::portal {

inline constexpr const char* TEST_KEY_ID = "AKQZ7EXAMPLE0KEY1234";
inline constexpr const char* TEST_SECRET = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY+/";
inline constexpr int64_t TEST_NOW = 1765859400123;  // milliseconds
inline constexpr const char* TEST_PREFIX = "/api/v1/vundportal/";
inline constexpr const char* LIST_PATH = "/api/v1/vundportal/service_bundles/";

class PortalEnv {
 public:
  explicit PortalEnv(bool https = true) {
    saveEnv("HOME", home_.path());
    std::filesystem::create_directory(home_.file("tmp"));
    saveEnv("TMPDIR", home_.file("tmp"));
    std::filesystem::create_directory(home_.file("pki"));
    pki_ = fakes::MakeTestPki(home_.file("pki"));
    net::SetTrustOptions({pki_.ca.certPath, home_.file(".zarnctl_known_hosts")});
    portal_ = https ? fakes::FakeServer::Https(pki_.server) : fakes::FakeServer::Http();
    scheme_ = https ? "https" : "http";
    oldClock_ = SetPortalClock([] { return TEST_NOW; });
    logging::ResetLog();
  }
  ~PortalEnv() {
    portal_.reset();
    SetPortalClock(oldClock_);
    net::SetTrustOptions({});
    restoreEnv("HOME", oldHome_);
    restoreEnv("TMPDIR", oldTmp_);
    logging::ResetLog();
  }
  PortalEnv(const PortalEnv&) = delete;
  PortalEnv& operator=(const PortalEnv&) = delete;

  fakes::FakeServer& portal() { return *portal_; }
  std::string tmpDir() const { return home_.file("tmp"); }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(portal_->port()); }
  std::string listUrl() const { return base() + LIST_PATH; }

  // A route that answers `reply` when both signature headers are right for the URL as sent
  // at the fixed time, and 403 otherwise (so that a wrong header fails the test's expectations).
  fakes::Route Signed(fakes::Reply reply) const {
    std::string b = base();
    return [b, reply](const fakes::RecordedRequest& req) {
      const std::string want =
          GetVundportalAuth(b + req.path, FDID, "", PortalKeys{TEST_KEY_ID, TEST_SECRET}, TEST_NOW);
      EXPECT_EQ(req.Header("X-Quarnet-Timestamp"), std::to_string(TEST_NOW));
      EXPECT_EQ(req.Header("X-QuarnetZarn-Authorization"), want);
      EXPECT_FALSE(req.HasHeader("X-Token-Id"));
      EXPECT_FALSE(req.HasHeader("Content-Type"));
      if (req.Header("X-QuarnetZarn-Authorization") != want) return fakes::Reply::Status(403);
      return reply;
    };
  }

  config::ConfigFile Config() const {
    config::ConfigFile c;
    c.global.version = "1.0";
    c.global.active = "default";
    c.author.name = "tester";
    auto& v = c.global.vundportalprofile;
    v.vundpip = "127.0.0.1";
    v.vundpport = std::to_string(portal_->port());
    v.vundpapiprefix = TEST_PREFIX;
    v.vundpurlscheme = scheme_;
    v.vundpaccesskeyid = TEST_KEY_ID;
    v.vundpsecretkey = TEST_SECRET;
    config::ProfileData p;
    p.host_ip = "127.0.0.1";
    p.host_port = fakes::UnusedLoopbackPort();
    p.api_prefix = "/api/v1/";
    p.auth_token = "token-0";
    p.url_scheme = "https";
    c.profiles["default"] = p;
    return c;
  }
  std::unique_ptr<config::ConfigManager> LoadConfig() const {
    auto text = config::EncodeConfig(Config());
    if (!text.ok()) ADD_FAILURE() << text.error().Text();
    const std::string path = home_.file(".zarnctlcfg.yaml");
    fakes::WriteTestFile(path, *text);
    ::chmod(path.c_str(), 0600);
    auto cfg = std::make_unique<config::ConfigManager>();
    if (util::Error err = cfg->Init()) ADD_FAILURE() << err.Text();
    return cfg;
  }

  // What the private temporary folder holds now.
  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmpDir())) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  void saveEnv(const char* name, const std::string& value) {
    std::string& old = std::string(name) == "HOME" ? oldHome_ : oldTmp_;
    if (const char* v = std::getenv(name)) old = v;
    ::setenv(name, value.c_str(), 1);
  }
  static void restoreEnv(const char* name, const std::string& old) {
    if (old.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, old.c_str(), 1);
    }
  }

  fakes::TempDir home_;
  fakes::TestPki pki_;
  std::unique_ptr<fakes::FakeServer> portal_;
  std::string scheme_;
  std::string oldHome_, oldTmp_;
  Clock oldClock_;
};

}  // namespace zarn::device::portal

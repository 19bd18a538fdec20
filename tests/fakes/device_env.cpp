/*
 * Gives a test a HOME of its own, a test PKI and a local HTTPS server, and builds configurations
 * that point at that server. The constructor changes state of the whole process, HOME and the
 * trust options, and the destructor undoes it, so two of these objects must not overlap.
 * LoadConfig writes the default configuration only when no file exists; a test that wants another
 * calls WriteConfig first. ReadConfig decodes what the file holds at that moment.
 */
#include "fakes/device_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "net/trust.hpp"

namespace zarn::fakes {
namespace {

// Turns each three bytes into four characters of six bits: "a:b" gives "YTpi". One or two bytes
// left over are padded with '=', so "a:" gives "YTo=".
std::string base64(const std::string& s) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The cast to uint8_t comes first because a signed char above 0x7f would otherwise spread its
    // sign bit over the other bytes.
    unsigned v = (unsigned(uint8_t(s[i])) << 16) | (unsigned(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = unsigned(uint8_t(s[i])) << 16;
    out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned(uint8_t(s[i])) << 16) | (unsigned(uint8_t(s[i + 1])) << 8);
    out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

DeviceEnv::DeviceEnv() {
  if (const char* h = std::getenv("HOME")) {
    // Remembers that HOME was set, even to an empty value, so that the destructor can tell
    // restoring from unsetting.
    hadHome_ = true;
    oldHome_ = h;
  }
  ::setenv("HOME", home_.path().c_str(), 1);
  std::filesystem::create_directory(home_.file("pki"));
  pki_ = MakeTestPki(home_.file("pki"));
  net::SetTrustOptions({pki_.ca.certPath, home_.file(".zarnctl_known_hosts")});
  device_ = FakeServer::Https(pki_.server);
}

DeviceEnv::~DeviceEnv() {
  device_.reset();
  net::SetTrustOptions({});
  if (hadHome_) {
    ::setenv("HOME", oldHome_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

config::ProfileData DeviceEnv::DeviceProfile(const std::string& token) const {
  config::ProfileData p;
  p.host_ip = "127.0.0.1";
  p.host_port = device_->port();
  p.auth_keys = base64(std::string(TEST_USER) + ":" + TEST_PASSWORD);
  p.auth_token = token;
  p.api_prefix = TEST_API_PREFIX;
  p.url_scheme = "https";
  return p;
}

config::ConfigFile DeviceEnv::DefaultConfig() const {
  config::ConfigFile c;
  c.global.version = "1.0";
  c.global.active = "default";
  c.author.name = "tester";
  c.profiles["default"] = DeviceProfile();
  return c;
}

void DeviceEnv::WriteConfig(const config::ConfigFile& config) const {
  auto text = config::EncodeConfig(config);
  if (!text.ok()) {
    ADD_FAILURE() << "cannot encode the test configuration: " << text.error().Text();
    return;
  }
  WriteTestFile(ConfigPath(), *text);
  ::chmod(ConfigPath().c_str(), 0600);
}

std::unique_ptr<config::ConfigManager> DeviceEnv::LoadConfig() const {
  if (!std::filesystem::exists(ConfigPath())) WriteConfig(DefaultConfig());
  auto cfg = std::make_unique<config::ConfigManager>();
  if (util::Error err = cfg->Init()) ADD_FAILURE() << "the test's configuration: " << err.Text();
  return cfg;
}

config::ConfigFile DeviceEnv::ReadConfig() const {
  auto decoded = config::DecodeConfig(ReadTestFile(ConfigPath()));
  if (!decoded.ok()) {
    ADD_FAILURE() << "cannot decode the configuration file: " << decoded.error().Text();
    return {};
  }
  return *decoded;
}

}  // namespace zarn::fakes

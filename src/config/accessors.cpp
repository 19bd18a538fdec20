/*
 * Reads settings out of the loaded configuration and writes a few of them back. Profile getters go
 * through activeProfile, which looks the active name up on each call, so a switch of profile shows
 * at once; others read the global section. The URL builders join such values into addresses, and
 * the user name and password are split out of the base64 text in auth_keys. The setters change the
 * active profile in memory and then save the file.
 */
#include "config/base64.hpp"
#include "config/config_manager.hpp"
#include "util/format.hpp"

namespace zarn::config {

using util::Error;
using util::Result;

namespace {

// One shared empty profile with static lifetime, so that activeProfile can return a reference even
// when no profile matches.
const ProfileData& emptyProfile() {
  static const ProfileData empty;
  return empty;
}

std::string orHttps(const std::string& scheme) { return scheme.empty() ? "https" : scheme; }

// IPv6 addresses go in brackets so the port stays separable.
std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

ProfileData ConfigManager::GetActiveProfile() const { return activeProfile(); }

// The reference points into configData and must not be kept across a reload or the removal of the
// profile; GetActiveProfile hands out a copy instead.
const ProfileData& ConfigManager::activeProfile() const {
  auto it = configData.profiles.find(configData.global.active);
  return it == configData.profiles.end() ? emptyProfile() : it->second;
}

std::string ConfigManager::GetIP() const { return activeProfile().host_ip; }
int64_t ConfigManager::GetPort() const { return activeProfile().host_port; }
int64_t ConfigManager::GetSSHPort() const { return activeProfile().ssh_port; }
std::string ConfigManager::GetURLScheme() const { return orHttps(activeProfile().url_scheme); }
std::string ConfigManager::GetAuthKeys() const { return activeProfile().auth_keys; }
std::string ConfigManager::GetAuthToken() const { return activeProfile().auth_token; }
std::string ConfigManager::GetLocalRepo() const { return activeProfile().local_repo; }
std::string ConfigManager::GetAPIPrefix() const { return activeProfile().api_prefix; }
std::string ConfigManager::GetRSAKey() const { return activeProfile().rsa_key; }
std::string ConfigManager::GetCertificate() const { return activeProfile().certificate; }
std::string ConfigManager::GetCpuArchitecture() const { return activeProfile().cpu_architecture; }
Middleware ConfigManager::GetMiddleware() const { return activeProfile().middleware; }

std::string ConfigManager::GetCurrentProfileName() const { return configData.global.active; }
std::string ConfigManager::GetVersion() const { return configData.global.version; }
bool ConfigManager::GetDebug() const { return configData.global.debug; }
DockerData ConfigManager::GetDockerConfig() const { return configData.global.dockerconfig; }
VundPortalData ConfigManager::GetVundPortalProfile() const { return configData.global.vundportalprofile; }

// The comparison is exact, trailing slash included: "/api/v1" would give "apps".
std::string ConfigManager::GetAppsEndpointName() const { return GetAPIPrefix() == "/api/v1/" ? "connectors" : "apps"; }
std::string ConfigManager::GetServicesEndpointName() const { return "service-bundles"; }
std::string ConfigManager::GetServicesFlatListEndpointName() const { return "services"; }
std::string ConfigManager::GetCartridgesEndpointName() const { return "cartridges"; }
std::string ConfigManager::GetLayersEndpointName() const { return "layer_reg"; }
std::string ConfigManager::GetDockerOptionsEndpointName() const { return "platform/runtime_options"; }

std::string ConfigManager::GetURL() const {
  const std::string host = GetIP();
  // The port is a number here, while hostPort takes text, so the bracket rule for IPv6 is repeated
  // in the format.
  const char* format = host.find(':') != std::string::npos ? "%s://[%s]:%d" : "%s://%s:%d";
  return util::Sprintf(format, GetURLScheme(), host, GetPort());
}

std::string ConfigManager::GetMiddlewareUrl() const {
  Middleware m = GetMiddleware();
  return m.mw_urlscheme + "://" + hostPort(m.mw_ip, m.mw_port) + m.mw_baseuri;
}

std::string ConfigManager::GetQuarnetVundPortal() const {
  const VundPortalData& v = configData.global.vundportalprofile;
  // The pieces are joined as stored, so vundpapiprefix has to bring its own slashes: "/api/" gives
  // a path of "/api/service_bundles/".
  return orHttps(v.vundpurlscheme) + "://" + hostPort(v.vundpip, v.vundpport) + v.vundpapiprefix + "service_bundles/";
}

std::string ConfigManager::GetQuarnetVundPortalIp() const {
  const VundPortalData& v = configData.global.vundportalprofile;
  return orHttps(v.vundpurlscheme) + "://" + hostPort(v.vundpip, v.vundpport);
}

Result<std::string> ConfigManager::GetUserName() const {
  auto decoded = Base64Decode(GetAuthKeys());
  if (!decoded) return decoded.error();
  // Without a colon find returns npos, and substr then yields the whole text as the user name.
  return decoded->substr(0, decoded->find(':'));
}

Result<std::string> ConfigManager::GetPassword() const {
  auto decoded = Base64Decode(GetAuthKeys());
  if (!decoded) return decoded.error();
  // The first colon separates, so "root:a:b" gives the password "a:b".
  auto colon = decoded->find(':');
  return colon == std::string::npos ? std::string() : decoded->substr(colon + 1);
}

Error ConfigManager::SetAuthToken(const std::string& token) {
  // The new value stays in memory even if the save fails; the returned error concerns the file.
  activeProfileForWrite().auth_token = token;
  return Save();
}

Error ConfigManager::SetAPIPrefix(const std::string& prefix) {
  activeProfileForWrite().api_prefix = prefix;
  return Save();
}

Error ConfigManager::SetMiddleware(const Middleware& middleware) {
  activeProfileForWrite().middleware = middleware;
  return Save();
}

}  // namespace zarn::config

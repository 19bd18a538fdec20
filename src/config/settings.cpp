/*
 * Fills in the Docker and Vund portal settings that the configuration lacks. Each check returns at
 * once when its required fields are set, and otherwise takes defaults or asks the user field by
 * field. Answers are written into configData.global through references, so they are in force in
 * memory as soon as they are read.
 */
#include "config/config_manager.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::config {

namespace {
constexpr const char* DOCKER_SOCKET = "unix:///var/run/docker.sock";
constexpr const char* DOCKER_API_VERSION = "1.22";

// Reads one word; an empty answer takes the fallback. The default shown in the prompt is separate
// text, so the two must be changed together.
std::string ask(const std::string& prompt, const std::string& fallback) {
  util::Print(prompt);
  std::string answer = util::ReadWord();
  return answer.empty() ? fallback : answer;
}
}  // namespace

util::Error ConfigManager::CheckDockerConfig(bool silent) {
  DockerData& d = configData.global.dockerconfig;
  // Complete settings return before any question or Save.
  if (!d.server_uri.empty() && !d.api_version.empty()) return {};
  // Silent mode asks nothing: it fills the gaps with the constants above and saves them.
  if (silent) {
    // Only what is missing: a daemon address the user chose is kept.
    if (d.server_uri.empty()) d.server_uri = DOCKER_SOCKET;
    if (d.api_version.empty()) d.api_version = DOCKER_API_VERSION;
    return Save();
  }
  util::Println("Docker client settings are incomplete. Initializing Settings.");
  InitializeDockerClientCfg();
  return {};
}

void ConfigManager::InitializeDockerClientCfg() {
  DockerData& d = configData.global.dockerconfig;
  d.server_uri = ask("Enter the URI for the Docker daemon to use[unix:///var/run/docker.sock]: ", DOCKER_SOCKET);
  d.api_version = ask("Enter the API version that the target daemon is running[v1.22]: ", "v1.22");
}

util::Error ConfigManager::CheckVundPortalProfile() {
  const VundPortalData& v = configData.global.vundportalprofile;
  // The URL scheme is not part of this test, but one missing field among these three makes
  // VundportalInit ask for all four again.
  if (!v.vundpport.empty() && !v.vundpip.empty() && !v.vundpapiprefix.empty()) return {};
  util::Println("Vund portal profile details incomplete. Initialise Vund Portal");
  return VundportalInit();
}

util::Error ConfigManager::VundportalInit() {
  VundPortalData& v = configData.global.vundportalprofile;
  v.vundpip = ask("Enter the Vund portal IP address[127.0.0.1] : ", "127.0.0.1");
  v.vundpport = ask("Enter the Vund portal port[443] : ", "443");
  v.vundpapiprefix = ask("Enter vund portal API prefix[/api/v1/vundportal/] : ", "/api/v1/vundportal/");
  v.vundpurlscheme = ask("Enter the url scheme for the vund portal [https] :  ", "https");
  return Save();
}

}  // namespace zarn::config

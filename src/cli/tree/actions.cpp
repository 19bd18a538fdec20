#include "cli/tree/actions.hpp"

#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "platform/gateway/setup.hpp"
#include "util/format.hpp"

namespace zarn::cli::tree {

util::Error SetDebug(config::ConfigManager& cfg, bool on) { return cfg.SetDebug(on); }

void PrintErrorCodes(config::ConfigManager& cfg) { cfg.GetErrorCodeToDescr(); }

void PrintProfiles(config::ConfigManager& cfg) { cfg.PrintProfiles(); }

void PrintActiveProfile(config::ConfigManager& cfg) { cfg.PrintProfile(cfg.GetCurrentProfileName()); }

util::Error CreateProfile(config::ConfigManager& cfg) {
  if (util::Error err = cfg.CreateProfile()) return err;
  return cfg.Save();
}

// A refused request still saves, as it always has, but the command fails.
util::Error ActivateProfile(config::ConfigManager& cfg, const std::string& name) {
  util::Error refused;
  if (cfg.Data().profiles.count(name)) {
    cfg.ActivateProfile(name);
  } else {
    refused = logging::Refuse(util::Sprintf("Profile %s not found!\n", name));
  }
  if (util::Error err = cfg.Save()) return err;
  return refused;
}

util::Error DeleteProfile(config::ConfigManager& cfg, const std::string& name) {
  util::Error refused = cfg.DeleteProfile(name);
  if (util::Error err = cfg.Save()) return err;
  return refused;
}

util::Error ResetProfiles(config::ConfigManager& cfg) { return cfg.Reset(); }

util::Error InitDockerClient(config::ConfigManager& cfg) {
  cfg.InitializeDockerClientCfg();
  return cfg.Save();
}

util::Error InitVundportal(config::ConfigManager& cfg) {
  if (util::Error err = cfg.VundportalInit()) return err;
  return cfg.Save();
}

util::Error InitNorthBoundGateway(config::ConfigManager& cfg) {
  return cfg.SetMiddleware(platform::gateway::InitializeMiddlewareInfo(cfg));
}

// A completion request's output is read by the shell as candidate words, and it has no
// terminal to answer prompts: the hooks that print or ask stay quiet for it.
void ProfilesHook(config::ConfigManager& cfg, const Context& ctx) {
  if (ctx.CompletionRequested()) return;
  util::Println("Active Profile : ", cfg.GetCurrentProfileName());
}

util::Error DockerHook(config::ConfigManager& cfg) { return cfg.CheckDockerConfig(true); }

util::Error VundportalServiceHook(config::ConfigManager& cfg, const Context& ctx) {
  if (ctx.CompletionRequested()) return {};
  return cfg.CheckVundPortalProfile();
}

}  // namespace zarn::cli::tree

#include "cli/tree/actions.hpp"

#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "platform/gateway/setup.hpp"
#include "util/format.hpp"

namespace zarn::cli::tree {

void SetDebug(config::ConfigManager& cfg, bool on) { cfg.SetDebug(on); }

void PrintErrorCodes(config::ConfigManager& cfg) { cfg.GetErrorCodeToDescr(); }

void PrintProfiles(config::ConfigManager& cfg) { cfg.PrintProfiles(); }

void PrintActiveProfile(config::ConfigManager& cfg) { cfg.PrintProfile(cfg.GetCurrentProfileName()); }

void CreateProfile(config::ConfigManager& cfg) {
  cfg.CreateProfile();
  cfg.Save();
}

// A refused request still saves, as it always has, but the command fails.
void ActivateProfile(config::ConfigManager& cfg, const std::string& name) {
  bool done = cfg.ActivateProfile(name);
  cfg.Save();
  if (!done) cfg.NoteReportedFailure();
}

void DeleteProfile(config::ConfigManager& cfg, const std::string& name) {
  bool done = cfg.DeleteProfile(name);
  cfg.Save();
  if (!done) cfg.NoteReportedFailure();
}

void ResetProfiles(config::ConfigManager& cfg) { cfg.Reset(); }

void InitDockerClient(config::ConfigManager& cfg) {
  cfg.InitializeDockerClientCfg();
  cfg.Save();
}

void InitVundportal(config::ConfigManager& cfg) {
  cfg.VundportalInit();
  cfg.Save();
}

void InitNorthBoundGateway(config::ConfigManager& cfg) {
  cfg.SetMiddleware(platform::gateway::InitializeMiddlewareInfo(cfg));
}

// A completion request's output is read by the shell as candidate words, and it has no
// terminal to answer prompts: the hooks that print or ask stay quiet for it.
void ProfilesHook(config::ConfigManager& cfg, const Context& ctx) {
  if (ctx.CompletionRequested()) return;
  util::Println("Active Profile : ", cfg.GetCurrentProfileName());
}

void DockerHook(config::ConfigManager& cfg) { cfg.CheckDockerConfig(true); }

void VundportalServiceHook(config::ConfigManager& cfg, const Context& ctx) {
  if (ctx.CompletionRequested()) return;
  cfg.CheckVundPortalProfile();
}

}  // namespace zarn::cli::tree

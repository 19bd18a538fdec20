#pragma once
// The configuration operations behind the direct actions and Before hooks. Internal to the tree.
#include <string>

#include "cli/framework/command.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli::tree {

void SetDebug(config::ConfigManager& cfg, bool on);
void PrintErrorCodes(config::ConfigManager& cfg);
void PrintProfiles(config::ConfigManager& cfg);
void PrintActiveProfile(config::ConfigManager& cfg);
void CreateProfile(config::ConfigManager& cfg);
void ActivateProfile(config::ConfigManager& cfg, const std::string& name);
void DeleteProfile(config::ConfigManager& cfg, const std::string& name);
void ResetProfiles(config::ConfigManager& cfg);
void InitDockerClient(config::ConfigManager& cfg);
void InitVundportal(config::ConfigManager& cfg);
void InitNorthBoundGateway(config::ConfigManager& cfg);

void ProfilesHook(config::ConfigManager& cfg, const Context& ctx);
void DockerHook(config::ConfigManager& cfg);
void VundportalServiceHook(config::ConfigManager& cfg, const Context& ctx);

}  // namespace zarn::cli::tree

#pragma once
// The configuration operations behind the direct actions and Before hooks. Internal to the tree.
#include <string>

#include "cli/framework/command.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli::tree {

// Each action that can fail returns its error: a logging::Refused whose lines are printed
// (an unknown profile, a refused delete, a failed backup) or the failure of a save or a read.
util::Error SetDebug(config::ConfigManager& cfg, bool on);
void PrintErrorCodes(config::ConfigManager& cfg);
void PrintProfiles(config::ConfigManager& cfg);
void PrintActiveProfile(config::ConfigManager& cfg);
util::Error CreateProfile(config::ConfigManager& cfg);
util::Error ActivateProfile(config::ConfigManager& cfg, const std::string& name);
util::Error DeleteProfile(config::ConfigManager& cfg, const std::string& name);
util::Error ResetProfiles(config::ConfigManager& cfg);
util::Error InitDockerClient(config::ConfigManager& cfg);
util::Error InitVundportal(config::ConfigManager& cfg);
util::Error InitNorthBoundGateway(config::ConfigManager& cfg);

// Before hooks. A hook's error ends the command there as an action's does (a failed save is an
// unexpected error, status 255).
void ProfilesHook(config::ConfigManager& cfg, const Context& ctx);
util::Error DockerHook(config::ConfigManager& cfg);
util::Error VundportalServiceHook(config::ConfigManager& cfg, const Context& ctx);

}  // namespace zarn::cli::tree

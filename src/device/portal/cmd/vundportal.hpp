#pragma once
// The commands of the `vundportal service` group that read the portal's list, and the group's
// handler rows. The Before hook of the group has completed the portal profile when they run.
#include <string>

#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "util/error.hpp"

namespace zarn::device::portal {

// `vundportal service info <name>`.
struct ServiceInfoArgs {
  std::string name;  // positional argument 1; empty when absent
};

// Prints the list URL, then every bundle's name and, under it, the services it provides.
// Returns a VundPortalAuthneticationError on 401 and a Server500Error on 500; a failed
// connection is a logging::Unexpected error. Another status prints its line and marks the
// command failed.
util::Error VundPortalServiceList(const config::ConfigManager& cfg);

// Prints every bundle of that name as JSON (tab-indented); none of that name prints "Service
// <name> cannot be found in the vund portal!" and is refused (status 1). Errors as for the
// list.
util::Error VundPortalServiceInfo(const config::ConfigManager& cfg, const ServiceInfoArgs& args);

// `vundportal service install <name>`.
struct ServiceInstallArgs {
  std::string name;     // positional argument 1; empty when absent
  std::string payload;  // "service-activation-payload"
  bool resolveDependencies = false;
};

// Installs the portal's bundle of that name on the device as the service ServiceIdOf(name):
// the portal list loaded into the dependency graph, with "resolve-dependencies" and declared
// dependencies the walk against the device first, then the download and the upload. A name the
// portal does not list is refused; the walk's errors come back as it gave them; download and
// upload errors are logging::Unexpected errors. Of the capability request's errors, only the
// AuthenticationError is returned as it is, so that the dispatcher refreshes the token and runs
// it again.
util::Error VundPortalServiceInstall(config::ConfigManager& cfg, const ServiceInstallArgs& args);

// The rows of `vundportal service list` and `info`, which need no device, and `install`.
dispatch::HandlerTable VundportalRows();

}  // namespace zarn::device::portal

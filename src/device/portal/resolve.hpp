#pragma once
// The dependency resolution walk over the graph of graph.hpp: bring the device's installed but
// stopped services up, then install, activate and start every missing provider depth-first,
// before the bundle that needs it; and the orders in which the two installs run it. Messages go
// straight to standard output; answers are read from standard input. A failure of the walk is
// a logging::Refused error after its lines (status 1); a failed upload, a failed activation or
// start of a required bundle and a failed connection are logging::Unexpected errors (255). The
// walk stops at the first of them and the caller hands it up. A 401 of any step, required or
// not, stops the walk too and comes back untouched, so that the dispatcher's rerun finds the
// services installed or activated so far on the device and goes on from there.
#include <string>
#include <vector>

#include "device/portal/graph.hpp"
#include "util/error.hpp"

namespace zarn::device::portal {

// Asks for the payload mode (unless an activation payload was given), then activates and starts
// every device service of the graph that is not running. A required service that cannot be
// activated or started is refused. In the rerun after a 401, an activation or start that failed
// in the first run while the walk went on is not asked for or sent again, and its refusal stands.
util::Error ProcessExistingServices(Resolution& res);

// Walks the dependencies of nodeName, printed at depth level, installing the providers that are
// not resolved before nodeName itself (never the root, which its driver installs). A dependency
// without provider is refused; a provider already on the current path is not entered again
// (one line names the cycle). A provider more than 256 levels below the root is refused (one
// line names it); nothing below it is installed.
util::Error DependencyResolve(Resolution& res, const std::string& nodeName, int level);

// Installs, activates and starts one bundle (from the local repository folder or the portal).
// A CPU architecture that is neither the stored nor the device's, and a failed download, are
// refused. A bundle already on the device is not uploaded again.
util::Error Resolve(Resolution& res, const std::string& nodeName);

// The resolution of the install command with "resolve-dependencies", before it installs the
// package: the package's descriptors, the device's services, the stopped ones brought up, the
// source step (the local folder when given, else the portal), the CPU architecture stored and
// the walk. Returns the AuthenticationError of the capability request at once, so that the
// dispatcher refreshes the token and runs the command again, and the errors of the walk. A local
// folder named with an empty value is refused.
struct InstallResolveOptions {
  std::string id;               // the id argument of the install
  std::string package;          // the package archive
  std::string localRepo;        // "service-source"
  std::string payload;          // "service-activation-payload"
  bool localRepoGiven = false;  // "service-source" named; otherwise the portal
};
util::Error ResolveForInstall(config::ConfigManager& cfg, const InstallResolveOptions& opts);

}  // namespace zarn::device::portal

#pragma once
// Run and reinstall: one command that brings an application or service from the state the device
// reports to running, and one that installs it again. Both are made of the install, state,
// uninstall, info and console steps, called for the command's own kind.
#include <string>
#include <vector>

#include "device/install.hpp"
#include "device/operations.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

struct RunOptions {
  bool console = false;  // open the console once the application runs
  InstallOptions install;
  ActivateOptions activate;
};

// For an application the state is read first (a state that cannot be read counts as
// "NOTFOUND", and the run that goes on from there ends with 1; 401 returns an
// AuthenticationError; an info object without a text "state" is an error); a service is
// "NOTFOUND". From the row of that state on: install, activate, start, and with console the
// console; any other state is left alone. A failed activation uninstalls, a failed start
// deactivates and uninstalls, but only what this run installed or activated itself (the step
// answered with success); an undo step's own failure ends the command as unexpected. A step that
// the device refused is kept, the run goes on, and the command ends with 1.
util::Error RunAppOrServiceHandler(config::ConfigManager& cfg, Kind kind, const RunOptions& options);

// Stops, uninstalls and installs again; the first step that returns an error ends it with that
// error (a refusal that a step printed does not).
util::Error ReinstallAppOrService(config::ConfigManager& cfg, Kind kind, const InstallOptions& options);

}  // namespace zarn::device

#pragma once
// Run and reinstall: one command that brings an application or service from the state the device
// reports to running, and one that installs it again. Both are made of the install, state,
// uninstall, info and console steps, called for the command's own kind.
#include <set>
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
  // What an earlier run of the command did, for a rerun after a refreshed token: that it sent a
  // step (the upload included), and the steps ("install", "activate") it took and did not take
  // back, which the rerun's take-back undoes as its own. This run's are added and the undone ones
  // removed. None: nullptr.
  std::set<std::string>* completed = nullptr;
};

// For an application, and for a service in a rerun after a run that sent a step, the state is
// read first (a state that cannot be read counts as "NOTFOUND", and the run that goes on from
// there ends with 1; 401 returns an AuthenticationError; an info object without a text "state"
// is an error); a service's first run is "NOTFOUND". A rerun whose first run sent no step (its
// 401 came on a read before) is a first run. From the row of that state on: install, activate,
// start, and with console the console; any other state is left alone. A failed activation
// uninstalls, a failed start deactivates and uninstalls, but only what this command installed or
// activated itself (the step answered with success); an undo step's own failure ends the command
// as unexpected. A step that the device refused is kept, the run goes on, and the command ends
// with 1. A 401 of any step ends the run at once with nothing more undone: the dispatcher's rerun
// goes on from the state the device then reports, whatever the earlier run took.
util::Error RunAppOrServiceHandler(config::ConfigManager& cfg, Kind kind, const RunOptions& options);

// Stops, uninstalls and installs again; the first step that returns an error ends it with that
// error (a refusal that a step printed does not). The steps taken ("stop", "uninstall") go into
// completed, and those in it already (an earlier run's, before a 401) are not sent again.
util::Error ReinstallAppOrService(config::ConfigManager& cfg, Kind kind, const InstallOptions& options,
                                  std::set<std::string>& completed);

}  // namespace zarn::device

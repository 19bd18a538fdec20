#pragma once
// The tool's entry point: start-up steps, configuration, the command tree, one run.
#include <vector>

#include "cli/framework/command.hpp"
#include "dispatch/command_map.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli {

// The application record with the whole command tree; every action and hook is bound to
// `cfg`, which must outlive the record. Contacts nothing and writes nothing.
App MakeCliApp(config::ConfigManager& cfg);

// A check that the libraries the work needs, which the executable opens at run time, can be
// loaded. It runs before the first Before hook or action; its error ends the run with status 1.
// Set by the static executable's main before Main; tests and shared builds have none.
void SetWorkLibraryCheck(util::Error (*check)());

// Every subsystem's handler table, in the order their keys go into the command map.
const std::vector<const dispatch::HandlerTable*>& HandlerTables();

// Runs the start-up steps, loads (or creates) the configuration, builds the tree and runs it
// with argv. Returns the process exit status: the one that the command's returned error gives
// (logging::ExitStatusOf), 1 when its standard output could not be written, or the status of a
// command that ended early (check 255; an unexpected exception ends as check does). The only
// place that decides how the process ends.
int Main(int argc, char** argv);

}  // namespace zarn::cli

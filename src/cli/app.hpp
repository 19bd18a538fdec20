#pragma once
// The tool's entry point: start-up steps, configuration, the command tree, one run.
#include <vector>

#include "cli/framework/command.hpp"
#include "dispatch/command_map.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli {

// The application record with the whole command tree; every action and hook is bound to
// `cfg`, which must outlive the record. Contacts nothing and writes nothing.
App MakeCliApp(config::ConfigManager& cfg);

// Every subsystem's handler table, in the order their keys go into the command map.
const std::vector<const dispatch::HandlerTable*>& HandlerTables();

// Runs the start-up steps, loads (or creates) the configuration, builds the tree and runs it
// with argv. Returns the process exit status: the run's, 1 when the command was marked failed,
// or the status of a command that ended early (check 255, Fatalln 1; an unexpected exception
// ends as check does). The only place that decides how the process ends.
int Main(int argc, char** argv);

}  // namespace zarn::cli

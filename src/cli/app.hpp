#pragma once
// The tool's entry point: start-up steps, configuration, the command tree, one run.
#include "cli/framework/command.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli {

// The application record with the whole command tree; every action and hook is bound to
// `cfg`, which must outlive the record. Contacts nothing and writes nothing.
App MakeCliApp(config::ConfigManager& cfg);

// Runs the start-up steps, loads (or creates) the configuration, builds the tree and runs it
// with argv. Returns the process exit status: the run's, or 1 when the command was marked
// failed.
int Main(int argc, char** argv);

}  // namespace zarn::cli

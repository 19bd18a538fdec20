#pragma once
// The command tree of zarnctl as data: every group and command with its alias, usage,
// argument specification, flags, help text, Before hook and action. Parsing and help layout
// are the framework's; this only describes the tree and binds its actions.
#include <functional>
#include <string>
#include <vector>

#include "cli/framework/command.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli::tree {

// What the actions and hooks of the tree call, bound once when the tree is built. Both must
// outlive the tree.
struct Bindings {
  config::ConfigManager* cfg = nullptr;
  // Runs a dispatching command whose ctx.commandName already holds its dispatch key; returns
  // the command's exit status.
  std::function<int(Context&)> dispatch;
};

// The 13 top-level commands and groups, in listing order (the framework appends "help").
std::vector<Command> TopLevelCommands(const Bindings& b);

// The application record: name, usage, version, author, global flags and TopLevelCommands.
App MakeApp(const Bindings& b);

}  // namespace zarn::cli::tree

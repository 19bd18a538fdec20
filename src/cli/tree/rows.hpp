#pragma once
// Building blocks of the group tables. Internal to the tree.
#include <string>
#include <string_view>
#include <vector>

#include "cli/framework/command.hpp"
#include "cli/tree/tree.hpp"

// The tables name only the fields a row sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarn::cli::tree {

Flag BoolFlag(std::string name, std::string usage);
Flag TextFlag(std::string name, std::string usage);
Flag IntFlag(std::string name, std::string usage);

// The action that dispatches `key`.
Action DispatchAs(const Bindings& b, std::string key);

// Gives every row that has neither an action nor subcommands the dispatching action whose key
// is `prefix` followed by the row's name (never its alias).
std::vector<Command> Dispatching(const Bindings& b, std::string_view prefix, std::vector<Command> rows);

// Exit status of a direct action, which reports through the operations it calls.
int DirectStatus();

// The group builders, one per file, each with its subgroups.
// The appdata subgroup, the same rows under application and service.
Command AppdataGroup(const Bindings& b, std::string_view prefix);

Command DebugGroup(const Bindings& b);
Command ApplicationGroup(const Bindings& b);
Command ServiceGroup(const Bindings& b);
Command PlatformGroup(const Bindings& b);
Command CartridgeGroup(const Bindings& b);
Command VundportalGroup(const Bindings& b);
Command ProfilesGroup(const Bindings& b);
Command VmGroup(const Bindings& b);
Command DockerGroup(const Bindings& b);
Command LayerGroup(const Bindings& b);
Command PackageCommand(const Bindings& b);

}  // namespace zarn::cli::tree

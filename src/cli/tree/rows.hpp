#pragma once
// Building blocks of the group tables. Internal to the tree.
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/framework/command.hpp"
#include "cli/tree/tree.hpp"
#include "dispatch/keys.hpp"
#include "util/error.hpp"

// The tables name only the fields a row sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarn::cli::tree {

namespace keys = dispatch::keys;

Flag BoolFlag(std::string name, std::string usage);
Flag TextFlag(std::string name, std::string usage);
Flag IntFlag(std::string name, std::string usage);

// The action that dispatches `key` (a constant of dispatch/keys.hpp).
Action DispatchAs(const Bindings& b, std::string key);

// The row with the action that dispatches `key`.
Command Dispatches(const Bindings& b, const char* key, Command row);

// The rows of a group's families one after another, in the order given (the order of its help
// listing and completion).
template <typename... Families>
std::vector<Command> RowsOf(Families... families) {
  std::vector<Command> rows;
  (rows.insert(rows.end(), std::make_move_iterator(families.begin()), std::make_move_iterator(families.end())), ...);
  return rows;
}

// Exit status of a direct action from the error it returned: 0 for none, a refusal's own status
// (its lines printed when made), otherwise 255 after "Error processing command : " and the
// error, and the report in non-interactive mode.
int DirectStatus(const util::Error& err);
// A group's Before hook that ends the command with its error as a direct action does; what it
// printed on the way stays printed as it came. Ahead of a dispatched command it runs in the
// output mode the command asked for, so that its log lines join the command's report.
BeforeHook EndingHook(std::function<util::Error(Context&)> hook);

// The group builders, one per file, each with its subgroups.
// The appdata subgroup, the same rows under application and service with keys of their own.
struct AppdataKeys {
  const char* view;
  const char* upload;
  const char* remove;
};
Command AppdataGroup(const Bindings& b, const AppdataKeys& rowKeys);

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

#pragma once
// The handler table of the packaging commands, and the reading of their flags into their
// options: the only code of the subsystem that sees the command context.
#include "dispatch/command_map.hpp"
#include "packaging/package_command.hpp"
#include "packaging/vm_package.hpp"

namespace zarn::packaging {

// "package", "vm-package" and "vm-parse": none of them talks to a device.
const dispatch::HandlerTable& Handlers();

// The command's flags and arguments as its options. Each reads only the flags its command
// declares ("vm-parse" has neither "name" nor "version").
PackageOptions ReadPackageOptions(const dispatch::CommandContext& ctx);
VmOptions ReadVmOptions(const dispatch::CommandContext& ctx, bool package);

}  // namespace zarn::packaging

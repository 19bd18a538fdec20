#pragma once
// The rows of the device subsystem's groups, joined by device::Handlers().
#include <string>

#include "config/config_manager.hpp"
#include "device/install.hpp"
#include "device/operations.hpp"
#include "dispatch/command_map.hpp"
#include "dispatch/context.hpp"
#include "util/error.hpp"

namespace zarn::device::cmd {

// A row of a device command: the API-prefix probe runs first when the profile has none. The
// handler reads its arguments and flags from the context; what it addresses (the Kind or Target
// of requests.hpp) is bound in the row, and the table of rows is the rule that the key's words
// name it.
dispatch::HandlerRow Row(std::string key, dispatch::Handler handler);

dispatch::HandlerTable AppServiceRows();
dispatch::HandlerTable InstallRows();
dispatch::HandlerTable CartridgeRows();
dispatch::HandlerTable LayerRows();
dispatch::HandlerTable LogRows();
dispatch::HandlerTable ConfigRows();
dispatch::HandlerTable DataRows();
dispatch::HandlerTable CoreRows();
dispatch::HandlerTable ConsoleRows();
dispatch::HandlerTable RunRows();

// The arguments and flags of the install and activation steps, which run reads from its own
// command under the same names: the application commands declare more flags than the service
// commands.
InstallOptions ReadInstallOptions(const dispatch::CommandContext& ctx, Kind kind);
// Only the arguments: the id, the package and the work folder, each when given.
InstallOptions ReadInstallArguments(const dispatch::CommandContext& ctx);
ActivateOptions ReadActivateOptions(const dispatch::CommandContext& ctx, Kind kind);

}  // namespace zarn::device::cmd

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

// A handler of this subsystem: it reads its key, arguments and flags from the context.
using HandlerFn = util::Error (*)(dispatch::CommandContext& ctx, config::ConfigManager& cfg);

// A row of a device command: the API-prefix probe runs first when the profile has none.
dispatch::HandlerRow Row(std::string key, HandlerFn fn);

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

// The flags of the install and activation steps, which run reads from its own command under the
// same names: the application commands declare more of them than the service commands.
InstallOptions ReadInstallOptions(const dispatch::CommandContext& ctx, bool application);
ActivateOptions ReadActivateOptions(const dispatch::CommandContext& ctx, bool application);

}  // namespace zarn::device::cmd

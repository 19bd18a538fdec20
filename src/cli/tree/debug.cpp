/*
 * Builds the debug switch as two child commands, on and off, that call SetDebug directly instead
 * of using a dispatch key.
 */
#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command DebugGroup(const Bindings& b) {
  config::ConfigManager* cfg = b.cfg;
  // Both values are captured by copy because the parameter on is gone once this factory returns.
  auto setDebug = [cfg](bool on) -> Action { return [cfg, on](Context&) { return DirectStatus(SetDebug(*cfg, on)); }; };
  return Command{
      .name = "debug",
      .alias = "dbg",
      .usage = "Set debug to on or off",
      .argsUsage = "<value>",
      .lazySubcommands =
          [=] {
            return std::vector<Command>{
                {.name = "on", .alias = "on", .usage = "Set debug to on", .action = setDebug(true)},
                {.name = "off", .alias = "off", .usage = "Set debug to off", .action = setDebug(false)},
            };
          },
  };
}

}  // namespace zarn::cli::tree

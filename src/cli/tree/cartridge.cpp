/*
 * Builds the command group for cartridges, a flat set of five keyed rows created when the group's
 * closure is called.
 */
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

// Does no work on the rows itself: it fills in the group's own text and copies the bindings into
// the closure for later use.
Command CartridgeGroup(const Bindings& b) {
  return Command{
      .name = "cartridge",
      .alias = "cr",
      .usage = "Create/Delete/List cartridges",
      .lazySubcommands =
          [=] {
            // A fresh vector is returned on each call. Upgrade takes the cartridge id before the
            // archive, while install takes the archive alone, because no id is given at that
            // point.
            return std::vector<Command>{
                Dispatches(b, keys::CARTRIDGE_LIST,
                           {.name = "list", .alias = "li", .usage = "List all existing cartridges"}),
                Dispatches(b, keys::CARTRIDGE_INSTALL,
                           {.name = "install",
                            .alias = "in",
                            .usage = "Install a cartridge from its archive",
                            .argsUsage = "<cartridge_archive>"}),
                Dispatches(b, keys::CARTRIDGE_UNINSTALL,
                           {.name = "uninstall",
                            .alias = "unin",
                            .usage = "Uninstall a cartridge",
                            .argsUsage = "<cartridge_id>"}),
                Dispatches(b, keys::CARTRIDGE_UPGRADE,
                           {.name = "upgrade",
                            .alias = "upgr",
                            .usage = "Upgrade a cartridge",
                            .argsUsage = "<cartridge_id> <cartridge_archive>"}),
                Dispatches(b, keys::CARTRIDGE_INFO,
                           {.name = "info",
                            .alias = "inf",
                            .usage = "View information of a cartridge",
                            .argsUsage = "<cartridge_id>"}),
            };
          },
  };
}

}  // namespace zarn::cli::tree

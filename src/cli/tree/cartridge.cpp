#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command CartridgeGroup(const Bindings& b) {
  return Command{
      .name = "cartridge",
      .alias = "cr",
      .usage = "Create/Delete/List cartridges",
      .lazySubcommands =
          [=] {
            return Dispatching(b, "cartridge-",
                               {
                                   {.name = "list", .alias = "li", .usage = "List all existing cartridges"},
                                   {.name = "install",
                                    .alias = "in",
                                    .usage = "Install a cartridge from its archive",
                                    .argsUsage = "<cartridge_archive>"},
                                   {.name = "uninstall",
                                    .alias = "unin",
                                    .usage = "Uninstall a cartridge",
                                    .argsUsage = "<cartridge_id>"},
                                   {.name = "upgrade",
                                    .alias = "upgr",
                                    .usage = "Upgrade a cartridge",
                                    .argsUsage = "<cartridge_id> <cartridge_archive>"},
                                   {.name = "info",
                                    .alias = "inf",
                                    .usage = "View information of a cartridge",
                                    .argsUsage = "<cartridge_id>"},
                               });
          },
  };
}

}  // namespace zarn::cli::tree

/*
 * Builds the command group for application layers, with list, add and delete rows that are created
 * when the closure runs.
 */
#include "cli/help_texts.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command LayerGroup(const Bindings& b) {
  return Command{
      .name = "layer",
      .alias = "lr",
      .usage = "Manage lifecycle of application layers",
      .lazySubcommands =
          [=] {
            // The layer id of delete is optional, since the same row covers one layer or all
            // unused ones; its long description is attached for that reason. Aliases are single
            // letters here, so a new row needs an initial other than l, a or d.
            return std::vector<Command>{
                Dispatches(b, keys::LAYER_LIST,
                           {.name = "list", .alias = "l", .usage = "List deployed layers on the device"}),
                Dispatches(b, keys::LAYER_ADD,
                           {.name = "add",
                            .alias = "a",
                            .usage = "add/deploy a particular layer to the device",
                            .argsUsage = "<layer_archive> "}),
                Dispatches(b, keys::LAYER_DELETE,
                           {.name = "delete",
                            .alias = "d",
                            .usage = "delete a particular layer or all unused layers on the device",
                            .description = std::string(LayerDeleteHelp),
                            .argsUsage = "[layer_id]"}),
            };
          },
  };
}

}  // namespace zarn::cli::tree

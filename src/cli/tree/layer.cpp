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
            return Dispatching(b, "layer-",
                               {
                                   {.name = "list", .alias = "l", .usage = "List deployed layers on the device"},
                                   {.name = "add",
                                    .alias = "a",
                                    .usage = "add/deploy a particular layer to the device",
                                    .argsUsage = "<layer_archive> "},
                                   {.name = "delete",
                                    .alias = "d",
                                    .usage = "delete a particular layer or all unused layers on the device",
                                    .description = std::string(LayerDeleteHelp),
                                    .argsUsage = "[layer_id]"},
                               });
          },
  };
}

}  // namespace zarn::cli::tree

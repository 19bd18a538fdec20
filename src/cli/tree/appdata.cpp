#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command AppdataGroup(const Bindings& b, std::string_view prefix) {
  return Command{
      .name = "appdata",
      .alias = "appdata",
      .usage = "Manage files in the appdata directory under datamount",
      .subcommands = Dispatching(
          b, prefix,
          {
              {.name = "view",
               .alias = "vi",
               .usage = "View the files/directories under appdata. If a file is chosen, it will be downloaded",
               .argsUsage = "<application_id>[file_path]"},
              {.name = "upload",
               .alias = "upload",
               .usage = "Upload a new file to a target path",
               .argsUsage = "<application_id><input_file><target_path>"},
              {.name = "delete",
               .alias = "del",
               .usage = "Delete a file/directory under appdata ",
               .argsUsage = "<application_id><file_path>"},
          }),
  };
}

}  // namespace zarn::cli::tree

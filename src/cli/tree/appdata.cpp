/*
 * Builds the appdata command, whose three subcommands come from Dispatches. Each combines the
 * shared bindings, its own key from rowKeys and its help fields, so the caller's keys decide what
 * a subcommand dispatches to.
 */
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command AppdataGroup(const Bindings& b, const AppdataKeys& rowKeys) {
  // Designated initialisers must follow the order in which Command declares its fields. The
  // subcommand named delete uses rowKeys.remove, as delete is a C++ keyword.
  return Command{
      .name = "appdata",
      .alias = "appdata",
      .usage = "Manage files in the appdata directory under datamount",
      .subcommands =
          {
              Dispatches(
                  b, rowKeys.view,
                  {.name = "view",
                   .alias = "vi",
                   .usage = "View the files/directories under appdata. If a file is chosen, it will be downloaded",
                   .argsUsage = "<application_id>[file_path]"}),
              Dispatches(b, rowKeys.upload,
                         {.name = "upload",
                          .alias = "upload",
                          .usage = "Upload a new file to a target path",
                          .argsUsage = "<application_id><input_file><target_path>"}),
              Dispatches(b, rowKeys.remove,
                         {.name = "delete",
                          .alias = "del",
                          .usage = "Delete a file/directory under appdata ",
                          .argsUsage = "<application_id><file_path>"}),
          },
  };
}

}  // namespace zarn::cli::tree

/*
 * Builds the profiles command group, whose rows work directly on the ConfigManager instead of
 * being dispatched by key. The builder returns closures: the group's hook goes ahead of a row, and
 * the rows are made only when the lazy lambda is called. The two printing rows return 0
 * themselves, while the others pass their error through DirectStatus to get an exit status.
 */
#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

namespace {

// With no argument the name is an empty string, so activate and delete still call their function,
// which has to deal with it.
std::string firstArg(const Context& ctx) { return ctx.args.empty() ? std::string() : ctx.args[0]; }

}  // namespace

Command ProfilesGroup(const Bindings& b) {
  // The closures run after this call has returned, so they copy the pointer; the ConfigManager
  // must outlive them and must not be null.
  config::ConfigManager* cfg = b.cfg;
  return Command{
      .name = "profiles",
      .alias = "pr",
      .usage = "Profile related commands",
      .before = [cfg](Context& ctx) { return ProfilesHook(*cfg, ctx), 0; },
      .lazySubcommands =
          [=] {
            return std::vector<Command>{
                {.name = "list",
                 .alias = "l",
                 .usage = "List all existing profiles",
                 .action =
                     [cfg](Context&) {
                       PrintProfiles(*cfg);
                       return 0;
                     }},
                {.name = "show",
                 .alias = "s",
                 .usage = "Show currently active profile",
                 .action =
                     [cfg](Context&) {
                       PrintActiveProfile(*cfg);
                       return 0;
                     }},
                {.name = "create",
                 .alias = "c",
                 .usage = "Create a new profile",
                 .action = [cfg](Context&) { return DirectStatus(CreateProfile(*cfg)); }},
                {.name = "activate",
                 .alias = "a",
                 .usage = "Activate specified profile",
                 .argsUsage = "<profilename>",
                 .action = [cfg](Context& ctx) { return DirectStatus(ActivateProfile(*cfg, firstArg(ctx))); }},
                {.name = "delete",
                 .alias = "d",
                 .usage = "Delete specified profile",
                 .argsUsage = "<profilename>",
                 .action = [cfg](Context& ctx) { return DirectStatus(DeleteProfile(*cfg, firstArg(ctx))); }},
                {.name = "reset",
                 .alias = "rs",
                 .usage = "Reset profile data",
                 .action = [cfg](Context&) { return DirectStatus(ResetProfiles(*cfg)); }},
            };
          },
  };
}

}  // namespace zarn::cli::tree

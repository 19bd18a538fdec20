/*
 * Describes the vundportal group: an init command that runs directly and a service subgroup whose
 * three commands go to the bound dispatcher. The service group carries a hook wrapped by
 * EndingHook, so an error from VundportalServiceHook becomes an exit status; init sits outside
 * that group and has no such hook.
 */
#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command VundportalGroup(const Bindings& b) {
  // Copied out so that the hook and the init action capture the pointer by value and do not refer
  // to b after the return.
  config::ConfigManager* cfg = b.cfg;
  Command service{
      .name = "service",
      .alias = "svc",
      .usage = "Service management operations using Vundportal",
      .before = EndingHook([cfg](Context& ctx) { return VundportalServiceHook(*cfg, ctx); }),
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::VUNDPORTAL_SERVICE_INSTALL,
                         {.name = "install",
                          .alias = "in",
                          .usage = "Install a service from Vundportal",
                          .argsUsage = "<serviceId>",
                          .flags =
                              {
                                  BoolFlag("resolve-dependencies, rd", "Auto resolution of dependencies"),
                                  TextFlag("service-activation-payload, p",
                                           "Specify an activation paylod for service activation "),
                              }}),
              Dispatches(b, keys::VUNDPORTAL_SERVICE_LIST,
                         {.name = "list", .alias = "li", .usage = "list all the available services "}),
              Dispatches(b, keys::VUNDPORTAL_SERVICE_INFO,
                         {.name = "info",
                          .alias = "inf",
                          .usage = "Get details about a particular service",
                          .argsUsage = "<svcId>"}),
          },
  };
  return Command{
      .name = "vundportal",
      .alias = "vundp",
      .usage = "VundPortal operations",
      .lazySubcommands =
          [=] {
            // The lambda is not mutable, so its captured service is const and the std::move below
            // copies it; a second expansion still finds the group whole.
            return std::vector<Command>{
                {.name = "init",
                 .alias = "in",
                 .usage = "Initialize vund profile",
                 .action = [cfg](Context&) { return DirectStatus(InitVundportal(*cfg)); }},
                std::move(service),
            };
          },
  };
}

}  // namespace zarn::cli::tree

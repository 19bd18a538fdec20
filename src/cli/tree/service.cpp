#include "cli/help_texts.hpp"
#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

namespace {

Flag fileFlag() { return TextFlag("file, f", "filename of input data"); }

Command provisioningGroup(const Bindings& b) {
  const std::string p = "service-infrastructure-provisioning-";
  return Command{
      .name = "provisioning",
      .alias = "prov",
      .usage = "Provisions the specified function",
      .subcommands =
          {
              {.name = "dataschemas",
               .alias = "ds",
               .usage = "Provision dataschemas",
               .subcommands = Dispatching(
                   b, p + "dataschemas-",
                   {
                       {.name = "create",
                        .alias = "cr",
                        .usage = "Add a dataschema",
                        .argsUsage = "[ip1]",
                        .flags = {fileFlag()}},
                       {.name = "info",
                        .alias = "inf",
                        .usage = "List all/specified dataschemas",
                        .argsUsage = "[schema]"},
                       {.name = "delete", .alias = "del", .usage = "Delete a dataschema", .argsUsage = "<schema>"},
                       {.name = "update",
                        .alias = "up",
                        .usage = "Update a given schema",
                        .argsUsage = "<schemaID> [jsonData]",
                        .flags = {fileFlag()}},
                   })},
              {.name = "devicetypes",
               .alias = "dt",
               .usage = "Display the details of the device",
               .subcommands = Dispatching(
                   b, p + "devicetypes-",
                   {
                       {.name = "create",
                        .alias = "cr",
                        .usage = "Create a device type",
                        .argsUsage = "[arg1]",
                        .flags = {fileFlag()}},
                       {.name = "info", .alias = "inf", .usage = "Read device types", .argsUsage = "[deviceId]"},
                       {.name = "update",
                        .alias = "up",
                        .usage = "Update a Devicetype data",
                        .argsUsage = "<deviceTypeId> [updateFile]",
                        .flags = {fileFlag()}},
                       {.name = "delete",
                        .alias = "del",
                        .usage = "delete a devicetype",
                        .argsUsage = "<deviceTypeId>"},
                   })},
              {.name = "devices",
               .alias = "dev",
               .usage = "Display the details of the device",
               .subcommands = Dispatching(
                   b, p + "devices-",
                   {
                       {.name = "create",
                        .alias = "cr",
                        .usage = "Create a device ",
                        .argsUsage = "[arg1]",
                        .flags = {fileFlag()}},
                       {.name = "info", .alias = "inf", .usage = "Read device ", .argsUsage = "[deviceId]"},
                       {.name = "delete", .alias = "del", .usage = "delete a device", .argsUsage = "<deviceId>"},
                   })},
          },
  };
}

Command messagingGroup(const Bindings& b) {
  return Command{
      .name = "messaging",
      .alias = "msg",
      .usage = "Provides messaging services",
      .subcommands =
          {
              {.name = "topics",
               .alias = "top",
               .usage = "create/delete/publish topics",
               .subcommands = Dispatching(
                   b, "service-infrastructure-messaging-topics-",
                   {
                       {.name = "create", .alias = "cr", .usage = "Create a topic", .argsUsage = "<topic_name>"},
                       {.name = "delete", .alias = "del", .usage = "Delete a topic", .argsUsage = "<topic_name>"},
                       // Publishing is a create on the topic's message resource.
                       {.name = "publish",
                        .alias = "pub",
                        .usage = "Publish into a topic",
                        .argsUsage = "[jsonData]",
                        .flags = {fileFlag()},
                        .action = DispatchAs(b, "service-infrastructure-messaging-topics-publish-create")},
                   })},
              {.name = "websocket",
               .alias = "ws",
               .usage = "To stream data from the socket",
               .subcommands = Dispatching(b, "service-infrastructure-messaging-websocket-",
                                          {
                                              {.name = "subscribe",
                                               .alias = "sub",
                                               .usage = "Stream data from a websocket",
                                               .argsUsage = "<topic>"},
                                              {.name = "publish",
                                               .alias = "pub",
                                               .usage = "Publish data through a websocket",
                                               .argsUsage = "<pubFile>"},
                                          })},
          },
  };
}

Command infrastructureGroup(const Bindings& b) {
  config::ConfigManager* cfg = b.cfg;
  return Command{
      .name = "infrastructure",
      .alias = "infra",
      .usage = "Used for device provisioning, messaging,",
      .before = [cfg](Context& ctx) { InfrastructureHook(*cfg, ctx); },
      .subcommands = Dispatching(
          b, "service-infrastructure-",
          {
              {.name = "nbi",
               .usage = "Supports RESTful / Websocket interface for configuring the services",
               .subcommands =
                   {
                       {.name = "init",
                        .alias = "in",
                        .usage = "Initialise North bound gateway details manually",
                        .action =
                            [cfg](Context&) {
                              InitNorthBoundGateway(*cfg);
                              return DirectStatus();
                            }},
                   }},
              {.name = "metrics", .alias = "met", .usage = "Get middleware metrics", .argsUsage = "[metrics-name]"},
              provisioningGroup(b),
              messagingGroup(b),
              {.name = "logservice",
               .usage = "Use log services to view the available modules and set their log levels",
               .description = "To list the modules of a service - \nzarnctl service infra --service service_name\n\nIn "
                              "order to set the log level of a module in a given service,\nzarnctl service infra "
                              "--service svc_name --module mod_name -- level log_level",
               .flags =
                   {
                       TextFlag("service,svc", "Specify the service of the module"),
                       TextFlag("module, mod", "Specify the module who's log level has to be set"),
                       TextFlag("level,lvl", "Specify the log level that is to be set "),
                   }},
          }),
  };
}

Command logsGroup(const Bindings& b) {
  return Command{
      .name = "logs",
      .alias = "lgs",
      .usage = "Manage log files",
      .subcommands = Dispatching(
          b, "service-logs-",
          {
              {.name = "info",
               .alias = "inf",
               .usage = "Get information of log files for an installed application",
               .argsUsage = "<service_id>"},
              {.name = "tail",
               .alias = "tllg",
               .usage = "Get last n lines from a specific log file",
               .argsUsage = "<service_id>[file_path][n_lines]"},
              {.name = "download",
               .alias = "dwnld",
               .usage = "Download a log file",
               .argsUsage = "<service_id>[file_path]"},
              {.name = "delete", .alias = "del", .usage = "Delete a log file", .argsUsage = "<service_id>[file_path]"},
              {.name = "purge",
               .alias = "prg",
               .usage = "Purge all log files for this service",
               .argsUsage = "<service_id>"},
          }),
  };
}

Command coresGroup(const Bindings& b) {
  return Command{
      .name = "cores",
      .alias = "cores",
      .usage = "Manage core files",
      .subcommands =
          Dispatching(b, "service-cores-",
                      {
                          {.name = "download",
                           .alias = "dwnld",
                           .usage = "Download a core file",
                           .argsUsage = "<service_id>[file_path]"},
                          {.name = "list", .alias = "li", .usage = "List core files", .argsUsage = "<service_id>"},
                      }),
  };
}

Command objectstoreGroup(const Bindings& b) {
  return Command{
      .name = "objectstore",
      .alias = "obj",
      .usage = "Manage objectstore policies",
      .subcommands =
          {
              {.name = "policy",
               .alias = "p",
               .usage = "Create objectstore policy",
               .subcommands = Dispatching(
                   b, "service-ospolicy-",
                   {
                       {.name = "create",
                        .alias = "c",
                        .usage = "",
                        .flags = {TextFlag("payload", "Pass the path to a JSON file containing your payload")}},
                       {.name = "delete",
                        .alias = "del",
                        .usage = "Delete objectstore policy",
                        .argsUsage = "<policy_name>"},
                       {.name = "list", .alias = "li", .usage = "list all objectstore policies"},
                   })},
          },
  };
}

Command datamountGroup(const Bindings& b) {
  return Command{
      .name = "datamount",
      .alias = "dm",
      .usage = "Manage contents of service's data mount directory",
      .subcommands = Dispatching(b, "service-datamount-",
                                 {
                                     {.name = "download",
                                      .alias = "dnld",
                                      .usage = "Download contents of service's datamount directory",
                                      .argsUsage = "<service_id>"},
                                 }),
  };
}

}  // namespace

Command ServiceGroup(const Bindings& b) {
  return Command{
      .name = "service",
      .alias = "svc",
      .usage = "Manage lifecycle of services",
      .lazySubcommands =
          [=] {
            return Dispatching(
                b, "service-",
                {
                    {.name = "list", .alias = "li", .usage = "List installed services on the system"},
                    {.name = "run",
                     .alias = "r",
                     .usage = "Install, activate and start the service",
                     .description = std::string(RunHelp),
                     .argsUsage = "<application_id> <archive> ",
                     .flags =
                         {
                             BoolFlag("resolve-dependencies, rd",
                                      "Use this flag to activate automatic resolution of dependencies"),
                             TextFlag("service-source, src",
                                      "Use this flag to specify the source from which the dependent services will "
                                      "looked for"),
                             TextFlag("service-activation-payload, p",
                                      "Use this flag to pass activation payload for activating services"),
                             TextFlag("payload", "Pass the path to a JSON file containing your activation payload"),
                             // A text flag so that its "on" and "off" reach the handler.
                             TextFlag("debug", "Set to on/off."),
                             BoolFlag("console, c", "Provide a console connectivity if application is started"),
                         }},
                    {.name = "install",
                     .alias = "in",
                     .usage = "Install a service",
                     .description = std::string(InstallHelp),
                     .argsUsage = "<service_id> <archive>",
                     .flags =
                         {
                             BoolFlag("resolve-dependencies,rd",
                                      "Use this flag to activate automatic resolution of dependencies"),
                             TextFlag("service-source,src",
                                      "Use this flag to specify the source from which the dependent services will "
                                      "looked for"),
                             TextFlag("service-activation-payload,p",
                                      "Use this flag to pass activation payload for activating services"),
                         }},
                    {.name = "start",
                     .alias = "sta",
                     .usage = "Start an installed service",
                     .description = std::string(StartHelp),
                     .argsUsage = "<service_id>"},
                    {.name = "stop", .alias = "stp", .usage = "Stop an installed service", .argsUsage = "<service_id>"},
                    {.name = "restart",
                     .alias = "rs",
                     .usage = "Restart an installed service",
                     .argsUsage = "<service_id>"},
                    {.name = "status",
                     .alias = "sts",
                     .usage = "Get current status of an installed service",
                     .argsUsage = "<service_id>"},
                    {.name = "info",
                     .alias = "inf",
                     .usage = "Get info pertaining to an installed service",
                     .argsUsage = "<service_id>"},
                    {.name = "activate",
                     .alias = "act",
                     .usage = "Activate Service",
                     .description = std::string(ActivationHelp),
                     .argsUsage = "<service_id>",
                     .flags =
                         {
                             TextFlag("payload", "Pass the path to a JSON file containing your activation payload"),
                             TextFlag("debug", "Set to on/off."),
                         }},
                    {.name = "deactivate",
                     .alias = "deact",
                     .usage = "Deactivate Service",
                     .argsUsage = "<service_id>"},
                    {.name = "uninstall",
                     .alias = "unin",
                     .usage = "Uninstall an installed service",
                     .argsUsage = "<service_id>"},
                    {.name = "upgrade",
                     .alias = "upgr",
                     .usage = "Upgrade a service",
                     .argsUsage = "<service_id> <archive>"},
                    {.name = "getconfig",
                     .alias = "getconf",
                     .usage = "Get config information of an installed service",
                     .argsUsage = "<service_id>"},
                    {.name = "setconfig",
                     .alias = "setconf",
                     .usage = "Set config information for an installed service from the specified file",
                     .argsUsage = "<service_id> <config_file> [log_level]"},
                    infrastructureGroup(b),
                    logsGroup(b),
                    coresGroup(b),
                    objectstoreGroup(b),
                    datamountGroup(b),
                    AppdataGroup(b, "service-appdata-"),
                    {.name = "console",
                     .alias = "con",
                     .usage = "Connect to the console of the service",
                     .argsUsage = "<service_id>"},
                    {.name = "exec",
                     .alias = "ex",
                     .usage = "Execute a specific command directly in a container-based application",
                     .argsUsage = "<application_id>",
                     .flags = {BoolFlag(
                         "command",
                         "Use this flag to specify the command to run inside application. Default is /bin/sh.")}},
                    {.name = "metrics", .alias = "met", .usage = "Get resource usage metrics of installed services"},
                });
          },
  };
}

}  // namespace zarn::cli::tree

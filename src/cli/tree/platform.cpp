#include "cli/help_texts.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

namespace {

Command resourceManagerGroup(const Bindings& b) {
  return Command{
      .name = "resourcemanager",
      .alias = "rsmgr",
      .usage = "View resource manager information",
      .subcommands = Dispatching(
          b, "plt-rsmgr-",
          {
              {.name = "profiles",
               .alias = "rp",
               .usage = "List resource profile definitions supported on this device"},
              {.name = "allocations", .alias = "alc", .usage = "View resource manager allocation information"},
          }),
  };
}

Command autoconfigcliGroup(const Bindings& b) {
  return Command{
      .name = "autoconfigcli",
      .alias = "ac",
      .usage = "Auto configure Tovix CLI support",
      .subcommands = Dispatching(
          b, "plt-ac-",
          {
              {.name = "db",
               .alias = "db",
               .usage = "Auto configure Tovix CLI db info",
               .subcommands = Dispatching(b, "plt-ac-db-",
                                          {
                                              {.name = "getdb", .alias = "gdb", .usage = "Get DB records"},
                                          })},
              {.name = "getconfig", .alias = "gc", .usage = "Get configuration settings"},
              {.name = "setconfig",
               .alias = "sc",
               .usage = "Set Autoconfigcli Configuration.",
               .flags =
                   {
                       BoolFlag("enable", "Enable autoconfig"),
                       BoolFlag("disable", "Disable autoconfig"),
                       TextFlag("tovix-host",
                                "Provide the ip address of the host. If no value is provided, the default gateway will "
                                "be used."),
                       IntFlag("tovix-port", "Telnet Port to use to communicate with tovix."),
                       TextFlag("tovix-exec-password", "Exec password to log into tovix"),
                       TextFlag("external-interface", "External interface to use when configuring NAT rules."),
                       TextFlag("external-interface-type",
                                "Type for option \"external-interface\". Valid values are {intf|vlan|tag}."),
                   }},
          }),
  };
}

Command techSupportGroup(const Bindings& b) {
  return Command{
      .name = "tech-support",
      .alias = "ts",
      .usage = "Manage techsupport snapshots",
      .subcommands =
          Dispatching(b, "plt-ts-",
                      {
                          {.name = "list", .alias = "li", .usage = "List all existing techsupport files"},
                          {.name = "create", .alias = "c", .usage = "Create a new techsupport snapshot file"},
                          {.name = "delete", .alias = "d", .usage = "Delete a techsupport snapshot file"},
                          {.name = "download", .alias = "dnld", .usage = "Download a techsupport snapshot file"},
                      }),
  };
}

Command certificateGroup(const Bindings& b) {
  return Command{
      .name = "certificate",
      .alias = "cert",
      .usage = "Manage CA-signed certificate on the platform",
      .hideHelp = true,
      .subcommands = Dispatching(
          b, "plt-cert-",
          {
              {.name = "get",
               .alias = "g",
               .usage = "Get the SSL/TLS certificate used by the platform",
               .description = std::string(CertificateGetHelp),
               .argsUsage = "[certificate_file]"},
              {.name = "set",
               .alias = "s",
               .usage = "Import SSL/TLS certificate on the platform",
               .description = std::string(CertificateSetHelp),
               .argsUsage = "<certificate> [key]"},
              {.name = "delete", .alias = "d", .usage = "Delete the SSL/TLS certificate being used by the platform"},
          }),
  };
}

Command signedPackagesGroup(const Bindings& b) {
  return Command{
      .name = "signedpackages",
      .alias = "signpkg",
      .usage = "Enable/Disable package signature validation on the platform",
      .subcommands = Dispatching(
          b, "plt-sign-pkg-",
          {
              {.name = "enable", .alias = "e", .usage = "Enable package signature validation on the platform"},
              {.name = "disable", .alias = "d", .usage = "Disable package signature validation on the platform"},
              {.name = "get", .alias = "g", .usage = "Get package signature validation configuration of the platform"},
              {.name = "trustanchor",
               .alias = "ta",
               .usage = "Manage trust anchor on the platform",
               .subcommands = Dispatching(
                   b, "plt-sign-pkg-ta-",
                   {
                       {.name = "get", .alias = "g", .usage = "Get info of the trust anchor in use on the platform"},
                       {.name = "set",
                        .alias = "s",
                        .usage =
                            "Add/Replace trust anchor on the platform.\n\tThe file to be uploaded has to be a tar.gz "
                            "file with following files:\n\t -info.txt #contains plain-text. \n\t "
                            "-ca-chain.cert.pem #file containing concatenated certificates and CRL in PEM format.",
                        .argsUsage = "<trust-anchor>"},
                       {.name = "delete", .alias = "d", .usage = "Delete the trust anchor being used by the platform"},
                   })},
          }),
  };
}

Command deviceGroup(const Bindings& b) {
  return Command{
      .name = "device",
      .alias = "dvc",
      .usage = "Manage serial/usb devices on this platform",
      .subcommands = Dispatching(b, "plt-device-",
                                 {
                                     {.name = "list",
                                      .alias = "li",
                                      .usage = "List all available devices on the platform",
                                      .argsUsage = "[device_type]"},
                                     {.name = "get_config", .alias = "getcfg", .usage = "Get device config contents"},
                                 }),
  };
}

Command networkGroup(const Bindings& b) {
  return Command{
      .name = "network",
      .alias = "nw",
      .usage = "Manage logical networks on the platform",
      .subcommands = Dispatching(
          b, "plt-network-",
          {
              {.name = "list", .alias = "li", .usage = "List all available networks"},
              {.name = "info",
               .alias = "inf",
               .usage = "View information pertaining a network",
               .argsUsage = "<network_id>"},
              {.name = "getconfig", .alias = "gconf", .usage = "Get Network Configuration"},
              {.name = "setconfig",
               .alias = "sconf",
               .usage = "Set Network Configuration. Pass a json file containing new config",
               .argsUsage = "<config_file>"},
              {.name = "getmacregistry",
               .alias = "macreg",
               .usage = "View Current MAC/Hardware address allocation information"},
              {.name = "getportregistry", .alias = "portreg", .usage = "View Current Port allocation information"},
              {.name = "getdefaultnetwork", .alias = "gdn", .usage = "View the current default network in the system"},
              {.name = "setdefaultnetwork",
               .alias = "sdn",
               .usage = "Set default network in the system. Pass a file with appropriate JSON payload",
               .argsUsage = "<path_to_payload_file>"},
              {.name = "bridge",
               .alias = "br",
               .usage = "Manage network bridges on the platform",
               .subcommands = Dispatching(
                   b, "plt-network-bridge-",
                   {
                       {.name = "list", .alias = "li", .usage = "List all available network bridges"},
                       {.name = "info",
                        .alias = "inf",
                        .usage = "View information pertaining a bridge",
                        .argsUsage = "<bridge_id>"},
                       {.name = "create",
                        .alias = "c",
                        .usage = "Create logical networks",
                        .description = std::string(NetworkCreationHelp),
                        .argsUsage = "<json_file_with_input>"},
                       {.name = "edit",
                        .alias = "ed",
                        .usage = "Edit information pertaining a bridge",
                        .description = std::string(EditNetworkHelp),
                        .argsUsage = "<bridge_id> <json_file_with_input>"},
                       {.name = "delete", .alias = "d", .usage = "Delete logical networks", .argsUsage = "<bridge_id>"},
                   })},
          }),
  };
}

Command coreGroup(const Bindings& b) {
  return Command{
      .name = "core",
      .alias = "core",
      .usage = "Manage core files on the platform",
      .subcommands =
          Dispatching(b, "plt-core-",
                      {
                          {.name = "list", .alias = "li", .usage = "List all existing core files"},
                          {.name = "delete", .alias = "d", .usage = "Delete a corefile snapshot file"},
                          {.name = "download", .alias = "dnld", .usage = "Download a corefile snapshot file"},
                      }),
  };
}

Command logsGroup(const Bindings& b) {
  return Command{
      .name = "logs",
      .alias = "logs",
      .usage = "Manage platform log files",
      .subcommands = Dispatching(
          b, "plt-logs-",
          {
              {.name = "download", .alias = "dwnld", .usage = "Download platform log files"},
              {.name = "getlevel", .alias = "gl", .usage = "Get Velk log levels", .description = "Get Velk log levels"},
              {.name = "setlevel",
               .alias = "sl",
               .usage = "Set Velk loglevel",
               .description = "Set log level. Allowed loglevels [critical, error, warning, info, debug]",
               .argsUsage = "<level>"},
          }),
  };
}

Command errorsGroup(const Bindings& b) {
  const std::string records = "[number_of_records]. If not specified, default value is 10";
  return Command{
      .name = "errors",
      .alias = "err",
      .usage = "Get platform errors",
      .subcommands = Dispatching(
          b, "plt-errors-",
          {
              {.name = "list",
               .alias = "li",
               .usage = "Get most recent Velk errors.",
               .argsUsage = "[number_of_records]. If not specified, default is 10"},
              {.name = "forward", .alias = "fwd", .usage = "List errors from the beginning", .argsUsage = records},
              {.name = "detail", .alias = "d", .usage = "Get details about a record", .argsUsage = "<error_id>"},
              {.name = "filter",
               .alias = "flt",
               .usage = "Display records based on a filter phrase",
               .subcommands = Dispatching(
                   b, "plt-errors-filter-",
                   {
                       {.name = "critical", .alias = "cr", .usage = "Filter critical records", .argsUsage = records},
                       {.name = "error", .alias = "err", .usage = "Filter error records", .argsUsage = records},
                       {.name = "warning", .alias = "warn", .usage = "Filter warning records", .argsUsage = records},
                       {.name = "keyword",
                        .alias = "key",
                        .usage = "Filter based on the user-input keyword provided. Accepts regular expressions",
                        .argsUsage = "<keyword> [number_of_records] If not specified, default value is 10"},
                   })},
              {.name = "statistics", .alias = "stat", .usage = "Get statistics"},
          }),
  };
}

}  // namespace

Command PlatformGroup(const Bindings& b) {
  return Command{
      .name = "platform",
      .alias = "plt",
      .usage = "Manage Zarn platform",
      .lazySubcommands =
          [=] {
            return Dispatching(
                b, "plt-",
                {
                    resourceManagerGroup(b),
                    {.name = "docker-opts",
                     .alias = "d",
                     .usage = "Query the platform for supported docker runtime options",
                     .description = std::string(DockerRumtimeOptionsHelp),
                     .flags = {TextFlag("options, o", "Pass docker run options as a quoted string")}},
                    autoconfigcliGroup(b),
                    techSupportGroup(b),
                    certificateGroup(b),
                    signedPackagesGroup(b),
                    deviceGroup(b),
                    networkGroup(b),
                    coreGroup(b),
                    logsGroup(b),
                    {.name = "diagnostics", .alias = "diag", .usage = "Get platform diagnostics"},
                    {.name = "capability", .alias = "cap", .usage = "Get platform capability info"},
                    {.name = "velkmetrics",
                     .alias = "velkmet",
                     .usage = "Get Velk metrics",
                     .description = "Get Velk Metrics",
                     .argsUsage = "[metrics_type]. If not specified, returns all the available metrics types "},
                    {.name = "reset",
                     .alias = "rset",
                     .usage = "ZARN reset. Reset ZARN to factory defaults",
                     .description = "ZARN reset. Reset ZARN to factory defaults"},
                    {.name = "events",
                     .alias = "ev",
                     .usage = "Get platform events",
                     .argsUsage = "[fromseq] [toseq]. If not specified, default value is -1"},
                    errorsGroup(b),
                    {.name = "health", .alias = "hlt", .usage = "Get platform health info"},
                    {.name = "info", .alias = "inf", .usage = "Get platform info"},
                    {.name = "scp",
                     .alias = "scp",
                     .usage = "SCP a file to Zarn device",
                     .argsUsage = "<path_to_file>"},
                });
          },
  };
}

}  // namespace zarn::cli::tree

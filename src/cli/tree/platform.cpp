/*
 * Builds the command tree for managing the platform itself, up to four names deep. PlatformGroup
 * returns its own text and a closure; calling the closure runs the group builders in the unnamed
 * namespace and mixes their results with rows that sit directly under platform. Leaves pass the
 * bindings and a PLT key to Dispatches, while groups, including those nested inside another group,
 * are plain Command literals with child rows and no key. Values such as defaults and allowed
 * levels occur here as help text and are not enforced by this table.
 */
#include "cli/help_texts.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

namespace {

// Both rows are views and take no arguments. The alias of profiles is rp, which does not follow
// from its name, so look it up here and do not derive it.
Command resourceManagerGroup(const Bindings& b) {
  return Command{
      .name = "resourcemanager",
      .alias = "rsmgr",
      .usage = "View resource manager information",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_RSMGR_PROFILES,
                         {.name = "profiles",
                          .alias = "rp",
                          .usage = "List resource profile definitions supported on this device"}),
              Dispatches(
                  b, keys::PLT_RSMGR_ALLOCATIONS,
                  {.name = "allocations", .alias = "alc", .usage = "View resource manager allocation information"}),
          },
  };
}

// Mixes a nested group with keyed rows. The db entry is a plain literal because it exists only to
// hold getdb, giving the path platform autoconfigcli db getdb; getconfig and setconfig sit one
// level higher and pass their keys directly.
Command autoconfigcliGroup(const Bindings& b) {
  // Setconfig takes all its input as flags and has no positional arguments. Enable and disable are
  // two separate switches, and the row itself records no relation between them. The port is
  // declared with IntFlag, while the host, password and interface settings are text. The accepted
  // interface types intf, vlan and tag are listed in the help string alone, so a new type must be
  // added to that string as well.
  return Command{
      .name = "autoconfigcli",
      .alias = "ac",
      .usage = "Auto configure Tovix CLI support",
      .subcommands =
          std::vector<Command>{
              {.name = "db",
               .alias = "db",
               .usage = "Auto configure Tovix CLI db info",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::PLT_AC_DB_GETDB,
                                  {.name = "getdb", .alias = "gdb", .usage = "Get DB records"}),
                   }},
              Dispatches(b, keys::PLT_AC_GETCONFIG,
                         {.name = "getconfig", .alias = "gc", .usage = "Get configuration settings"}),
              Dispatches(
                  b, keys::PLT_AC_SETCONFIG,
                  {.name = "setconfig",
                   .alias = "sc",
                   .usage = "Set Autoconfigcli Configuration.",
                   .flags =
                       {
                           BoolFlag("enable", "Enable autoconfig"),
                           BoolFlag("disable", "Disable autoconfig"),
                           TextFlag(
                               "tovix-host",
                               "Provide the ip address of the host. If no value is provided, the default gateway will "
                               "be used."),
                           IntFlag("tovix-port", "Telnet Port to use to communicate with tovix."),
                           TextFlag("tovix-exec-password", "Exec password to log into tovix"),
                           TextFlag("external-interface", "External interface to use when configuring NAT rules."),
                           TextFlag("external-interface-type",
                                    "Type for option \"external-interface\". Valid values are {intf|vlan|tag}."),
                       }}),
          },
  };
}

// The short form of download is dnld, as in coreGroup, while logsGroup below uses dwnld. Existing
// command lines may depend on either spelling, so they are not interchangeable.
Command techSupportGroup(const Bindings& b) {
  return Command{
      .name = "tech-support",
      .alias = "ts",
      .usage = "Manage techsupport snapshots",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_TS_LIST,
                         {.name = "list", .alias = "li", .usage = "List all existing techsupport files"}),
              Dispatches(b, keys::PLT_TS_CREATE,
                         {.name = "create", .alias = "c", .usage = "Create a new techsupport snapshot file"}),
              Dispatches(b, keys::PLT_TS_DELETE,
                         {.name = "delete", .alias = "d", .usage = "Delete a techsupport snapshot file"}),
              Dispatches(b, keys::PLT_TS_DOWNLOAD,
                         {.name = "download", .alias = "dnld", .usage = "Download a techsupport snapshot file"}),
          },
  };
}

// The one group in this tree that sets hideHelp. That designator has to stand between usage and
// subcommands to match the member order of Command. For get the file argument is optional; for set
// the certificate is required and the key is optional; delete takes nothing, as it concerns the
// certificate in use.
Command certificateGroup(const Bindings& b) {
  return Command{
      .name = "certificate",
      .alias = "cert",
      .usage = "Manage CA-signed certificate on the platform",
      .hideHelp = true,
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_CERT_GET,
                         {.name = "get",
                          .alias = "g",
                          .usage = "Get the SSL/TLS certificate used by the platform",
                          .description = std::string(CertificateGetHelp),
                          .argsUsage = "[certificate_file]"}),
              Dispatches(b, keys::PLT_CERT_SET,
                         {.name = "set",
                          .alias = "s",
                          .usage = "Import SSL/TLS certificate on the platform",
                          .description = std::string(CertificateSetHelp),
                          .argsUsage = "<certificate> [key]"}),
              Dispatches(b, keys::PLT_CERT_DELETE,
                         {.name = "delete",
                          .alias = "d",
                          .usage = "Delete the SSL/TLS certificate being used by the platform"}),
          },
  };
}

// Holds two related settings. Enable, disable and the outer get deal with whether package
// signatures are validated; the nested trustanchor group deals with the certificates behind that
// validation. Both levels have a get with alias g, told apart by their position and key:
// PLT_SIGN_PKG_GET for the setting, PLT_SIGN_PKG_TA_GET for the anchor.
Command signedPackagesGroup(const Bindings& b) {
  // The usage text of trustanchor set is one string made of adjacent literals that the compiler
  // joins, so the space at the end of each piece is what separates the words. The embedded
  // newlines and tabs lay out the two files the archive must contain, info.txt and
  // ca-chain.cert.pem.
  return Command{
      .name = "signedpackages",
      .alias = "signpkg",
      .usage = "Enable/Disable package signature validation on the platform",
      .subcommands =
          std::vector<Command>{
              Dispatches(
                  b, keys::PLT_SIGN_PKG_ENABLE,
                  {.name = "enable", .alias = "e", .usage = "Enable package signature validation on the platform"}),
              Dispatches(
                  b, keys::PLT_SIGN_PKG_DISABLE,
                  {.name = "disable", .alias = "d", .usage = "Disable package signature validation on the platform"}),
              Dispatches(b, keys::PLT_SIGN_PKG_GET,
                         {.name = "get",
                          .alias = "g",
                          .usage = "Get package signature validation configuration of the platform"}),
              {.name = "trustanchor",
               .alias = "ta",
               .usage = "Manage trust anchor on the platform",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::PLT_SIGN_PKG_TA_GET,
                                  {.name = "get",
                                   .alias = "g",
                                   .usage = "Get info of the trust anchor in use on the platform"}),
                       Dispatches(
                           b, keys::PLT_SIGN_PKG_TA_SET,
                           {.name = "set",
                            .alias = "s",
                            .usage =
                                "Add/Replace trust anchor on the platform.\n\tThe file to be uploaded has to be a "
                                "tar.gz "
                                "file with following files:\n\t -info.txt #contains plain-text. \n\t "
                                "-ca-chain.cert.pem #file containing concatenated certificates and CRL in PEM format.",
                            .argsUsage = "<trust-anchor>"}),
                       Dispatches(b, keys::PLT_SIGN_PKG_TA_DELETE,
                                  {.name = "delete",
                                   .alias = "d",
                                   .usage = "Delete the trust anchor being used by the platform"}),
                   }},
          },
  };
}

// The device type after list is optional. The configuration row is spelled get_config with alias
// getcfg, unlike getconfig under network and autoconfigcli, so the names cannot be copied between
// these groups.
Command deviceGroup(const Bindings& b) {
  return Command{
      .name = "device",
      .alias = "dvc",
      .usage = "Manage serial/usb devices on this platform",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_DEVICE_LIST,
                         {.name = "list",
                          .alias = "li",
                          .usage = "List all available devices on the platform",
                          .argsUsage = "[device_type]"}),
              Dispatches(b, keys::PLT_DEVICE_GET_CONFIG,
                         {.name = "get_config", .alias = "getcfg", .usage = "Get device config contents"}),
          },
  };
}

// Eight keyed rows followed by the nested bridge group with five more. List and info occur at both
// levels with the same aliases but separate keys: platform network list uses PLT_NETWORK_LIST,
// while platform network bridge list uses PLT_NETWORK_BRIDGE_LIST. Creating, editing and deleting
// logical networks is possible under bridge only; the outer level reads information and sets the
// overall configuration or the default network.
Command networkGroup(const Bindings& b) {
  // Rows that change configuration take a JSON file and not flags. Bridge edit needs the bridge id
  // first and the file second, whereas bridge create takes the file alone. Create and edit carry
  // long descriptions, which come from the shared help constants.
  return Command{
      .name = "network",
      .alias = "nw",
      .usage = "Manage logical networks on the platform",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_NETWORK_LIST,
                         {.name = "list", .alias = "li", .usage = "List all available networks"}),
              Dispatches(b, keys::PLT_NETWORK_INFO,
                         {.name = "info",
                          .alias = "inf",
                          .usage = "View information pertaining a network",
                          .argsUsage = "<network_id>"}),
              Dispatches(b, keys::PLT_NETWORK_GETCONFIG,
                         {.name = "getconfig", .alias = "gconf", .usage = "Get Network Configuration"}),
              Dispatches(b, keys::PLT_NETWORK_SETCONFIG,
                         {.name = "setconfig",
                          .alias = "sconf",
                          .usage = "Set Network Configuration. Pass a json file containing new config",
                          .argsUsage = "<config_file>"}),
              Dispatches(b, keys::PLT_NETWORK_GETMACREGISTRY,
                         {.name = "getmacregistry",
                          .alias = "macreg",
                          .usage = "View Current MAC/Hardware address allocation information"}),
              Dispatches(
                  b, keys::PLT_NETWORK_GETPORTREGISTRY,
                  {.name = "getportregistry", .alias = "portreg", .usage = "View Current Port allocation information"}),
              Dispatches(b, keys::PLT_NETWORK_GETDEFAULTNETWORK,
                         {.name = "getdefaultnetwork",
                          .alias = "gdn",
                          .usage = "View the current default network in the system"}),
              Dispatches(b, keys::PLT_NETWORK_SETDEFAULTNETWORK,
                         {.name = "setdefaultnetwork",
                          .alias = "sdn",
                          .usage = "Set default network in the system. Pass a file with appropriate JSON payload",
                          .argsUsage = "<path_to_payload_file>"}),
              {.name = "bridge",
               .alias = "br",
               .usage = "Manage network bridges on the platform",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::PLT_NETWORK_BRIDGE_LIST,
                                  {.name = "list", .alias = "li", .usage = "List all available network bridges"}),
                       Dispatches(b, keys::PLT_NETWORK_BRIDGE_INFO,
                                  {.name = "info",
                                   .alias = "inf",
                                   .usage = "View information pertaining a bridge",
                                   .argsUsage = "<bridge_id>"}),
                       Dispatches(b, keys::PLT_NETWORK_BRIDGE_CREATE,
                                  {.name = "create",
                                   .alias = "c",
                                   .usage = "Create logical networks",
                                   .description = std::string(NetworkCreationHelp),
                                   .argsUsage = "<json_file_with_input>"}),
                       Dispatches(b, keys::PLT_NETWORK_BRIDGE_EDIT,
                                  {.name = "edit",
                                   .alias = "ed",
                                   .usage = "Edit information pertaining a bridge",
                                   .description = std::string(EditNetworkHelp),
                                   .argsUsage = "<bridge_id> <json_file_with_input>"}),
                       Dispatches(b, keys::PLT_NETWORK_BRIDGE_DELETE,
                                  {.name = "delete",
                                   .alias = "d",
                                   .usage = "Delete logical networks",
                                   .argsUsage = "<bridge_id>"}),
                   }},
          },
  };
}

// Core files of the platform, as opposed to coresGroup in the application tree, which works per
// application id. The singular name core doubles as its own alias, so the group has no shorter
// form.
Command coreGroup(const Bindings& b) {
  return Command{
      .name = "core",
      .alias = "core",
      .usage = "Manage core files on the platform",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_CORE_LIST,
                         {.name = "list", .alias = "li", .usage = "List all existing core files"}),
              Dispatches(b, keys::PLT_CORE_DELETE,
                         {.name = "delete", .alias = "d", .usage = "Delete a corefile snapshot file"}),
              Dispatches(b, keys::PLT_CORE_DOWNLOAD,
                         {.name = "download", .alias = "dnld", .usage = "Download a corefile snapshot file"}),
          },
  };
}

// Shares its name and signature with the application tree's logsGroup, which is why it must stay
// in the unnamed namespace. The five levels that setlevel accepts are written into its
// description, so that sentence has to change along with the set of levels. Unlike most groups
// with a long text, the descriptions here are literals and not shared help constants.
Command logsGroup(const Bindings& b) {
  return Command{
      .name = "logs",
      .alias = "logs",
      .usage = "Manage platform log files",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_LOGS_DOWNLOAD,
                         {.name = "download", .alias = "dwnld", .usage = "Download platform log files"}),
              Dispatches(b, keys::PLT_LOGS_GETLEVEL,
                         {.name = "getlevel",
                          .alias = "gl",
                          .usage = "Get Velk log levels",
                          .description = "Get Velk log levels"}),
              Dispatches(b, keys::PLT_LOGS_SETLEVEL,
                         {.name = "setlevel",
                          .alias = "sl",
                          .usage = "Set Velk loglevel",
                          .description = "Set log level. Allowed loglevels [critical, error, warning, info, debug]",
                          .argsUsage = "<level>"}),
          },
  };
}

// Offers the same records in several ways: list shows the most recent ones, forward starts from
// the beginning, detail takes one error id, and the nested filter group narrows by severity or
// keyword. Filter has no key of its own, since each of its four children has one.
Command errorsGroup(const Bindings& b) {
  // Shared by forward and the critical, error and warning filters. List and keyword spell out
  // their own wording, so the default of 10 appears in three strings that must be changed
  // together. Editing them alters the help only, because no count is read or defaulted here.
  const std::string records = "[number_of_records]. If not specified, default value is 10";
  return Command{
      .name = "errors",
      .alias = "err",
      .usage = "Get platform errors",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::PLT_ERRORS_LIST,
                         {.name = "list",
                          .alias = "li",
                          .usage = "Get most recent Velk errors.",
                          .argsUsage = "[number_of_records]. If not specified, default is 10"}),
              Dispatches(
                  b, keys::PLT_ERRORS_FORWARD,
                  {.name = "forward", .alias = "fwd", .usage = "List errors from the beginning", .argsUsage = records}),
              Dispatches(
                  b, keys::PLT_ERRORS_DETAIL,
                  {.name = "detail", .alias = "d", .usage = "Get details about a record", .argsUsage = "<error_id>"}),
              {.name = "filter",
               .alias = "flt",
               .usage = "Display records based on a filter phrase",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::PLT_ERRORS_FILTER_CRITICAL,
                                  {.name = "critical",
                                   .alias = "cr",
                                   .usage = "Filter critical records",
                                   .argsUsage = records}),
                       Dispatches(
                           b, keys::PLT_ERRORS_FILTER_ERROR,
                           {.name = "error", .alias = "err", .usage = "Filter error records", .argsUsage = records}),
                       Dispatches(b, keys::PLT_ERRORS_FILTER_WARNING,
                                  {.name = "warning",
                                   .alias = "warn",
                                   .usage = "Filter warning records",
                                   .argsUsage = records}),
                       Dispatches(
                           b, keys::PLT_ERRORS_FILTER_KEYWORD,
                           {.name = "keyword",
                            .alias = "key",
                            .usage = "Filter based on the user-input keyword provided. Accepts regular expressions",
                            .argsUsage = "<keyword> [number_of_records] If not specified, default value is 10"}),
                   }},
              Dispatches(b, keys::PLT_ERRORS_STATISTICS,
                         {.name = "statistics", .alias = "stat", .usage = "Get statistics"}),
          },
  };
}

}  // namespace

// Only this outer level is lazy. Creating the group builds no child rows, but once the closure is
// called the whole tree below it is built in one go, as the inner groups fill subcommands
// directly. The copied bindings keep the closure independent of the caller's argument.
Command PlatformGroup(const Bindings& b) {
  return Command{
      .name = "platform",
      .alias = "plt",
      .usage = "Manage Zarn platform",
      .lazySubcommands =
          [=] {
            // Braced lists evaluate left to right, so the vector holds these 19 entries in the
            // order written: ten groups from the builders above and nine keyed rows placed
            // directly. Docker-opts is the one direct row with a flag, and its alias d is taken at
            // this level, which is why device uses dvc and diagnostics uses diag. The fallback of
            // -1 for events and the all-types result for velkmetrics are described in argsUsage,
            // not applied here.
            return std::vector<Command>{
                resourceManagerGroup(b),
                Dispatches(b, keys::PLT_DOCKER_OPTS,
                           {.name = "docker-opts",
                            .alias = "d",
                            .usage = "Query the platform for supported docker runtime options",
                            .description = std::string(DockerRumtimeOptionsHelp),
                            .flags = {TextFlag("options, o", "Pass docker run options as a quoted string")}}),
                autoconfigcliGroup(b),
                techSupportGroup(b),
                certificateGroup(b),
                signedPackagesGroup(b),
                deviceGroup(b),
                networkGroup(b),
                coreGroup(b),
                logsGroup(b),
                Dispatches(b, keys::PLT_DIAGNOSTICS,
                           {.name = "diagnostics", .alias = "diag", .usage = "Get platform diagnostics"}),
                Dispatches(b, keys::PLT_CAPABILITY,
                           {.name = "capability", .alias = "cap", .usage = "Get platform capability info"}),
                Dispatches(b, keys::PLT_VELKMETRICS,
                           {.name = "velkmetrics",
                            .alias = "velkmet",
                            .usage = "Get Velk metrics",
                            .description = "Get Velk Metrics",
                            .argsUsage = "[metrics_type]. If not specified, returns all the available metrics types "}),
                Dispatches(b, keys::PLT_RESET,
                           {.name = "reset",
                            .alias = "rset",
                            .usage = "ZARN reset. Reset ZARN to factory defaults",
                            .description = "ZARN reset. Reset ZARN to factory defaults"}),
                Dispatches(b, keys::PLT_EVENTS,
                           {.name = "events",
                            .alias = "ev",
                            .usage = "Get platform events",
                            .argsUsage = "[fromseq] [toseq]. If not specified, default value is -1"}),
                errorsGroup(b),
                Dispatches(b, keys::PLT_HEALTH,
                           {.name = "health", .alias = "hlt", .usage = "Get platform health info"}),
                Dispatches(b, keys::PLT_INFO, {.name = "info", .alias = "inf", .usage = "Get platform info"}),
                Dispatches(b, keys::PLT_SCP,
                           {.name = "scp",
                            .alias = "scp",
                            .usage = "SCP a file to Zarn device",
                            .argsUsage = "<path_to_file>"}),
            };
          },
  };
}

}  // namespace zarn::cli::tree

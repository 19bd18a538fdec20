/*
 * Builds the service command group as nested tables of rows, which pair help text with the action
 * to run. Nearly all rows are bound to a key constant through Dispatches or DispatchAs, so the
 * work itself is left to the dispatcher; nbi init is the exception and calls its function
 * directly. ServiceGroup holds the work back in a lambda, which calls the five row builders and
 * joins their vectors into one flat list. The builders share no state, but the order of rows and
 * families matters, as help and completion follow it.
 */
#include "cli/help_texts.hpp"
#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

namespace {

// One definition keeps the file flag the same in the provisioning create and update rows and in
// the topic publish row.
Flag fileFlag() { return TextFlag("file, f", "filename of input data"); }

// Two levels lie below this group: the kind of object, then the operation on it. The keys follow
// the same path, so service provisioning of devices with info is bound to
// SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_INFO. Only the innermost rows have an action.
Command provisioningGroup(const Bindings& b) {
  // C++ requires designated initialisers to follow the order in which Command declares its fields,
  // so a field added to a row must go in its declared place, for example argsUsage before flags
  // and flags before action.
  return Command{
      .name = "provisioning",
      .alias = "prov",
      .usage = "Provisions the specified function",
      .subcommands =
          {
              {.name = "dataschemas",
               .alias = "ds",
               .usage = "Provision dataschemas",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_CREATE,
                                  {.name = "create",
                                   .alias = "cr",
                                   .usage = "Add a dataschema",
                                   .argsUsage = "[ip1]",
                                   .flags = {fileFlag()}}),
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_INFO,
                                  {.name = "info",
                                   .alias = "inf",
                                   .usage = "List all/specified dataschemas",
                                   .argsUsage = "[schema]"}),
                       Dispatches(
                           b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_DELETE,
                           {.name = "delete", .alias = "del", .usage = "Delete a dataschema", .argsUsage = "<schema>"}),
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_UPDATE,
                                  {.name = "update",
                                   .alias = "up",
                                   .usage = "Update a given schema",
                                   .argsUsage = "<schemaID> [jsonData]",
                                   .flags = {fileFlag()}}),
                   }},
              {.name = "devicetypes",
               .alias = "dt",
               .usage = "Display the details of the device",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_CREATE,
                                  {.name = "create",
                                   .alias = "cr",
                                   .usage = "Create a device type",
                                   .argsUsage = "[arg1]",
                                   .flags = {fileFlag()}}),
                       Dispatches(
                           b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_INFO,
                           {.name = "info", .alias = "inf", .usage = "Read device types", .argsUsage = "[deviceId]"}),
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_UPDATE,
                                  {.name = "update",
                                   .alias = "up",
                                   .usage = "Update a Devicetype data",
                                   .argsUsage = "<deviceTypeId> [updateFile]",
                                   .flags = {fileFlag()}}),
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_DELETE,
                                  {.name = "delete",
                                   .alias = "del",
                                   .usage = "delete a devicetype",
                                   .argsUsage = "<deviceTypeId>"}),
                   }},
              {.name = "devices",
               .alias = "dev",
               .usage = "Display the details of the device",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_CREATE,
                                  {.name = "create",
                                   .alias = "cr",
                                   .usage = "Create a device ",
                                   .argsUsage = "[arg1]",
                                   .flags = {fileFlag()}}),
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_INFO,
                                  {.name = "info", .alias = "inf", .usage = "Read device ", .argsUsage = "[deviceId]"}),
                       Dispatches(
                           b, keys::SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_DELETE,
                           {.name = "delete", .alias = "del", .usage = "delete a device", .argsUsage = "<deviceId>"}),
                   }},
          },
  };
}

// Topics and websocket both have a publish row with the alias pub, but in separate subcommand
// lists and with different keys. The topic row shows JSON data or the file flag as its input, the
// websocket row a file argument.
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
               .subcommands =
                   std::vector<Command>{
                       Dispatches(
                           b, keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE,
                           {.name = "create", .alias = "cr", .usage = "Create a topic", .argsUsage = "<topic_name>"}),
                       Dispatches(
                           b, keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_DELETE,
                           {.name = "delete", .alias = "del", .usage = "Delete a topic", .argsUsage = "<topic_name>"}),
                       // Publishing is a create on the topic's message resource.
                       {.name = "publish",
                        .alias = "pub",
                        .usage = "Publish into a topic",
                        .argsUsage = "[jsonData]",
                        .flags = {fileFlag()},
                        .action = DispatchAs(b, keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_PUBLISH_CREATE)},
                   }},
              {.name = "websocket",
               .alias = "ws",
               .usage = "To stream data from the socket",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_SUBSCRIBE,
                                  {.name = "subscribe",
                                   .alias = "sub",
                                   .usage = "Stream data from a websocket",
                                   .argsUsage = "<topic>"}),
                       Dispatches(b, keys::SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_PUBLISH,
                                  {.name = "publish",
                                   .alias = "pub",
                                   .usage = "Publish data through a websocket",
                                   .argsUsage = "<pubFile>"}),
                   }},
          },
  };
}

// Mixes two kinds of row: nbi init runs InitNorthBoundGateway in place and turns its error into
// the exit status with DirectStatus, while metrics, logservice and the rows of the two nested
// groups go through the dispatcher.
Command infrastructureGroup(const Bindings& b) {
  // Copied out of b because the init closure runs after this function has returned, when the
  // reference may no longer be valid. The ConfigManager has to outlive the command tree, and the
  // pointer must not be null when init dereferences it.
  config::ConfigManager* cfg = b.cfg;
  // Metrics here is bound to SERVICE_INFRASTRUCTURE_METRICS, while the row of the same name at
  // service level has SERVICE_METRICS, so the two are separate commands. Logservice takes its
  // input through three text flags and shows no positional arguments.
  return Command{
      .name = "infrastructure",
      .alias = "infra",
      .usage = "Used for device provisioning, messaging,",
      .subcommands =
          std::vector<Command>{
              {.name = "nbi",
               .usage = "Supports RESTful / Websocket interface for configuring the services",
               .subcommands =
                   {
                       // A direct action: the gateway set-up that the dispatcher runs never
                       // comes before it, so it is the way out when that set-up fails.
                       {.name = "init",
                        .alias = "in",
                        .usage = "Initialise North bound gateway details manually",
                        .action = [cfg](Context&) { return DirectStatus(InitNorthBoundGateway(*cfg)); }},
                   }},
              Dispatches(b, keys::SERVICE_INFRASTRUCTURE_METRICS,
                         {.name = "metrics",
                          .alias = "met",
                          .usage = "Get middleware metrics",
                          .argsUsage = "[metrics-name]"}),
              provisioningGroup(b),
              messagingGroup(b),
              Dispatches(b, keys::SERVICE_INFRASTRUCTURE_LOGSERVICE,
                         {.name = "logservice",
                          .usage = "Use log services to view the available modules and set their log levels",
                          .description =
                              "To list the modules of a service - \nzarnctl service infra --service service_name\n\nIn "
                              "order to set the log level of a module in a given service,\nzarnctl service infra "
                              "--service svc_name --module mod_name -- level log_level",
                          .flags =
                              {
                                  TextFlag("service,svc", "Specify the service of the module"),
                                  TextFlag("module, mod", "Specify the module who's log level has to be set"),
                                  TextFlag("level,lvl", "Specify the log level that is to be set "),
                              }}),
          },
  };
}

// Log files are addressed by service id first, then by path. Delete shows an optional path, while
// purge shows the id alone because it covers all log files of the service.
Command logsGroup(const Bindings& b) {
  // The argsUsage strings are only text: nothing in these tables counts or parses arguments. When
  // a handler's arguments change, the string has to be changed by hand as well.
  return Command{
      .name = "logs",
      .alias = "lgs",
      .usage = "Manage log files",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::SERVICE_LOGS_INFO,
                         {.name = "info",
                          .alias = "inf",
                          .usage = "Get information of log files for an installed application",
                          .argsUsage = "<service_id>"}),
              Dispatches(b, keys::SERVICE_LOGS_TAIL,
                         {.name = "tail",
                          .alias = "tllg",
                          .usage = "Get last n lines from a specific log file",
                          .argsUsage = "<service_id>[file_path][n_lines]"}),
              Dispatches(b, keys::SERVICE_LOGS_DOWNLOAD,
                         {.name = "download",
                          .alias = "dwnld",
                          .usage = "Download a log file",
                          .argsUsage = "<service_id>[file_path]"}),
              Dispatches(b, keys::SERVICE_LOGS_DELETE,
                         {.name = "delete",
                          .alias = "del",
                          .usage = "Delete a log file",
                          .argsUsage = "<service_id>[file_path]"}),
              Dispatches(b, keys::SERVICE_LOGS_PURGE,
                         {.name = "purge",
                          .alias = "prg",
                          .usage = "Purge all log files for this service",
                          .argsUsage = "<service_id>"}),
          },
  };
}

Command coresGroup(const Bindings& b) {
  // List appears here as SERVICE_CORES_LIST and at service level as SERVICE_LIST, both with the
  // alias li. They do not clash because they are never siblings in one list.
  return Command{
      .name = "cores",
      .alias = "cores",
      .usage = "Manage core files",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::SERVICE_CORES_DOWNLOAD,
                         {.name = "download",
                          .alias = "dwnld",
                          .usage = "Download a core file",
                          .argsUsage = "<service_id>[file_path]"}),
              Dispatches(b, keys::SERVICE_CORES_LIST,
                         {.name = "list", .alias = "li", .usage = "List core files", .argsUsage = "<service_id>"}),
          },
  };
}

// The keys do not follow the command path here: service objectstore policy create is bound to
// SERVICE_OSPOLICY_CREATE. Search for OSPOLICY when tracing one of these rows to its handler.
Command objectstoreGroup(const Bindings& b) {
  // Create takes its policy from the payload flag, delete from a name argument, and list needs
  // neither. The alias of create is c, not the cr of the infrastructure rows, so aliases do not
  // carry over between groups.
  return Command{
      .name = "objectstore",
      .alias = "obj",
      .usage = "Manage objectstore policies",
      .subcommands =
          {
              {.name = "policy",
               .alias = "p",
               .usage = "Create objectstore policy",
               .subcommands =
                   std::vector<Command>{
                       Dispatches(
                           b, keys::SERVICE_OSPOLICY_CREATE,
                           {.name = "create",
                            .alias = "c",
                            .usage = "",
                            .flags = {TextFlag("payload", "Pass the path to a JSON file containing your payload")}}),
                       Dispatches(b, keys::SERVICE_OSPOLICY_DELETE,
                                  {.name = "delete",
                                   .alias = "del",
                                   .usage = "Delete objectstore policy",
                                   .argsUsage = "<policy_name>"}),
                       Dispatches(b, keys::SERVICE_OSPOLICY_LIST,
                                  {.name = "list", .alias = "li", .usage = "list all objectstore policies"}),
                   }},
          },
  };
}

// A group with a single row; a further datamount operation would go in as its sibling with a key
// of its own.
Command datamountGroup(const Bindings& b) {
  return Command{
      .name = "datamount",
      .alias = "dm",
      .usage = "Manage contents of service's data mount directory",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::SERVICE_DATAMOUNT_DOWNLOAD,
                         {.name = "download",
                          .alias = "dnld",
                          .usage = "Download contents of service's datamount directory",
                          .argsUsage = "<service_id>"}),
          },
  };
}

// Does under one key what install, activate and start do as separate commands, and so offers the
// three flags of installRow and the payload and debug flags of the activate row, plus console. A
// flag changed in one of those rows usually needs the same change here.
Command runRow(const Bindings& b) {
  // Two flags carry a payload, service-activation-payload and payload, so their names must stay
  // distinct. RunHelp is copied into a std::string, so the row owns its text.
  return Dispatches(
      b, keys::SERVICE_RUN,
      {.name = "run",
       .alias = "r",
       .usage = "Install, activate and start the service",
       .description = std::string(RunHelp),
       .argsUsage = "<application_id> <archive> ",
       .flags = {
           BoolFlag("resolve-dependencies, rd", "Use this flag to activate automatic resolution of dependencies"),
           TextFlag("service-source, src",
                    "Use this flag to specify the source from which the dependent services will "
                    "looked for"),
           TextFlag("service-activation-payload, p",
                    "Use this flag to pass activation payload for activating services"),
           TextFlag("payload", "Pass the path to a JSON file containing your activation payload"),
           // A text flag so that its "on" and "off" reach the handler.
           TextFlag("debug", "Set to on/off."),
           BoolFlag("console, c", "Provide a console connectivity if application is started"),
       }});
}

// Repeats the first three flags of runRow with the same usage texts. They are written out in both
// places, so an edit to one does not reach the other.
Command installRow(const Bindings& b) {
  return Dispatches(
      b, keys::SERVICE_INSTALL,
      {.name = "install",
       .alias = "in",
       .usage = "Install a service",
       .description = std::string(InstallHelp),
       .argsUsage = "<service_id> <archive>",
       .flags = {
           BoolFlag("resolve-dependencies,rd", "Use this flag to activate automatic resolution of dependencies"),
           TextFlag("service-source,src",
                    "Use this flag to specify the source from which the dependent services will "
                    "looked for"),
           TextFlag("service-activation-payload,p", "Use this flag to pass activation payload for activating services"),
       }});
}

std::vector<Command> installRows(const Bindings& b) {
  // The elements of an initializer list are const, so the rows are copied into the vector and not
  // moved; Command and the actions it holds must stay copyable.
  return std::vector<Command>{
      Dispatches(b, keys::SERVICE_LIST,
                 {.name = "list", .alias = "li", .usage = "List installed services on the system"}),
      runRow(b),
      installRow(b),
  };
}

// These rows expect a service that is already installed and take its id as their one positional
// argument. Each has its own key, and the table neither checks the service's state nor runs one
// step before another; that is left to the user and the handlers.
std::vector<Command> stateRows(const Bindings& b) {
  // Start, stop and status begin with the same two letters, and their aliases sta, stp and sts
  // keep them apart. Debug is a text flag in activate for the same reason as in run.
  return std::vector<Command>{
      Dispatches(b, keys::SERVICE_START,
                 {.name = "start",
                  .alias = "sta",
                  .usage = "Start an installed service",
                  .description = std::string(StartHelp),
                  .argsUsage = "<service_id>"}),
      Dispatches(b, keys::SERVICE_STOP,
                 {.name = "stop", .alias = "stp", .usage = "Stop an installed service", .argsUsage = "<service_id>"}),
      Dispatches(
          b, keys::SERVICE_RESTART,
          {.name = "restart", .alias = "rs", .usage = "Restart an installed service", .argsUsage = "<service_id>"}),
      Dispatches(b, keys::SERVICE_STATUS,
                 {.name = "status",
                  .alias = "sts",
                  .usage = "Get current status of an installed service",
                  .argsUsage = "<service_id>"}),
      Dispatches(b, keys::SERVICE_INFO,
                 {.name = "info",
                  .alias = "inf",
                  .usage = "Get info pertaining to an installed service",
                  .argsUsage = "<service_id>"}),
      Dispatches(b, keys::SERVICE_ACTIVATE,
                 {.name = "activate",
                  .alias = "act",
                  .usage = "Activate Service",
                  .description = std::string(ActivationHelp),
                  .argsUsage = "<service_id>",
                  .flags =
                      {
                          TextFlag("payload", "Pass the path to a JSON file containing your activation payload"),
                          TextFlag("debug", "Set to on/off."),
                      }}),
      Dispatches(b, keys::SERVICE_DEACTIVATE,
                 {.name = "deactivate", .alias = "deact", .usage = "Deactivate Service", .argsUsage = "<service_id>"}),
  };
}

// Upgrade and setconfig need a second argument, the archive or the config file, while uninstall
// and getconfig need the service id alone.
std::vector<Command> packageRows(const Bindings& b) {
  // Dispatches takes the key as a plain C string, so a row paired with the wrong constant, say
  // GETCONFIG under setconfig, still compiles and runs the other command. Check name and key
  // together when copying a row.
  return std::vector<Command>{
      Dispatches(b, keys::SERVICE_UNINSTALL,
                 {.name = "uninstall",
                  .alias = "unin",
                  .usage = "Uninstall an installed service",
                  .argsUsage = "<service_id>"}),
      Dispatches(
          b, keys::SERVICE_UPGRADE,
          {.name = "upgrade", .alias = "upgr", .usage = "Upgrade a service", .argsUsage = "<service_id> <archive>"}),
      Dispatches(b, keys::SERVICE_GETCONFIG,
                 {.name = "getconfig",
                  .alias = "getconf",
                  .usage = "Get config information of an installed service",
                  .argsUsage = "<service_id>"}),
      Dispatches(b, keys::SERVICE_SETCONFIG,
                 {.name = "setconfig",
                  .alias = "setconf",
                  .usage = "Set config information for an installed service from the specified file",
                  .argsUsage = "<service_id> <config_file> [log_level]"}),
  };
}

// Puts the nested groups into the service listing as one family, between the package rows and the
// access rows. The groups written here use plain subcommands, so calling their builders makes them
// whole, down to the innermost rows.
std::vector<Command> subGroups(const Bindings& b) {
  // The application group uses AppdataGroup too, so the keys are passed in. The braces fill
  // AppdataKeys by position, as view, upload and remove, and the three fields share one type:
  // swapping two keys would compile and bind the view row to the upload key, for example.
  return std::vector<Command>{
      infrastructureGroup(b),
      logsGroup(b),
      coresGroup(b),
      objectstoreGroup(b),
      datamountGroup(b),
      AppdataGroup(b, {keys::SERVICE_APPDATA_VIEW, keys::SERVICE_APPDATA_UPLOAD, keys::SERVICE_APPDATA_DELETE}),
  };
}

// Last family in the listing, so a row appended here comes last in the service help. Console and
// exec name their target by argument, while metrics shows none and is described for the installed
// services as a whole.
std::vector<Command> accessRows(const Bindings& b) {
  return std::vector<Command>{
      Dispatches(b, keys::SERVICE_CONSOLE,
                 {.name = "console",
                  .alias = "con",
                  .usage = "Connect to the console of the service",
                  .argsUsage = "<service_id>"}),
      Dispatches(
          b, keys::SERVICE_EXEC,
          {.name = "exec",
           .alias = "ex",
           .usage = "Execute a specific command directly in a container-based application",
           .argsUsage = "<application_id>",
           .flags = {BoolFlag("command",
                              "Use this flag to specify the command to run inside application. Default is /bin/sh.")}}),
      Dispatches(b, keys::SERVICE_METRICS,
                 {.name = "metrics", .alias = "met", .usage = "Get resource usage metrics of installed services"}),
  };
}

}  // namespace

// Returns with only the group's name, alias and usage filled in, while the rows wait in the
// lambda. Since b is a reference, [=] copies the Bindings object it refers to, so the lambda does
// not depend on the caller's object; a capture by reference would. Pointers inside the copy, cfg
// among them, must still stay valid for as long as the lambda or its rows can run.
Command ServiceGroup(const Bindings& b) {
  // RowsOf appends from left to right, giving 3 + 7 + 4 + 6 + 3 = 23 rows: list is first, start
  // fourth, uninstall eleventh, infrastructure fifteenth and console twenty-first. C++ does not
  // fix the order in which the five arguments are evaluated, so no builder may depend on another
  // having run. Each call of the lambda builds a new vector.
  return Command{
      .name = "service",
      .alias = "svc",
      .usage = "Manage lifecycle of services",
      .lazySubcommands =
          [=] { return RowsOf(installRows(b), stateRows(b), packageRows(b), subGroups(b), accessRows(b)); },
  };
}

}  // namespace zarn::cli::tree

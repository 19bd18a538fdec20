/*
 * Builds the command tree for working with applications: one top-level Command whose children are
 * made on demand. ApplicationGroup returns just its name, alias, usage text and a closure; when
 * that closure is called, it runs five row builders and hands their lists to RowsOf. A leaf row
 * passes the bindings, a key and its help text to Dispatches, so the key ties a command name to
 * its behaviour and the rows hold no handler code. Groups such as logs carry child rows instead of
 * a key.
 */
#include "cli/help_texts.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

namespace {

// This group fills subcommands directly, so its five rows are built as soon as the function is
// called, which happens inside the lazy closure of ApplicationGroup. Another logsGroup with the
// same signature serves the platform tree; the unnamed namespace keeps the two from clashing at
// link time.
Command logsGroup(const Bindings& b) {
  // The argsUsage strings are help text: angle brackets mark a required argument and square
  // brackets an optional one. For tail that means an application id, then possibly a file path and
  // a line count. Nothing here parses or checks those values.
  return Command{
      .name = "logs",
      .alias = "lgs",
      .usage = "Manage log files",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::APPLICATION_LOGS_INFO,
                         {.name = "info",
                          .alias = "inf",
                          .usage = "Get information of log files for an installed application",
                          .argsUsage = "<application_id>"}),
              Dispatches(b, keys::APPLICATION_LOGS_TAIL,
                         {.name = "tail",
                          .alias = "tllg",
                          .usage = "Get last n lines from a specific log file",
                          .argsUsage = "<application_id>[file_path][n_lines]"}),
              Dispatches(b, keys::APPLICATION_LOGS_DOWNLOAD,
                         {.name = "download",
                          .alias = "dwnld",
                          .usage = "Download a log file",
                          .argsUsage = "<application_id>[file_path]"}),
              Dispatches(b, keys::APPLICATION_LOGS_DELETE,
                         {.name = "delete",
                          .alias = "del",
                          .usage = "Delete a log file",
                          .argsUsage = "<application_id>[file_path]"}),
              Dispatches(b, keys::APPLICATION_LOGS_PURGE,
                         {.name = "purge",
                          .alias = "prg",
                          .usage = "Purge all log files for this application",
                          .argsUsage = "<application_id>"}),
          },
  };
}

// The download name and its alias dwnld also appear under logs, but the keys differ:
// APPLICATION_CORES_DOWNLOAD here, APPLICATION_LOGS_DOWNLOAD there. Copying a row between groups
// means changing its key too, since a wrong one still compiles.
Command coresGroup(const Bindings& b) {
  return Command{
      .name = "cores",
      .alias = "cores",
      .usage = "Manage core files",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::APPLICATION_CORES_DOWNLOAD,
                         {.name = "download",
                          .alias = "dwnld",
                          .usage = "Download a core file",
                          .argsUsage = "<app_id>[file_path]"}),
              Dispatches(b, keys::APPLICATION_CORES_LIST,
                         {.name = "list", .alias = "li", .usage = "List core files", .argsUsage = "<app_id>"}),
          },
  };
}

// Kept as a group although it has a single child, so the command path is application datamount
// download and more actions can join as siblings without changing it. The short form of download
// is dnld here, while logs and cores use dwnld.
Command datamountGroup(const Bindings& b) {
  return Command{
      .name = "datamount",
      .alias = "dm",
      .usage = "Manage contents of application's data mount directory",
      .subcommands =
          std::vector<Command>{
              Dispatches(b, keys::APPLICATION_DATAMOUNT_DOWNLOAD,
                         {.name = "download",
                          .alias = "dnld",
                          .usage = "Download contents of application's datamount directory",
                          .argsUsage = "<application_id>"}),
          },
  };
}

// Combines what install and activate offer on their own. Its twelve flags are the seven of
// installRow, the four of the activate row in stateRows, and console. A flag changed in one of
// those places usually needs the same change here, because each row spells out its own list.
Command runRow(const Bindings& b) {
  // Designated initialisers must follow the declaration order of the members, so description has
  // to stay between usage and argsUsage, with flags after both. Members that are left out take
  // their defaults. In a flag's name string the short form follows the comma: p belongs to
  // service-activation-payload, while payload has no short form.
  return Dispatches(
      b, keys::APPLICATION_RUN,
      {.name = "run",
       .alias = "r",
       .usage = "Install, activate and start the application",
       .description = std::string(RunHelp),
       .argsUsage = "<application_id> <archive>",
       .flags = {
           BoolFlag("resolve-dependencies, rd", "Use this flag to activate automatic resolution of dependencies"),
           TextFlag("service-source, src", "Use this flag to specify the source where dependencies can be found"),
           TextFlag("service-activation-payload, p",
                    "Use this flag to pass activation payload for activating services"),
           TextFlag("payload", "Pass the path to a JSON file containing your activation payload"),
           TextFlag("docker-opts, d", "Pass docker run options as a quoted string"),
           BoolFlag("layers, l", "Use this flag to install an application using Zarn layers."),
           TextFlag("rsa-key, k", "Use this option to specify a RSA key in PEM format to sign the package"),
           TextFlag("certificate, c", "Use this option to specify a x509 Certificate in PEM format"),
           BoolFlag("skip-signing", "Use this option to skip package signing"),
           BoolFlag("debug", "Use this flag to activate debug mode"),
           BoolFlag("console, con", "Provide console connectivity if application is started"),
           BoolFlag("disable-auto-instance-delete, dis", "Use this flag to disable auto container instance delete"),
       }});
}

// Takes an archive or a docker image plus an optional project directory, whereas run names an
// archive only. The flags stop at dependency resolution, layers and signing; those that concern a
// running instance, such as debug and docker-opts, are found on run and activate.
Command installRow(const Bindings& b) {
  return Dispatches(
      b, keys::APPLICATION_INSTALL,
      {.name = "install",
       .alias = "in",
       .usage = "Install an application",
       .description = std::string(InstallHelp),
       .argsUsage = "<application_id> <Zarn package or docker image> [project dir]",
       .flags = {
           BoolFlag("layers, l", "Use this flag to install an application using Zarn layers."),
           BoolFlag("resolve-dependencies,rd", "Use this flag to activate automatic resolution of dependencies"),
           TextFlag("service-source,src",
                    "Use this flag to specify the source from which the dependent services will "
                    "looked for"),
           TextFlag("service-activation-payload, p",
                    "Use this flag to pass activation payload for activating services"),
           TextFlag("rsa-key, k", "Use this option to specify a RSA key in PEM format to sign the package"),
           TextFlag("certificate, c", "Use this option to specify a x509 Certificate in PEM format"),
           BoolFlag("skip-signing", "Use this option to skip package signing"),
       }});
}

// First of the five lists that ApplicationGroup joins. The two long rows live in their own
// functions, and the braces evaluate left to right, so the result is list, run, install,
// local_install. The last differs from install in that its path refers to a package already on the
// device.
std::vector<Command> installRows(const Bindings& b) {
  return std::vector<Command>{
      Dispatches(b, keys::APPLICATION_LIST,
                 {.name = "list", .alias = "li", .usage = "List installed applications on the system"}),
      runRow(b),
      installRow(b),
      Dispatches(b, keys::APPLICATION_LOCAL_INSTALL,
                 {.name = "local_install",
                  .alias = "lin",
                  .usage = "Install an application that is already present on the target device",
                  .argsUsage = "<application_id> <path_to_package_on_the_platform>"}),
  };
}

// Rows that move an installed application between states or report on it. Activate is the one row
// here with flags, and start and activate are the two with a long description. Those help
// constants are turned into std::string explicitly, so the row receives its own string.
std::vector<Command> stateRows(const Bindings& b) {
  return std::vector<Command>{
      Dispatches(b, keys::APPLICATION_START,
                 {.name = "start",
                  .alias = "sta",
                  .usage = "Start an installed application",
                  .description = std::string(StartHelp),
                  .argsUsage = "<application_id>"}),
      Dispatches(
          b, keys::APPLICATION_STOP,
          {.name = "stop", .alias = "stp", .usage = "Stop an installed application", .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_RESTART,
                 {.name = "restart",
                  .alias = "rs",
                  .usage = "Restart an installed application",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_STATUS,
                 {.name = "status",
                  .alias = "sts",
                  .usage = "Get current status of an installed application",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_INFO,
                 {.name = "info",
                  .alias = "inf",
                  .usage = "Get info pertaining to an installed application",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_ACTIVATE,
                 {.name = "activate",
                  .alias = "act",
                  .usage = "Activate application",
                  .description = std::string(ActivationHelp),
                  .argsUsage = "<application_id>",
                  .flags =
                      {
                          TextFlag("payload", "Pass the path to a JSON file containing your activation payload"),
                          BoolFlag("debug", "Use this flag to activate debug mode"),
                          TextFlag("docker-opts, d", "Pass docker runtime options as a quoted string"),
                          BoolFlag("disable-auto-instance-delete, dis",
                                   "Use this flag to disable auto container instance delete"),
                      }}),
      Dispatches(
          b, keys::APPLICATION_DEACTIVATE,
          {.name = "deactivate", .alias = "deact", .usage = "Deactivate Application", .argsUsage = "<application_id>"}),
  };
}

// Upgrade and setconfig take a second positional argument after the application id, an archive and
// a config file respectively, and setconfig accepts an optional log level as a third. The order in
// argsUsage is what users are told to type.
std::vector<Command> packageRows(const Bindings& b) {
  return std::vector<Command>{
      Dispatches(b, keys::APPLICATION_UNINSTALL,
                 {.name = "uninstall",
                  .alias = "unin",
                  .usage = "Uninstall an installed application",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_UPGRADE,
                 {.name = "upgrade",
                  .alias = "upgr",
                  .usage = "Upgrade an application",
                  .argsUsage = "<application_id> <archive>"}),
      Dispatches(b, keys::APPLICATION_GETCONFIG,
                 {.name = "getconfig",
                  .alias = "getconf",
                  .usage = "Get config information of an installed application",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_SETCONFIG,
                 {.name = "setconfig",
                  .alias = "setconf",
                  .usage = "Set config information for an installed application from the specified file",
                  .argsUsage = "<application_id> <config_file> [log_level]"}),
  };
}

// Gathers the groups that have children of their own. AppdataGroup gets the bindings and three
// keys by position, in the order view, upload, delete; no designators name them, so a swapped pair
// is easy to miss.
std::vector<Command> fileGroups(const Bindings& b) {
  return std::vector<Command>{
      logsGroup(b),
      coresGroup(b),
      datamountGroup(b),
      AppdataGroup(
          b, {keys::APPLICATION_APPDATA_VIEW, keys::APPLICATION_APPDATA_UPLOAD, keys::APPLICATION_APPDATA_DELETE}),
  };
}

// The metrics row has no argsUsage because it reports on installed applications in general; the
// other three name one application first, and exec also needs the command to run.
std::vector<Command> accessRows(const Bindings& b) {
  return std::vector<Command>{
      Dispatches(b, keys::APPLICATION_CONSOLE,
                 {.name = "console",
                  .alias = "con",
                  .usage = "Connect to the console of the application",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_SESSION,
                 {.name = "session",
                  .alias = "s",
                  .usage = "Create a new shell session in the container",
                  .argsUsage = "<application_id>"}),
      Dispatches(b, keys::APPLICATION_EXEC,
                 {.name = "exec",
                  .alias = "ex",
                  .usage = "Execute a specific command directly in a container-based application",
                  .argsUsage = "<application_id><command>"}),
      Dispatches(b, keys::APPLICATION_METRICS,
                 {.name = "metrics", .alias = "met", .usage = "Get resource usage metrics of installed applications"}),
  };
}

}  // namespace

Command ApplicationGroup(const Bindings& b) {
  // The copy capture stores the Bindings object itself, not the reference, so the closure may run
  // after the caller's argument is gone; whatever the copy points to must still be alive then. The
  // lists hold 4, 7, 4, 4 and 4 entries, 23 in total. C++ does not fix the order in which function
  // arguments are evaluated, so no builder may rely on another having run first.
  return Command{
      .name = "application",
      .alias = "app",
      .usage = "Manage lifecycle of applications",
      .lazySubcommands =
          [=] { return RowsOf(installRows(b), stateRows(b), packageRows(b), fileGroups(b), accessRows(b)); },
  };
}

}  // namespace zarn::cli::tree

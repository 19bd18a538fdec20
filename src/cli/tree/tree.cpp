/*
 * Assembles the zarnctl command tree and the application record around it. A command either
 * dispatches, through a DispatchingAction that stores its key in ctx.commandName and calls the
 * bound dispatcher, or runs a lambda directly and returns its status. EndingHook tells the two
 * apart by the stored type of the action, which decides when the output mode is set around a hook.
 * MakeApp sits on top: it adds the global flags, one of which EndingHook reads back by name.
 */
#include "cli/tree/tree.hpp"

#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "version.hpp"

namespace zarn::cli::tree {

// The default is given as text whatever the flag's type, hence "false" here, "0" for an integer
// and an empty string for text.
Flag BoolFlag(std::string name, std::string usage) {
  return Flag{std::move(name), FlagType::Bool, std::move(usage), "false"};
}
Flag TextFlag(std::string name, std::string usage) {
  return Flag{std::move(name), FlagType::String, std::move(usage), ""};
}
Flag IntFlag(std::string name, std::string usage) {
  return Flag{std::move(name), FlagType::Int, std::move(usage), "0"};
}

namespace {

// A named type, so that a Before hook can tell a dispatching action from a direct one.
struct DispatchingAction {
  std::function<int(Context&)> dispatch;
  std::string key;
  int operator()(Context& ctx) const {
    // The key has to be set before the call, since the dispatcher expects to find it in
    // ctx.commandName.
    ctx.commandName = key;
    return dispatch(ctx);
  }
};

// std::function::target matches the exact stored type, so a DispatchingAction wrapped in another
// lambda would count as direct, as does a null command.
bool dispatches(const Command* c) { return c != nullptr && c->action.target<DispatchingAction>() != nullptr; }

}  // namespace

Action DispatchAs(const Bindings& b, std::string key) { return DispatchingAction{b.dispatch, std::move(key)}; }

// Takes the row by value and overwrites its action, so a row passed here need not set one.
Command Dispatches(const Bindings& b, const char* key, Command row) {
  row.action = DispatchAs(b, key);
  return row;
}

int DirectStatus(const util::Error& err) { return logging::ReportEnd(err); }

// Turns a hook that reports by Error into one that returns a status: 0 when the hook gave no
// error, otherwise what DirectStatus returns.
BeforeHook EndingHook(std::function<util::Error(Context&)> hook) {
  return [hook = std::move(hook)](Context& ctx) {
    // Ahead of a dispatched command the hook's log lines are the command's: in non-interactive
    // mode they go into its report with the others, not before it.
    if (dispatches(ctx.PendingAction())) logging::SetNonInteractiveMode(ctx.GlobalBool("non-interactive-mode"));
    util::Error err = hook(ctx);
    if (!err) return 0;
    // The hook spoke before the dispatcher chose the output mode; its end is told in the mode the
    // command asked for, so that a script reading the report learns why it stopped.
    logging::SetNonInteractiveMode(ctx.GlobalBool("non-interactive-mode"));
    return DirectStatus(err);
  };
}

Command PackageCommand(const Bindings& b) {
  return Command{
      .name = "package",
      .alias = "pkg",
      .usage = "Package an zarn application/service/cartridge. Produces an Zarn compatible archive",
      .argsUsage = "<path_to_dir>",
      .flags =
          {
              BoolFlag("use-targz", "Use this to use gz compression on package"),
              BoolFlag("skip-schema-validation", "Use this flag to skip package descriptor schema validation"),
              TextFlag("layers, l",
                       "Use this option to package application layers by specifying Zarn layers directory"),
              TextFlag("rsa-key, k", "Use this option to specify a RSA key in PEM format to sign the package"),
              TextFlag("certificate, c", "Use this option to specify a x509 Certificate in PEM format"),
              BoolFlag("skip-signing", "Use this option to skip package signing"),
              TextFlag("name, n", "Use this option to specify the package name excluding the file extension"),
          },
      .action = DispatchAs(b, keys::PACKAGE),
  };
}

std::vector<Command> TopLevelCommands(const Bindings& b) {
  // The pointer is copied out so that the errorcodes lambda holds the manager's address and not a
  // reference to b, which may be gone when the command runs.
  config::ConfigManager* cfg = b.cfg;
  return {
      DebugGroup(b),
      Command{
          .name = "errorcodes",
          .alias = "err",
          .usage = "Get zarnctl error code to description map in JSON format",
          .action =
              [cfg](Context&) {
                PrintErrorCodes(*cfg);
                return 0;
              },
      },
      Command{
          .name = "showguide",
          .alias = "guide",
          .usage = "View zarnctl reference guide",
          .action = DispatchAs(b, keys::SHOWGUIDE),
      },
      ApplicationGroup(b),
      ServiceGroup(b),
      PackageCommand(b),
      PlatformGroup(b),
      CartridgeGroup(b),
      VundportalGroup(b),
      ProfilesGroup(b),
      VmGroup(b),
      DockerGroup(b),
      LayerGroup(b),
  };
}

App MakeApp(const Bindings& b) {
  App app;
  app.name = "zarnctl";
  app.usage = "Command line tool to assist in app development for Quarnet Zarn platforms";
  app.version = zarn::ZARNCTL_VERSION;
  app.author = "Quarnet Zarn developer tools";
  app.email = "zarn-devtools@quarnet.example";
  // EndingHook looks up "non-interactive-mode" by this exact name, so the two must be changed
  // together.
  app.flags = {
      TextFlag("profile", "Override the profile to be used for the current command"),
      BoolFlag("non-interactive-mode", "execute the command in non-interactive mode"),
  };
  app.commands = TopLevelCommands(b);
  return app;
}

}  // namespace zarn::cli::tree

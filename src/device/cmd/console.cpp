// The console, session and exec handlers of applications and services.
#include "device/cmd/tables.hpp"
#include "device/console.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {
namespace {

namespace keys = dispatch::keys;

// The target pairs the kind with the word "console" or "session", so one handler covers three
// commands.
util::Error console(dispatch::CommandContext& ctx, config::ConfigManager& cfg, const Target& target) {
  return GetAppOrServiceConsole(cfg, target, ctx.Arg(0));
}

util::Error exec(dispatch::CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const auto& args = ctx.Args();
  // The first argument is the id, the rest the command: {"web", "ls", "-l"} gives {"ls", "-l"}.
  // With one argument or none both iterators are end() and the list is empty; the size test keeps
  // begin() + 1 from running past an empty list.
  std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  return GetAppOrServiceExec(cfg, kind, ctx.Arg(0), words);
}

}  // namespace

dispatch::HandlerTable ConsoleRows() {
  return {
      Row(keys::APPLICATION_CONSOLE, dispatch::Bind(console, {Kind::Application, "console"})),
      Row(keys::SERVICE_CONSOLE, dispatch::Bind(console, {Kind::Service, "console"})),
      Row(keys::APPLICATION_SESSION, dispatch::Bind(console, {Kind::Application, "session"})),
      Row(keys::APPLICATION_EXEC, dispatch::Bind(exec, Kind::Application)),
      Row(keys::SERVICE_EXEC, dispatch::Bind(exec, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

// The console, session and exec handlers of applications and services.
#include "device/cmd/tables.hpp"
#include "device/console.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {
namespace {

namespace keys = dispatch::keys;

util::Error console(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return GetAppOrServiceConsole(cfg, ctx.Name(), ctx.Arg(0));
}

util::Error exec(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  const auto& args = ctx.Args();
  std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  return GetAppOrServiceExec(cfg, ctx.Name(), ctx.Arg(0), words);
}

}  // namespace

dispatch::HandlerTable ConsoleRows() {
  return {
      Row(keys::APPLICATION_CONSOLE, console), Row(keys::SERVICE_CONSOLE, console),
      Row(keys::APPLICATION_SESSION, console), Row(keys::APPLICATION_EXEC, exec),
      Row(keys::SERVICE_EXEC, exec),
  };
}

}  // namespace zarn::device::cmd

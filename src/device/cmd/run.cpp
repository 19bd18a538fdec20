// The run and reinstall handlers of applications and services.
#include "device/cmd/tables.hpp"
#include "device/run.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {
namespace {

namespace keys = dispatch::keys;

RunOptions readRunOptions(const dispatch::CommandContext& ctx, bool application) {
  RunOptions o;
  o.console = ctx.Bool("console");
  o.install = ReadInstallOptions(ctx, application);
  o.activate = ReadActivateOptions(ctx, application);
  return o;
}

util::Error runApplication(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return RunAppOrServiceHandler(cfg, ctx.Name(), ctx.Args(), readRunOptions(ctx, true));
}

util::Error runService(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return RunAppOrServiceHandler(cfg, ctx.Name(), ctx.Args(), readRunOptions(ctx, false));
}

// No command forms the reinstall keys, so their context declares no flag: the install takes its
// defaults.
util::Error reinstall(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return ReinstallAppOrService(cfg, ctx.Name(), ctx.Args(), InstallOptions{});
}

}  // namespace

dispatch::HandlerTable RunRows() {
  return {
      Row(keys::APPLICATION_RUN, runApplication),
      Row(keys::SERVICE_RUN, runService),
      Row(keys::APPLICATION_REINSTALL, reinstall),
      Row(keys::SERVICE_REINSTALL, reinstall),
  };
}

}  // namespace zarn::device::cmd

// The run and reinstall handlers of applications and services.
#include "device/cmd/tables.hpp"
#include "device/run.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {
namespace {

namespace keys = dispatch::keys;

RunOptions readRunOptions(const dispatch::CommandContext& ctx, Kind kind) {
  RunOptions o;
  o.console = ctx.Bool("console");
  o.install = ReadInstallOptions(ctx, kind);
  o.activate = ReadActivateOptions(ctx, kind);
  return o;
}

util::Error run(dispatch::CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  RunOptions o = readRunOptions(ctx, kind);
  o.completed = &ctx.Completed();
  return RunAppOrServiceHandler(cfg, kind, o);
}

// No command forms the reinstall keys, so their context declares no flag: the install takes its
// defaults and only the arguments.
util::Error reinstall(dispatch::CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  return ReinstallAppOrService(cfg, kind, ReadInstallArguments(ctx), ctx.Completed());
}

}  // namespace

dispatch::HandlerTable RunRows() {
  return {
      Row(keys::APPLICATION_RUN, dispatch::Bind(run, Kind::Application)),
      Row(keys::SERVICE_RUN, dispatch::Bind(run, Kind::Service)),
      Row(keys::APPLICATION_REINSTALL, dispatch::Bind(reinstall, Kind::Application)),
      Row(keys::SERVICE_REINSTALL, dispatch::Bind(reinstall, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

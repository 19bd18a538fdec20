// The handlers of application and service install.
#include "device/cmd/tables.hpp"
#include "device/install.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {

InstallOptions ReadInstallArguments(const dispatch::CommandContext& ctx) {
  InstallOptions o;
  const auto& args = ctx.Args();
  o.id = ctx.Arg(0);
  if (args.size() > 1) o.package = args[1];
  if (args.size() > 2) o.workDir = args[2];
  return o;
}

// Each command reads the flags it declares; "descriptor-merge" and "use-targz" are declared by
// neither, so they stay off.
InstallOptions ReadInstallOptions(const dispatch::CommandContext& ctx, Kind kind) {
  InstallOptions o = ReadInstallArguments(ctx);
  o.payload = ctx.String("service-activation-payload");
  o.resolveDependencies = ctx.Bool("resolve-dependencies");
  o.serviceSourceGiven = ctx.IsSet("service-source");
  o.serviceSource = ctx.String("service-source");
  if (kind == Kind::Application) {
    o.rsaKey = ctx.String("rsa-key");
    o.certificate = ctx.String("certificate");
    o.skipSigning = ctx.Bool("skip-signing");
  }
  return o;
}

namespace {

namespace keys = dispatch::keys;

util::Error install(dispatch::CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  return InstallAppOrService(cfg, kind, ReadInstallOptions(ctx, kind));
}

}  // namespace

dispatch::HandlerTable InstallRows() {
  return {
      Row(keys::APPLICATION_INSTALL, dispatch::Bind(install, Kind::Application)),
      Row(keys::SERVICE_INSTALL, dispatch::Bind(install, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

// The handlers of application and service install.
#include "device/cmd/tables.hpp"
#include "device/install.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {

// Each command reads the flags it declares; "descriptor-merge" and "use-targz" are declared by
// neither, so they stay off.
InstallOptions ReadInstallOptions(const dispatch::CommandContext& ctx, bool application) {
  InstallOptions o;
  o.payload = ctx.String("service-activation-payload");
  o.resolveDependencies = ctx.Bool("resolve-dependencies");
  o.serviceSourceGiven = ctx.IsSet("service-source");
  o.serviceSource = ctx.String("service-source");
  if (application) {
    o.rsaKey = ctx.String("rsa-key");
    o.certificate = ctx.String("certificate");
    o.skipSigning = ctx.Bool("skip-signing");
  }
  return o;
}

namespace {

namespace keys = dispatch::keys;

util::Error installApplication(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return InstallAppOrService(cfg, ctx.Name(), ctx.Args(), ReadInstallOptions(ctx, true));
}

util::Error installService(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return InstallAppOrService(cfg, ctx.Name(), ctx.Args(), ReadInstallOptions(ctx, false));
}

}  // namespace

dispatch::HandlerTable InstallRows() {
  return {
      Row(keys::APPLICATION_INSTALL, installApplication),
      Row(keys::SERVICE_INSTALL, installService),
  };
}

}  // namespace zarn::device::cmd

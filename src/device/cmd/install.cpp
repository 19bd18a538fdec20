// The handlers of application and service install.
#include "device/cmd/tables.hpp"
#include "device/install.hpp"
#include "dispatch/keys.hpp"

namespace zarn::device::cmd {
namespace {

namespace keys = dispatch::keys;

// Each command reads the flags it declares; "descriptor-merge" and "use-targz" are declared by
// neither, so they stay off.
InstallOptions readServiceInstallOptions(const dispatch::CommandContext& ctx) {
  InstallOptions o;
  o.payload = ctx.String("service-activation-payload");
  o.resolveDependencies = ctx.Bool("resolve-dependencies");
  o.serviceSourceGiven = ctx.IsSet("service-source");
  o.serviceSource = ctx.String("service-source");
  return o;
}

InstallOptions readApplicationInstallOptions(const dispatch::CommandContext& ctx) {
  InstallOptions o = readServiceInstallOptions(ctx);
  o.rsaKey = ctx.String("rsa-key");
  o.certificate = ctx.String("certificate");
  o.skipSigning = ctx.Bool("skip-signing");
  return o;
}

util::Error installApplication(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return InstallAppOrService(cfg, ctx.Name(), ctx.Args(), readApplicationInstallOptions(ctx));
}

util::Error installService(dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
  return InstallAppOrService(cfg, ctx.Name(), ctx.Args(), readServiceInstallOptions(ctx));
}

}  // namespace

dispatch::HandlerTable InstallRows() {
  return {
      Row(keys::APPLICATION_INSTALL, installApplication),
      Row(keys::SERVICE_INSTALL, installService),
  };
}

}  // namespace zarn::device::cmd

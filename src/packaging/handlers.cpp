/*
 * Reads the command line of three packaging commands into plain option structs and passes them to
 * Package, VmPackage and VmParse. Each lambda in the table joins those two steps for one command
 * key.
 */
#include "packaging/handlers.hpp"

#include "dispatch/keys.hpp"

namespace zarn::packaging {
PackageOptions ReadPackageOptions(const dispatch::CommandContext& ctx) {
  PackageOptions o;
  o.projectDir = ctx.Arg(0);
  o.targz = ctx.Bool("use-targz");
  o.skipValidation = ctx.Bool("skip-schema-validation");
  o.layersDir = ctx.String("layers");
  o.rsaKey = ctx.String("rsa-key");
  o.certificate = ctx.String("certificate");
  o.skipSigning = ctx.Bool("skip-signing");
  o.name = ctx.String("name");
  return o;
}

VmOptions ReadVmOptions(const dispatch::CommandContext& ctx, bool package) {
  VmOptions o;
  o.projectDir = ctx.Arg(0);
  o.archive = ctx.String("archive");
  // When package is false, name and version keep the defaults that VmOptions gives them.
  if (package) {
    o.name = ctx.String("name");
    o.version = ctx.String("version");
  }
  o.qemuGuestAgent = ctx.Bool("qemu-guest-agent");
  return o;
}

const dispatch::HandlerTable& Handlers() {
  using dispatch::CommandContext;
  using dispatch::Needs;
  namespace keys = dispatch::keys;
  // Built once, on the first call, and kept until the program ends, so handing out a reference to
  // it is valid.
  static const dispatch::HandlerTable table = {
      {keys::PACKAGE,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return Package(ReadPackageOptions(ctx), cfg); },
       Needs::NoDevice},
      {keys::VM_PACKAGE,
       [](CommandContext& ctx, config::ConfigManager&) { return VmPackage(ReadVmOptions(ctx, true)); },
       Needs::NoDevice},
      {keys::VM_PARSE, [](CommandContext& ctx, config::ConfigManager&) { return VmParse(ReadVmOptions(ctx, false)); },
       Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::packaging

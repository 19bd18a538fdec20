/*
 * Connects the two command keys to the functions that do the work. When a command runs, its lambda
 * has a reader turn the context into a plain options struct, then passes that struct and the
 * configuration on and returns the result unchanged. The readers assign values as they come,
 * without checks or defaults of their own. Flag names are string literals, so the compiler can't
 * catch a spelling that differs from the flag's definition.
 */
#include "docker/handlers.hpp"

#include "dispatch/keys.hpp"

namespace zarn::docker {
DockerPackageOptions ReadDockerPackageOptions(const dispatch::CommandContext& ctx) {
  DockerPackageOptions o;
  o.input = ctx.Arg(0);
  o.projectDir = ctx.Arg(1);
  o.packageType = ctx.String("package-type");
  o.targz = ctx.Bool("use-targz");
  o.skipValidation = ctx.Bool("skip-schema-validation");
  o.skipEnvelope = ctx.Bool("skip-envelope-pkg");
  o.skipCompression = ctx.Bool("skip-compression");
  o.noCopy = ctx.Bool("no-copy");
  o.dockerExport = ctx.Bool("docker-export");
  o.merge = ctx.Bool("descriptor-merge");
  o.labels = ctx.String("labels");
  o.headroom = ctx.Float("headroom");
  o.layers = ctx.Bool("layers");
  o.rsaKey = ctx.String("rsa-key");
  o.certificate = ctx.String("certificate");
  o.skipSigning = ctx.Bool("skip-signing");
  o.name = ctx.String("name");
  return o;
}

DockerSignOptions ReadDockerSignOptions(const dispatch::CommandContext& ctx) {
  DockerSignOptions o;
  o.image = ctx.Arg(0);
  o.projectDir = ctx.Arg(1);
  // The new image name comes from the flag "o", whereas packaging reads its name from "name".
  o.newImageName = ctx.String("o");
  o.rsaKey = ctx.String("rsa-key");
  o.certificate = ctx.String("certificate");
  o.skipValidation = ctx.Bool("skip-schema-validation");
  o.merge = ctx.Bool("descriptor-merge");
  return o;
}

const dispatch::HandlerTable& Handlers() {
  using dispatch::CommandContext;
  using dispatch::Needs;
  namespace keys = dispatch::keys;
  // Built once, on the first call, and kept until the program exits, so callers may hold the
  // returned reference.
  static const dispatch::HandlerTable table = {
      {keys::DOCKER_PACKAGE,
       [](CommandContext& ctx, config::ConfigManager& cfg) {
         // The flags are read here, at run time, because no context exists while the table is
         // being built.
         return DockerPackage(ReadDockerPackageOptions(ctx), cfg);
       },
       Needs::NoDevice},
      {keys::DOCKER_SIGN,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return SignDockerImage(ReadDockerSignOptions(ctx), cfg); },
       Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::docker

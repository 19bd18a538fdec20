/*
 * Builds the docker command group, whose three children package an image, set up the internal
 * Docker client and sign an image. Package and sign go through Dispatches with a key, while init
 * carries its own action that calls InitDockerClient on the configuration manager. The group also
 * carries a hook built from DockerHook, placed on the group itself and not repeated in the rows.
 */
#include "cli/help_texts.hpp"
#include "cli/tree/actions.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

Command DockerGroup(const Bindings& b) {
  // The closures below capture this pointer by value and dereference it without a check when they
  // run, so the configuration manager must exist and outlive the command tree.
  config::ConfigManager* cfg = b.cfg;
  // The result of DockerHook passes through EndingHook before it reaches the group, just as the
  // init row passes its result through DirectStatus; both adapters fit a plain call to the type
  // the Command member expects.
  return Command{
      .name = "docker",
      .alias = "dkr",
      .usage = "Commands for using docker tools for Zarn app development",
      .before = EndingHook([cfg](Context&) { return DockerHook(*cfg); }),
      .lazySubcommands =
          [=] {
            // Short flag names are chosen per row and differ from those of the application
            // commands. In package, l means labels, so layers uses s, and p means package-type,
            // whereas run and install use l for layers and p for service-activation-payload. Sign
            // shares rsa-key, certificate, skip-schema-validation and descriptor-merge with
            // package, and names its output image with o, which has no long form. The default
            // headroom of 10% appears here as help text only; no default value is passed to
            // IntFlag.
            return std::vector<Command>{
                Dispatches(
                    b, keys::DOCKER_PACKAGE,
                    {.name = "package",
                     .alias = "pkg",
                     .usage = "Package an existing docker image as an Zarn application",
                     .description = std::string(DockerPackageHelp),
                     .argsUsage = "<docker_image> <project_dir>",
                     .flags =
                         {
                             TextFlag("package-type, p",
                                      "Use this option to specify rootfs type: ext[2,3,4], iso, or ufs."),
                             BoolFlag(
                                 "auto, a",
                                 "Use this flag to build Zarn package according to labels in the docker image.This "
                                 "option has lower precedence over package-type option"),
                             BoolFlag("use-targz", "Use this to use gz compression on package"),
                             BoolFlag("skip-schema-validation",
                                      "Use this flag to skip package descriptor schema validation"),
                             BoolFlag("skip-envelope-pkg", "Use this flag to skip envelope package generation"),
                             BoolFlag("skip-compression", "Use this flag to skip generation of artifacts.tar.gz"),
                             BoolFlag("no-copy", "Use this flag for faster packaging to move files instead of copying"),
                             BoolFlag("docker-export",
                                      "Use this flag to use docker export archive for package generation"),
                             BoolFlag("descriptor-merge, m",
                                      "enable addition/override of information from docker inspect to package.yaml"),
                             TextFlag("labels, l",
                                      "Pass label(s) to be translated into Zarn application descriptor fields."),
                             IntFlag("headroom, r",
                                     "For LXC type apps, specify the headroom (in MB) that needs to be created in the "
                                     "rootfs. Default is 10% of rootfs size"),
                             BoolFlag("layers, s", "Use this flag to package docker image as Zarn compatible layers"),
                             TextFlag("rsa-key, k",
                                      "Use this option to specify a RSA key in PEM format to sign the package"),
                             TextFlag("certificate, c", "Use this option to specify a x509 Certificate in PEM format"),
                             BoolFlag("skip-signing", "Use this option to skip package signing"),
                             TextFlag("name, n",
                                      "Use this option to specify the package name excluding the file extension"),
                         }}),
                {.name = "init",
                 .alias = "in",
                 .usage = "Initialize configuration for internal Docker client",
                 .action = [cfg](Context&) { return DirectStatus(InitDockerClient(*cfg)); }},
                Dispatches(
                    b, keys::DOCKER_SIGN,
                    {.name = "sign",
                     .alias = "s",
                     .usage = "Sign a docker image to deploy it as a signed Zarn application at a later point of time",
                     .argsUsage = "<docker_image> <project_dir>",
                     .flags =
                         {
                             TextFlag("rsa-key, k",
                                      "Use this option to specify a RSA key in PEM format to sign the docker image"),
                             TextFlag("certificate, c", "Use this option to specify a x509 Certificate in PEM format"),
                             BoolFlag("skip-schema-validation",
                                      "Use this flag to skip package descriptor schema validation"),
                             BoolFlag("descriptor-merge, m",
                                      "enable addition/override of information from docker inspect to package.yaml"),
                             TextFlag("o", "Specify the name of the new signed docker image"),
                         }}),
            };
          },
  };
}

}  // namespace zarn::cli::tree

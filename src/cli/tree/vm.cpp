/*
 * Describes the vm command group with its package and parse subcommands as data. Neither does any
 * work here: both rows pass through Dispatches, which gives them an action that records the row's
 * key and hands over to the bound dispatcher. The rows are made by a lambda held in
 * lazySubcommands, so building the group copies the bindings but not yet the flag tables and help
 * texts. The parse row is marked hidden, yet it is bound in the same way as package.
 */
#include "cli/help_texts.hpp"
#include "cli/tree/rows.hpp"

namespace zarn::cli::tree {

// The lambda captures by value, and b, though a reference here, is captured as a copy of the whole
// Bindings. The group can therefore be expanded after this function has returned and its argument
// is gone, where a capture by reference would dangle.
Command VmGroup(const Bindings& b) {
  return Command{
      .name = "vm",
      .alias = "vm",
      .usage = "Command for using Virtual Machine tools for Zarn app development",
      .lazySubcommands =
          [=] {
            // Each call builds new rows, so the caller may change what it gets without touching a
            // later expansion. Dispatches fills in the action, which is why neither row names one.
            return std::vector<Command>{
                Dispatches(
                    b, keys::VM_PACKAGE,
                    {.name = "package",
                     .alias = "pkg",
                     .usage = "Package vm OVA as an Zarn application",
                     .description = std::string(VMPackageHelp),
                     .argsUsage = "<project_dir>",
                     .flags =
                         {
                             TextFlag(
                                 "archive, a",
                                 "Use this option to specify the OVA file name excluding the file extension, to be "
                                 "packaged into Zarn application. \n\tDefault value is the first file with .ova "
                                 "extension listed in the given project_dir"),
                             TextFlag("name, n",
                                      "Use this option to edit the name of the vm app to be packaged. \n\tZarnctl will "
                                      "emit the Zarn package tar file in the same name. \n\tIf absent, the app name is "
                                      "as per the OVF attribute & the output Zarn package file is \"package.tar\""),
                             TextFlag("version, v",
                                      "Use this option to specify the version number of the vm app to be packaged."),
                             BoolFlag("qemu-guest-agent, q",
                                      "Use this flag to denote whether qemu-guest-agent is installed in the target VM. "
                                      "'false' if it is absent"),
                         }}),
                Dispatches(
                    b, keys::VM_PARSE,
                    {.name = "parse",
                     .alias = "prs",
                     .usage = "Parse the OVF file from vm OVA to translate it to Zarn config in package.yaml",
                     .description = std::string(VMParseHelp),
                     .argsUsage = "<project_dir>",
                     .flags =
                         {
                             TextFlag(
                                 "archive, a",
                                 "Use this option to specify the OVA file name excluding the file extension, to be "
                                 "parsed for the Zarn package config. Default value is the first file with .ova "
                                 "extension listed in the given project_dir"),
                             BoolFlag("qemu-guest-agent, q",
                                      "Use this flag to denote whether qemu-guest-agent is installed in the target VM. "
                                      "'false' if it is absent"),
                         },
                     .hidden = true}),
            };
          },
  };
}

}  // namespace zarn::cli::tree

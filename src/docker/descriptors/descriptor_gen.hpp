#pragma once
// The descriptor of a package made from a Docker image: loaded from the project's package.yaml,
// or generated from the image's inspection data, labels and the "labels" option (on top of the
// project's package.yaml when merging), then written with the image recorded in
// ".package.metadata". Everything works on the current directory, the project directory.
#include <string>

#include <yaml-cpp/yaml.h>

#include "docker/descriptors/docker_descriptor.hpp"
#include "docker/docker_client.hpp"
#include "util/error.hpp"

namespace zarn::docker {

// A start-up entry as the descriptor keeps it: between double quotes, with a backslash before
// '"' and '\', \a \b \f \n \r \t \v, \xhh for other unprintable ASCII and for bytes that are not
// UTF-8, \uhhhh or \Uhhhhhhhh for other unprintable characters. Printable means a Unicode letter,
// mark, number, punctuation or symbol, or the ASCII space. DEL is \x7f in a descriptor; the
// device's runtime-options query wants it as \u007f (DeleteEscape::Unicode).
enum class DeleteEscape { Hex, Unicode };
std::string QuoteStartupEntry(const std::string& entry, DeleteEscape del = DeleteEscape::Hex);

// Loads the command's descriptor into d unless d.desc is already set. Generates it (merge, or no
// ./package.yaml) with GenerateDockerYaml; otherwise validates ./package.yaml (unless
// skipValidation) and reads it. labelsOption is the command's "labels" option; dkcli may be null.
// An unparsable package.yaml is a logging::Refused error (its line printed, exit status 1), as
// are the validation's own refusals and a link that leads to no regular file inside the project
// (packaging::ReadRootFile), refused unread; other failures are returned and leave d.desc
// unset.
util::Error LoadCommandDescriptor(CommandDescriptor& d, const std::string& labelsOption, const DockerClient* dkcli,
                                  const std::string& imageName, bool skipValidation, bool merge);

// Builds a descriptor from the image's inspection data on top of yamlPath (when it can be
// read), with the labels and labelsOption (the command's "labels" option). The result marks the
// start-up lists it built. Fails on an inspection failure, members of the wrong kind and label
// walks that fail; an unparsable yamlPath, a link there that leads to no regular file inside its
// folder, or an "env" that is no mapping, is a logging::Refused error.
util::Result<CommandDescriptor> GenerateDockerYaml(const std::string& labelsOption, const DockerClient* dkcli,
                                                   const std::string& imageName, const std::string& yamlPath);

// When appDesc's "resources" is a mapping without "network": one network {interface-name: eth0}.
YAML::Node& AddDefaultInterface(YAML::Node& appDesc);

// Sets the lowest schema version under which the descriptor validates, probing with the logger
// silenced; none: the highest version, with two warnings.
void SetMinSchemaVersion(packaging::PackageDescriptor& descriptor);

// When merging or without ./package.yaml: validates d.desc (choosing its schema version first
// when it has none) and writes it to ./package.yaml (mode 0744, beside and renamed); those
// failures are returned. Then records imageName under "dockerInfo" in ./.package.metadata; a
// failure to read or write that file is a logging::Refused error.
util::Error GeneratePackageMetadata(CommandDescriptor& d, const std::string& rootfsFile, const std::string& imageName,
                                    bool merge);

}  // namespace zarn::docker

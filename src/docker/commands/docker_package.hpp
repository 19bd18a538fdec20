#pragma once
// `docker package`: an application package (or, with "layers", a layers package and its layer
// packages) in a project directory, from an image the daemon knows, a saved image archive, an
// export archive ("docker-export") or an existing application package of a Docker application.
// The user's input archive is never changed: one outside the project is worked on as a copy in
// it; one in the project is processed in place and gets its own name back. The run's working
// files go on every way out, a fatal exit and an ending signal included.
#include <string>
#include <vector>

#include "docker/descriptors/docker_descriptor.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

// The options of `docker package`, read from its flags beside its handler row
// (docker/handlers.cpp); a command that runs the packaging for itself fills in what it needs.
struct DockerPackageOptions {
  std::string input;             // argument 1: image name, saved image or export archive, package
  std::string projectDir;        // argument 2
  std::string packageType;       // "package-type": a root-file-system type; empty: decided
  bool targz = false;            // "use-targz"
  bool skipValidation = false;   // "skip-schema-validation"
  bool skipEnvelope = false;     // "skip-envelope-pkg"
  bool skipCompression = false;  // "skip-compression"
  bool noCopy = false;           // "no-copy"
  bool dockerExport = false;     // "docker-export": input is an export archive
  bool merge = false;            // "descriptor-merge"
  std::string labels;            // "labels"
  double headroom = 0;           // "headroom", in MB
  bool layers = false;           // "layers"
  std::string rsaKey;            // "rsa-key"
  std::string certificate;       // "certificate"
  bool skipSigning = false;      // "skip-signing"
  std::string name;              // "name": the package's file name without its extension
};

// `docker package` with the options of its flags. A refusal or an unexpected failure of a step
// is a logging::Refused or logging::Unexpected error, handed up as it came.
util::Error DockerPackage(const DockerPackageOptions& opts, config::ConfigManager& cfg);

// The same run with the caller's descriptor: one already loaded (the application install loads
// it first) is used as it is and no other is loaded or generated; d keeps what the run made of it.
// The two error kinds come back as from DockerPackage.
util::Error RunDockerPackage(const DockerPackageOptions& opts, config::ConfigManager& cfg, CommandDescriptor& d);

}  // namespace zarn::docker

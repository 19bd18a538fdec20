#pragma once
// The install of an application or service: the preparation that turns an application's
// package or Docker image into what is uploaded (the descriptor, the device's Docker and layer
// support, the Docker packaging), and the handler's steps around it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/api/requests.hpp"
#include "docker/descriptors/docker_descriptor.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

// The arguments and flags of application and service install (and of the run and reinstall
// steps).
struct InstallOptions {
  std::string id;
  std::optional<std::string> package;  // the archive or Docker image; none: not given
  std::optional<std::string> workDir;  // the project folder; none: a stamped folder made here
  std::string payload;                 // "service-activation-payload"
  bool resolveDependencies = false;
  bool serviceSourceGiven = false;  // "service-source" named, maybe with an empty value
  std::string serviceSource;
  bool merge = false;  // "descriptor-merge"
  bool targz = false;  // "use-targz"
  std::string rsaKey;
  std::string certificate;
  bool skipSigning = false;
};

// A name with one of the package archive endings ".tar", "tar.gz" or "tgz"; anything else is a
// Docker image name.
bool HasArchiveEnding(const std::string& name);

// No Result: after a failure, image still says whether the argument may be uploaded unchanged.
struct PreparedInstall {
  std::string package;    // what to upload; empty: none
  std::string layersDir;  // not empty: install as layers
  // The second argument cannot be uploaded instead: it is an image, or the device cannot run
  // the package's Docker type.
  bool image = false;
  util::Error err;
};

// Prepares the application opts.package in the work folder tmpdir (changed into and back out of):
// its descriptor read from the package or generated from the image into d, the application
// type settled against the device's capabilities, and the Docker packaging run where the type
// and the device ask for it. What goes wrong on the way is logged as errors: the caller that
// installs an archive unchanged instead turns them into warnings.
PreparedInstall PrepareAppForInstallation(config::ConfigManager& cfg, const InstallOptions& opts,
                                          const std::string& tmpdir, docker::CommandDescriptor& d);

// The install of an application or service (the kind says which). With
// resolveDependencies, a package named without an archive ending (a Docker image) is refused
// before any request: the resolution reads the descriptors of an archive. `sending`, when
// given, is called just before the package goes to the device, so that a caller run again after
// a 401 can tell whether the device may hold the id.
util::Error InstallAppOrService(config::ConfigManager& cfg, Kind kind, const InstallOptions& opts,
                                const std::function<void()>& sending = {});

}  // namespace zarn::device

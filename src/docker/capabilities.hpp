#pragma once
// What the active profile's device can host: its platform capabilities ("platform/capability"),
// and their reading for packaging (Docker applications, a union file system for layers).
#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

// The device's capability object, decoded whole (data after it is an error). Errors: the
// transport error; the decoding error; "Unable to decode device capability info" for a value
// that is no object; AuthenticationError on 401; Server500Error on 500; otherwise
// "Error: Server returned <status>". The request is never dumped, even with debug on.
util::Result<nlohmann::json> GetPlatformCapabilities(const config::ConfigManager& cm);

struct DockerTypeSupport {
  bool dockerSupport = false;
  bool ufsSupport = false;  // only ever true together with dockerSupport
};

// Reads the first compute node of the capabilities: Docker among its application types, and
// "aufs_supported" or "overlayfs_supported" true. A 401 is answered by one token refresh and
// one more request; the errors are GetPlatformCapabilities's and a text naming what the
// capabilities lack.
util::Result<DockerTypeSupport> IsDockerTypeSupported(config::ConfigManager& cm);

}  // namespace zarn::docker

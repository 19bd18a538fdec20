#pragma once
// The device's CPU architecture: the query of "platform/sysinfo" and its storing in the active
// profile (the install handler stores it before it resolves dependencies).
#include <string>

#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::session {

class DeviceSession;

// The device's CPU architecture from "platform/sysinfo" (member "cpu_arch" of the object "cpu"),
// or empty text: any status but 200 (401 and 3xx included: no token refresh), or a reply of
// another shape, whose decoding error is printed as one line. The request is never dumped. A
// transport failure is a logging::Unexpected error (printed, status 255).
util::Result<std::string> GetCpuArchitectureFromVelk(const DeviceSession& session);

// Stores GetCpuArchitectureFromVelk() for the active profile, also when empty, and saves; its
// error is returned and nothing is stored. A failed save is a logging::Unexpected error (printed).
util::Error StoreCpuArchitecture(config::ConfigManager& cfg);

}  // namespace zarn::session

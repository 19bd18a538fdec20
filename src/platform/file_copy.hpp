#pragma once
// The copy of a local file or folder into the device's root folder with the system's scp
// program, with the key and login name that the device's copy service issued.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::platform {

// scp's argument vector, program name first: "-P" port, "-r", "-i" the key file, "--" so that a
// path beginning with "-" stays a path, the path, and "user@host:/" with a host holding ":" in
// brackets ("root@[fe80::1]:/").
std::vector<std::string> ScpArguments(int64_t port, const std::string& keyFile, const std::string& path,
                                      const std::string& user, const std::string& host);

// Writes the key to "<stem>.pem" in the current folder (owner-only, replacing a file or link of
// that name) and runs scp with it against the active profile's host and SSH port, its input and
// output the tool's own and its error output discarded. The key file goes when scp succeeded and
// stays for the command printed instead: for the user to run by hand when the profile has no SSH
// port (no error) or when scp could not start or failed (that failure is returned). A user name
// that could not stand before "@" (device::UsableLoginName) is an error before anything is
// written; a key file that cannot be written is a logging::Unexpected error.
util::Error SCPConnect(const config::ConfigManager& cfg, const std::string& privateKey, const std::string& user,
                       const std::string& stem, const std::string& path);

}  // namespace zarn::platform

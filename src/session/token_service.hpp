#pragma once
// The device token service: exchanges the active profile's stored credentials for a new token
// (stored in the active profile and saved), and the API-prefix probe.
#include <string>

#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::session {

// The prefix probed when a profile has none (the one profile creation offers).
inline constexpr const char* DEFAULT_API_PREFIX = "/zarn/api/v2/hosting/";

// POSTs to the base URL, API prefix and "tokenservice" with basic authentication. None when a
// new token was stored; dispatch::AuthenticationError on 401; dispatch::Server500Error on 500; otherwise
// "Server returned <status>". A transport failure (a 3xx reply included), an undecodable reply
// or a failed probe before it, stored credentials that are no base64 and a failed save of the
// token are a logging::Unexpected error (printed, status 255): the command ends with it.
util::Error HandleAuthError(config::ConfigManager& cfg);

// Probes "tokenservice" under the active profile's API prefix (DEFAULT_API_PREFIX when it has
// none): 200 or 401 store the prefix; 404 and 500 print why and return none. A transport
// failure (a 3xx reply included) or a failed save of the prefix is a logging::Unexpected error
// (printed, status 255).
util::Error DetermineAPIPrefix(config::ConfigManager& cfg);

// Makes the dispatcher probe the prefix with DetermineAPIPrefix and refresh a rejected token
// with HandleAuthError (a start-up step; the test binaries set it at their start).
void InstallDeviceAccess();

}  // namespace zarn::session

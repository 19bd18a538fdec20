#pragma once
// The gateway set-up on the profile of the command: its settings completed from the device (or asked
// for), and its access token obtained from the device's OAuth service. Failures that end the set-up
// print their line and end the command with status 1 (the report first in non-interactive mode).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "util/error.hpp"

namespace zarn::platform::gateway {

// What the dispatcher runs before a gateway command: CheckMiddlewareProfile, then
// CheckMiddlewareAccessToken, on the profile that the command will run on (the global option
// "profile" when the file has a profile of that name, else the active one). Saves meanwhile keep
// the file's active profile.
void SetUpGateway(config::ConfigManager& cfg, const std::string& profile);

// When any of address, port, base path and scheme is empty: prints "Initializing NorthBound
// interface profile", completes them (UpdateMiddlewareInfo) and saves. Otherwise nothing.
void CheckMiddlewareProfile(config::ConfigManager& cfg);

// The active profile's settings with the defaults set (base path "/api/v1/mw/", the profile's
// host, "https") and, only when the port is empty, the port found on the device; the token as
// stored. Saves nothing (but a device token obtained on the way); a port that cannot be found
// ends the command.
config::Middleware UpdateMiddlewareInfo(config::ConfigManager& cfg);

// The gateway's port on the device: the last service whose provided ids hold "nbi", and the last
// pair of its TCP port mappings that begins with 443. A 401 to either request obtains a new device
// token (saved) and sends it once more; AuthenticationError on a second 401, Server500Error on
// 500; an error that says no port mapping was found for other statuses or without such a pair.
util::Result<int64_t> GetMiddlewarePort(config::ConfigManager& cfg);

// Asks for the four settings (an empty answer takes the default); the token as stored. Saves nothing.
config::Middleware InitializeMiddlewareInfo(const config::ConfigManager& cfg);

// Without a stored token: registers a client "zarnctl_<profile>", obtains a token for it and
// stores it (saved). A failure ends the command.
void CheckMiddlewareAccessToken(config::ConfigManager& cfg);

// The OAuth client registration: the client record when the device answers 200 with a JSON
// object, none (no error) for other replies it prints. A 401 obtains a new device token (saved)
// and sends it once more; AuthenticationError on a second 401, Server500Error on 500.
util::Result<std::optional<nlohmann::json>> RegisterApp(config::ConfigManager& cfg, const std::string& identity);

// The client-credentials token of the client; empty (no error) without a usable client record or
// for the replies it prints; AuthenticationError on 401, Server500Error on 500.
util::Result<std::string> ObtainAccessToken(const config::ConfigManager& cfg,
                                            const std::optional<nlohmann::json>& client);

// Stores the gateway token in the active profile and saves.
void SetMiddlewareAccessToken(config::ConfigManager& cfg, const std::string& token);
std::string GetMiddlewareAccessToken(const config::ConfigManager& cfg);

}  // namespace zarn::platform::gateway

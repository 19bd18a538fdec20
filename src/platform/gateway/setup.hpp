#pragma once
// The gateway set-up on the profile of the command: its settings completed from the device (or asked
// for), and its access token obtained from the device's OAuth service. A failure that ends the
// set-up prints its line and is a logging::Refused error (a failed request, logging::Unexpected),
// which the set-up hands up at once and the command ends with. The set-up answers a device's 401
// itself, with a fresh token and the request once more, as the dispatcher would (which runs the
// set-up once): a 401 left after that is its printed line too.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "util/error.hpp"

namespace zarn::platform::gateway {

// What the dispatcher runs before a gateway command: CheckMiddlewareProfile, then
// CheckMiddlewareAccessToken, on the profile that the command will run on (the global option
// "profile" when the file has a profile of that name, else the active one). Saves meanwhile keep
// the file's active profile. Returns the error that ends the command, or none.
util::Error SetUpGateway(config::ConfigManager& cfg, const std::string& profile);

// When any of address, port, base path and scheme is empty: prints "Initializing NorthBound
// interface profile", completes them (UpdateMiddlewareInfo) and saves. Otherwise nothing. Returns
// UpdateMiddlewareInfo's error, nothing saved, or the failed save as a logging::Unexpected error.
util::Error CheckMiddlewareProfile(config::ConfigManager& cfg);

// The active profile's settings with the defaults set (base path "/api/v1/mw/", the profile's
// host, "https") and, only when the port is empty, the port found on the device; the token as
// stored. Saves nothing (but a device token obtained on the way); a port that cannot be found
// prints why and is an error that ends the command.
util::Result<config::Middleware> UpdateMiddlewareInfo(config::ConfigManager& cfg);

// The gateway's port on the device: the last service whose provided ids hold "nbi", and the last
// pair of its TCP port mappings that begins with 443. A 401 to either request obtains a new device
// token (saved) and sends it once more; AuthenticationError on a second 401, Server500Error on
// 500; an error that says no port mapping was found for other statuses or without such a pair;
// an error that ends the command (logging/outcome.hpp) for a failed request, a reply of another
// status that is no JSON, no such service and a record of another shape.
util::Result<int64_t> GetMiddlewarePort(config::ConfigManager& cfg);

// Asks for the four settings (an empty answer takes the default); the token as stored. Saves nothing.
config::Middleware InitializeMiddlewareInfo(const config::ConfigManager& cfg);

// Without a stored token: registers a client "zarnctl_<profile>", obtains a token for it and
// stores it (saved). Returns the error that ends the command when there is no token or its save
// failed (a logging::Unexpected error), or none.
util::Error CheckMiddlewareAccessToken(config::ConfigManager& cfg);

// The OAuth client registration: the client record when the device answers 200 with a JSON
// object, none (no error) for other replies it prints. A 401 obtains a new device token (saved)
// and sends it once more; AuthenticationError on a second 401, Server500Error on 500, a
// logging::Unexpected error for a failed request.
util::Result<std::optional<nlohmann::json>> RegisterApp(config::ConfigManager& cfg, const std::string& identity);

// The client-credentials token of the client; empty (no error) without a usable client record or
// for the replies it prints; AuthenticationError on 401, Server500Error on 500, a
// logging::Unexpected error for a failed request.
util::Result<std::string> ObtainAccessToken(const config::ConfigManager& cfg,
                                            const std::optional<nlohmann::json>& client);

std::string GetMiddlewareAccessToken(const config::ConfigManager& cfg);

}  // namespace zarn::platform::gateway

#pragma once
// The common shape of a request to the active profile's device: the base URL, the API prefix
// and an endpoint, with the profile's token in "X-Token-Id".
#include <string>

#include "net/http_client.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::dispatch {

// GetURL() + GetAPIPrefix() + endpoint, method, and the "X-Token-Id" header.
net::Request NewDeviceRequest(const config::ConfigManager& cfg, const std::string& method, const std::string& endpoint);

// Sends the request; a transport failure ends the process through logging::check (255).
net::Response SendOrCheck(const net::Request& request);

// The error kind for a reply: AuthenticationError on 401, Server500Error on 500, none otherwise.
util::Error StatusError(const net::Response& response);

}  // namespace zarn::dispatch

#pragma once
// Requests to the north-bound gateway: the one place that builds their address and sends them,
// and the reply-status convention that every gateway handler shares. Paths are DevicePaths: a
// user's value goes in through Segment, which refuses ".", ".." and nothing before any request.
//
//   auto req = gateway::NewRequest(cfg, "GET", session::DevicePath("logs").Segment(svc).Fixed("/modules"));
//   auto resp = gateway::Send(req);
//   if (!resp) return resp.error();
//   if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
#include <string>
#include <string_view>
#include <vector>

#include "config/config_manager.hpp"
#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "util/error.hpp"

namespace zarn::platform::gateway {

// The gateway base URL (ConfigManager::GetMiddlewareUrl) followed by the path (a refused path's
// text too: a caller that sends to it looks at Refusal first).
std::string URL(const config::ConfigManager& cfg, const session::DevicePath& path);

// A request to URL(cfg, path) with "Authorization: Bearer " and the stored gateway token ("Bearer "
// alone when there is none). The caller adds a body and further headers. The request of a
// refused path carries its refusal (net::Request::refusal): Send shows it and returns it, sending nothing.
net::Request NewRequest(const config::ConfigManager& cfg, std::string method, const session::DevicePath& path);

// Sends the request. Every error ends the command: a failure before the reply is a
// logging::Unexpected error (status 255); a reply whose body breaks off prints the error's text
// and is a logging::Refused error (status 1).
util::Result<net::Response> Send(net::Request request);

// The convention: a success status -> none; 401 -> prints "Bearer Access token is invalid" and
// "Please retry the same function", clears and saves the gateway token, AccessTokenError; 500 ->
// Server500Error; any other status -> PrintUnexpected (which ends the command).
util::Error HandleStatus(config::ConfigManager& cfg, const net::Response& reply, const std::vector<long>& successes);

// Stores the gateway token in the active profile and saves; a failed save is a
// logging::Unexpected error (printed).
util::Error SetMiddlewareAccessToken(config::ConfigManager& cfg, const std::string& token);

// Clears and saves the gateway token and returns AccessTokenError, without printing; a failed
// save is a logging::Unexpected error (printed) instead.
util::Error RejectToken(config::ConfigManager& cfg);

// Prints "Error processing command. Server returned  <status>" and the reply through
// util::PrettyPrintHttpResponse; returns a logging::Refused error, or a logging::Unexpected one
// when the reply is no JSON.
util::Error PrintUnexpected(const net::Response& reply);

// Prints the text as a line on standard output and returns a logging::Refused error of it.

// A kind of record below the gateway, as the provisioning and topic rows bind it.
struct GatewayObject {
  std::string path;  // "provisioning/devicetypes"; the kind's list and new records get a final "/"
  std::string word;  // what the lines call a record: "devicetype"
};

}  // namespace zarn::platform::gateway

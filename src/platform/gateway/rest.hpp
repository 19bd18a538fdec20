#pragma once
// Requests to the north-bound gateway: the one place that builds their address and sends them,
// and the reply-status convention that every gateway handler shares. Paths are DevicePaths: a
// user's value goes in through Segment, which refuses ".", ".." and nothing before any request.
//
//   auto req = gateway::NewRequest(cfg, "GET", session::DevicePath("logs").Segment(svc).Fixed("/modules"));
//   net::Response resp = gateway::Send(req);
//   auto st = gateway::HandleStatus(cfg, resp, {200, 201});
//   if (!st.success) return st.error;
#include <string>
#include <string_view>
#include <vector>

#include "config/config_manager.hpp"
#include "session/device_session.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::platform::gateway {

// The gateway base URL (ConfigManager::GetMiddlewareUrl) followed by the path.
std::string URL(const config::ConfigManager& cfg, const session::DevicePath& path);

// A request to URL(cfg, path) with "Authorization: Bearer " and the stored gateway token ("Bearer "
// alone when there is none). The caller adds a body and further headers.
net::Request NewRequest(const config::ConfigManager& cfg, std::string method, const session::DevicePath& path);

// Sends the request. A failure before the reply goes to logging::check (status 255); a reply
// whose body breaks off prints the error's text and ends the command with status 1.
net::Response Send(net::Request request);

struct Status {
  bool success = false;  // one of the request's success statuses: go on with the reply
  util::Error error;     // when not success: AccessTokenError (401), Server500Error (500) or none
};

// The convention: a success status -> success; 401 -> prints "Bearer Access token is invalid" and
// "Please retry the same function", clears and saves the gateway token, AccessTokenError; 500 ->
// Server500Error; any other status -> prints the status line and the reply through
// util::PrettyPrintHttpResponse (a reply that is no JSON goes to check) and marks the command failed.
Status HandleStatus(config::ConfigManager& cfg, const net::Response& reply, const std::vector<long>& successes);

// Clears and saves the gateway token and returns AccessTokenError, without printing.
util::Error RejectToken(config::ConfigManager& cfg);

// Prints "Error processing command. Server returned  <status>" and the reply as the convention does.
void PrintUnexpected(const net::Response& reply);

// Marks the command failed, prints the report in non-interactive mode and ends the command with
// status 1 (throws logging::ExitRequest).
[[noreturn]] void ExitFailed();
// Prints the text as a line, then ExitFailed.
[[noreturn]] void ExitWithLine(const std::string& text);

// A kind of record below the gateway, as the provisioning and topic rows bind it.
struct GatewayObject {
  std::string path;  // "provisioning/devicetypes"; the kind's list and new records get a final "/"
  std::string word;  // what the lines call a record: "devicetype"
};

}  // namespace zarn::platform::gateway

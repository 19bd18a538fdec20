#pragma once
// The request convention of the platform commands (records, capability, health and information,
// logs, metrics, diagnostics, certificates, signed packages, auto-configuration, file copy,
// reset), the routine that reads the device's error reply of every status other than 200, and
// the indented form in which these commands print a reply:
//
//   auto session = session::DeviceSession::FromProfile(cfg);
//   auto reply = platform::Send(session, session.NewRequest("GET", "platform/health"));
//   if (!reply) return reply.error();
//   if (reply->status != 200) return platform::ProcessErrorCodes(*reply);
//   return platform::PrintIndented("-------------System Health----------------", reply->body);
//
// Requests come from session::DeviceSession: NewRequest sends "X-Token-Id" also when the token
// is empty, a GET carries no body and no content type, and the debug dump masks the token.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::platform {

// A reply whose head came in: its status (a 3xx too, never followed), headers and whole body.
// bodyError is set when the body broke off after the head of a reply other than 200; the body
// is then not to be used, and ProcessErrorCodes refuses the command on it.
struct Reply : net::Response {
  util::Error bodyError;
};

// Sends the request through the session. A failure before the reply's head (no connection, TLS,
// a refused server key) and a 200 reply whose body breaks off are a logging::Unexpected error
// (status 255); every other reply is returned, whatever its status.
util::Result<Reply> Send(const session::DeviceSession& session, const net::Request& request);

// A GET of the endpoint below the active profile's API prefix, sent by Send.
util::Result<Reply> Get(const config::ConfigManager& cfg, const session::DevicePath& endpoint);

// The device's error reply. Its members match without regard to letter case; absent ones stay
// zero or empty; the JSON literal null gives an empty record.
struct HttpResponse {
  int64_t Code = 0;         // "errorcode"
  std::string Message;      // "message"
  std::string Description;  // "description"
};

// Whether a reply's member name stands for the field name (lower case ASCII): letters match in
// any case, "ſ" matches s and the Kelvin sign k, as a lenient decoder matches them.
bool SameMemberName(std::string_view member, std::string_view field);

// Decodes body as an HttpResponse: exactly one JSON object (or null). A body that is no object,
// or a known member of the wrong kind ("errorcode" in quotes, a fraction, beyond 64 bits), is
// an error.
util::Result<HttpResponse> DecodeHttpResponse(std::string_view body);

// Reads the error reply of a status other than 200 and returns what the handler returns:
// - a body that broke off: prints the error's text, logs "Malformed HTTP response from server"
//   at debug level and returns a logging::Refused error (status 1);
// - a body that is no HttpResponse: the debug line "Cannot unmarshal response from server to
//   JSON. Malformed response." and a plain error whose text is the body (whatever the status);
// - 401: dispatch::AuthenticationError, so that the dispatcher refreshes the token and reruns;
// - 400, 404, 500: the debug line "Server returned <status>. Error: " and the description;
//   any other status: the debug lines "Server returned " and the status, "Error - " and the
//   description. These return a session::RequestRefused error (status 1; a command of several
//   requests keeps it in a session::KeptRefusal and goes on).
util::Error ProcessErrorCodes(const Reply& reply);

// The indented form: the value as JSON with no prefix and one blank per level, members in
// ascending byte order, integers of 64 bits with all their digits, no line end after it. A
// failed encoding is a logging::Unexpected error.
util::Result<std::string> IndentedForm(const nlohmann::json& value);

// Decodes body as exactly one JSON value of any kind, then prints the banner, a line end and the
// value in the indented form. A body that is no JSON is a logging::Unexpected error, and nothing
// is printed then.
util::Error PrintIndented(std::string_view banner, std::string_view body);

// The reply body as exactly one JSON value; a body that is no JSON, or is cut short, is a
// logging::Unexpected error (status 255).
util::Result<nlohmann::json> DecodeReplyValue(std::string_view body);

}  // namespace zarn::platform

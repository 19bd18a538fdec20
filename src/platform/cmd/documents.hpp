#pragma once
// Steps that the network, device and resource handlers share: payload files sent as they are
// written, and device documents printed whole under a banner.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "util/error.hpp"

namespace zarn::platform::cmd {

// Announces the payload file ("Payload file : <path>. Will pass it as ..."), reads it with
// device::ReadPayloadFile (a read failure, a file above 64 MiB included, is a logging::Unexpected
// error)
// and gives its text unchanged when the text is one JSON object, or null, with nothing but white
// space around it. Anything else prints the refusal (device::InvalidPayloadLine) and returns the
// error "Invalid payload! Not valid JSON".
util::Result<std::string> readNetworkPayload(const std::string& path);

// The first JSON value of a reply body (text after it is not read); a body that is no JSON is a
// logging::Unexpected error.
util::Result<nlohmann::json> decodedReply(const net::Response& reply);
// The value re-indented with one blank per level, the members of every object in ascending
// order and integers with all their digits; a failed encoding is a logging::Unexpected error.
util::Result<std::string> indentedJson(const nlohmann::json& value);
// indentedJson of decodedReply.
util::Result<std::string> indentedReply(const net::Response& reply);

// A request with the payload text as its body, sent as "application/json".
net::Request payloadRequest(const session::DeviceSession& session, std::string method,
                            const session::DevicePath& endpoint, std::string payload);

// GET of the endpoint, then printDocumentReply on its reply; a failed transport is a
// logging::Unexpected error.
util::Error showPlatformDocument(config::ConfigManager& cfg, const session::DevicePath& endpoint,
                                 std::string_view banner);

// Only 200 succeeds: the banner, the re-indented reply and a line end are printed. Other
// statuses go to session::HandleReplyStatus (no not-found line).
util::Error printDocumentReply(const net::Response& reply, std::string_view banner);

}  // namespace zarn::platform::cmd

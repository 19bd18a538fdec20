/*
 * Checks payload files before they are sent, and turns device replies into indented JSON for
 * printing. A payload is parsed only to judge it; the text that goes out is the one read from the
 * file. A reply goes the other way through the status check, the decoding of its first JSON value
 * and the re-encoding, and each step returns its error to the caller. The functions share no
 * state.
 */
#include "platform/cmd/documents.hpp"

#include "device/payload_file.hpp"
#include "logging/outcome.hpp"
#include "session/status.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::platform::cmd {
namespace {

// One JSON object (or null) with only JSON white space around it: the device takes the text as
// it is, so a second value after the object must not slip through unseen.
bool isOnePayloadObject(std::string_view text) {
  // The offset lies just behind the first value, so only the text from there on needs the white
  // space test: {"a":1} {} gives 7, and the brace at 8 refuses the text.
  auto end = util::FirstJsonValueEnd(text);
  if (!end.ok()) return false;
  if (text.substr(*end).find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
  auto value = util::DecodeFirstJsonValue(text);
  return value.ok() && (value->is_object() || value->is_null());
}

}  // namespace

util::Result<std::string> readNetworkPayload(const std::string& path) {
  util::Printf("Payload file : %s. Will pass it as application/json in request body..\n", path);
  auto text = device::ReadPayloadFile(path);
  if (!text) return logging::FailUnexpected(text.error());
  if (!isOnePayloadObject(*text)) {
    logging::ShowRefusalLine(device::InvalidPayloadLine(*text));
    return util::Error::New("Invalid payload! Not valid JSON");
  }
  return std::move(*text);
}

util::Result<nlohmann::json> decodedReply(const net::Response& reply) {
  auto value = util::DecodeFirstJsonValue(reply.body);
  if (!value) return logging::FailUnexpected(value.error());
  return std::move(*value);
}

util::Result<std::string> indentedJson(const nlohmann::json& value) {
  auto indented = util::MarshalJsonIndent(value, "", " ");
  if (!indented) return logging::FailUnexpected(indented.error());
  return std::move(*indented);
}

util::Result<std::string> indentedReply(const net::Response& reply) {
  auto value = decodedReply(reply);
  if (!value) return value.error();
  return indentedJson(*value);
}

// method and payload are taken by value and moved on, so a caller that moves its text in sends a
// large file without another copy.
net::Request payloadRequest(const session::DeviceSession& session, std::string method,
                            const session::DevicePath& endpoint, std::string payload) {
  net::Request req = session.NewRequest(std::move(method), endpoint);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(payload);
  return req;
}

util::Error showPlatformDocument(config::ConfigManager& cfg, const session::DevicePath& endpoint,
                                 std::string_view banner) {
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", endpoint));
  // Also runs on success, where there is no error to wrap and the result is empty; resp may be
  // dereferenced only after this test.
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  return printDocumentReply(*resp, banner);
}

util::Error printDocumentReply(const net::Response& reply, std::string_view banner) {
  if (util::Error err = session::HandleReplyStatus(reply, {200})) return err;
  // Encoded before anything is printed, so a body that is no JSON leaves no banner without a
  // document.
  auto indented = indentedReply(reply);
  if (!indented) return indented.error();
  util::Print(std::string(banner) + *indented + "\n");
  return {};
}

}  // namespace zarn::platform::cmd

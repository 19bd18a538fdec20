// The signed-package policy of the device (whether it accepts only signed packages) and its
// trust anchor, the archive of certificates it checks signatures against.
#include <nlohmann/json.hpp>

#include "device/api/requests.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/sniff.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/requests.hpp"
#include "session/device_session.hpp"
#include "session/file_body.hpp"
#include "session/plain_text.hpp"
#include "util/exists.hpp"
#include "util/format.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
namespace keys = dispatch::keys;

// Both paths are complete endpoints, so a handler picks its action by HTTP method alone: the
// policy is read with GET and written with PUT, the trust anchor read with GET, sent with POST and
// removed with DELETE.
constexpr const char* POLICY = "platform/pkgsign_config";
constexpr const char* TRUST_ANCHOR = "platform/trust_anchor";

// A request with an in-memory body and the type that sniffing its first bytes gives.
net::Request withBody(net::Request request, std::string body) {
  // Sniffing has to come before the move on the next line, which takes the text out of body.
  request.headers.emplace_back("Content-Type", net::SniffContentType(body));
  request.body = std::move(body);
  return request;
}

// A failed request, a status other than 200 and an undecodable body each end the command before
// anything is printed as the policy.
util::Error getPolicy(const config::ConfigManager& cfg) {
  auto reply = Get(cfg, POLICY);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto decoded = DecodeReplyValue(reply->body);
  if (!decoded) return decoded.error();
  const nlohmann::json& value = *decoded;
  // Null is refused here too, unlike in getTrustAnchor. Without this test, find would give end()
  // for an array or a number, and the reply would pass for an object that merely lacks the field.
  if (!value.is_object()) {
    logging::ShowRefusalLine("Error processing command: Unable to parse json response from server.\n");
    return util::Error::New("Invalid response format");
  }
  // A missing "enabled" is no error: PlainValue then gets a null pointer and the line is still
  // printed. Otherwise the pointer leads into decoded, which outlives the call.
  auto enabled = value.find("enabled");
  util::Println("Package signature validation is enabled on the platform:",
                session::PlainValue(enabled == value.end() ? nullptr : &*enabled));
  return {};
}

// Serves both enable and disable; for true the body sent is {"enabled":true}. Success is reported
// through the debug log only.
util::Error setPolicy(const config::ConfigManager& cfg, bool enabled) {
  auto session = DeviceSession::FromProfile(cfg);
  auto reply = Send(session, withBody(session.NewRequest("PUT", POLICY), nlohmann::json{{"enabled", enabled}}.dump()));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  // One text: the screen would put a second blank between two.
  logging::Log().Debugln(
      std::string("Successfully updated the signed package deployment capability on the device to ") +
      (enabled ? "true" : "false"));
  return {};
}

util::Error getTrustAnchor(const config::ConfigManager& cfg) {
  auto reply = Get(cfg, TRUST_ANCHOR);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto decoded = DecodeReplyValue(reply->body);
  if (!decoded) return decoded.error();
  const nlohmann::json& info = *decoded;
  // Null passes as an anchor without information; text, numbers and arrays do not, since the loop
  // below needs names with values.
  if (!info.is_object() && !info.is_null()) {
    return logging::FailUnexpected(util::Error::New("The trust anchor information of the device is no JSON object"));
  }
  util::Println();
  util::Println("------------ Trust anchor info -----------");
  // A null reply leaves the heading with no lines under it and still counts as success.
  if (info.is_null()) return {};
  // nlohmann::json keeps object members sorted by name, so the lines come in that order and not in
  // the device's.
  for (const auto& [name, value] : info.items()) util::Printf("%s: %s\n", name, session::PlainValue(&value));
  return {};
}

// The length test must come first: for a shorter text the subtraction would wrap around and
// compare would throw. "a.tar" with ".tar" compares from position 5 - 4 = 1; "a.tgz" with
// ".tar.gz" stops at 5 < 7. Case counts, so "A.TAR" does not match ".tar".
bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The checks on the local file all run before a session is made, so a wrong path or name never
// reaches the device.
util::Error pushTrustAnchor(const config::ConfigManager& cfg, const std::string& path) {
  if (!util::Exists(path)) {
    logging::ShowRefusalLine("Trust anchor package [" + path + "] not found. Please check the path\n");
    return util::Error::New("Trust anchor not found");
  }
  if (!endsWith(path, ".tar") && !endsWith(path, ".tar.gz") && !endsWith(path, ".tgz")) {
    logging::ShowRefusalLine(
        "Trust anchor package file needs to be a tar ball containing trust_anchor.pem and info.txt\n");
    return util::Error::New("Invalid trust anchor package file");
  }
  // The type goes into the request's header, so it must be known before the request is built; a
  // file that cannot be sniffed ends the command here.
  auto contentType = session::SniffFileToSend(path);
  if (!contentType) return logging::FailUnexpected(contentType.error());
  auto session = DeviceSession::FromProfile(cfg);
  auto reply =
      Send(session, device::NewFileRequest(session, "POST", session::DevicePath(TRUST_ANCHOR), path, *contentType));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  util::Println("Response from the server: ", reply->body);
  return {};
}

// Sends the DELETE at once, without asking the user, and notes success in the debug log only.
util::Error deleteTrustAnchor(const config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto reply = Send(session, session.NewRequest("DELETE", TRUST_ANCHOR));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  logging::Log().Debugln("Successfully deleted the trust anchor on the platform");
  return {};
}

}  // namespace

// The lambdas fit functions of differing parameters to the one handler signature. Enable and
// disable are setPolicy with a fixed flag, and only the row that sets the trust anchor reads a
// command argument, the package path.
dispatch::HandlerTable SigningRows() {
  using dispatch::Needs;
  return {
      {keys::PLT_SIGN_PKG_GET, [](CommandContext&, config::ConfigManager& cfg) { return getPolicy(cfg); },
       Needs::ApiPrefix},
      {keys::PLT_SIGN_PKG_ENABLE, [](CommandContext&, config::ConfigManager& cfg) { return setPolicy(cfg, true); },
       Needs::ApiPrefix},
      {keys::PLT_SIGN_PKG_DISABLE, [](CommandContext&, config::ConfigManager& cfg) { return setPolicy(cfg, false); },
       Needs::ApiPrefix},
      {keys::PLT_SIGN_PKG_TA_GET, [](CommandContext&, config::ConfigManager& cfg) { return getTrustAnchor(cfg); },
       Needs::ApiPrefix},
      {keys::PLT_SIGN_PKG_TA_SET,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return pushTrustAnchor(cfg, ctx.Arg(0)); },
       Needs::ApiPrefix},
      {keys::PLT_SIGN_PKG_TA_DELETE, [](CommandContext&, config::ConfigManager& cfg) { return deleteTrustAnchor(cfg); },
       Needs::ApiPrefix},
  };
}

}  // namespace zarn::platform::cmd

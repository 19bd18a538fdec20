#include "session/token_service.hpp"

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "dispatch/errors.hpp"
#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::session {
namespace {

// The parser ends its message with the text it read last, which inside the reply may be the
// token itself: that part is left out.
std::string withoutTextRead(std::string message) {
  if (size_t at = message.find("; last read: "); at != std::string::npos) message.resize(at);
  return message;
}

// The reply must be an object whose members are all objects of texts.
util::Result<std::string> decodeToken(const std::string& body) {
  auto parsed = util::ParseJson(body);
  if (!parsed)
    return util::Error::New("Unable to decode the token service reply: " + withoutTextRead(parsed.error().Text()));
  nlohmann::json reply = std::move(*parsed);
  // JSON null decodes to "no members", as it does for a member or a text.
  if (reply.is_null()) return std::string();
  if (!reply.is_object()) return util::Error::New("Unable to decode the token service reply: not a JSON object");
  for (const auto& [name, member] : reply.items()) {
    if (member.is_null()) continue;
    if (!member.is_object()) {
      return util::Error::New("Unable to decode the token service reply: member \"" + name + "\" is not an object");
    }
    for (const auto& [field, value] : member.items()) {
      if (!value.is_string() && !value.is_null()) {
        return util::Error::New("Unable to decode the token service reply: \"" + name + "." + field +
                                "\" is not a text");
      }
    }
  }
  if (!reply.contains("token") || !reply["token"].is_object() || !reply["token"].contains("id") ||
      !reply["token"]["id"].is_string()) {
    return std::string();
  }
  return reply["token"]["id"].get<std::string>();
}

// The token service and the probe take a redirect for a failure to reach the device.
util::Result<net::Response> sendRefusingRedirects(const DeviceSession& session, const net::Request& req) {
  auto resp = session.Send(req);
  if (resp.ok() && net::IsRedirect(*resp)) return net::RedirectError(req, *resp);
  return resp;
}

}  // namespace

util::Error HandleAuthError(config::ConfigManager& cfg) {
  if (cfg.GetAPIPrefix().empty()) {
    if (util::Error failed = DetermineAPIPrefix(cfg)) return failed;
  }
  auto session = DeviceSession::FromProfile(cfg);
  net::Request req = session.NewAnonymousRequest("POST", "tokenservice");
  auto user = cfg.GetUserName();
  if (!user) return logging::FailUnexpected(user.error());
  auto password = cfg.GetPassword();
  if (!password) return logging::FailUnexpected(password.error());
  req.basicAuth = net::BasicAuth{*user, *password};
  auto resp = sendRefusingRedirects(session, req);
  if (!resp) return logging::FailUnexpected(resp.error());
  switch (resp->status) {
    case 200: {
      auto token = decodeToken(resp->body);
      if (!token) return logging::FailUnexpected(token.error());
      return logging::FailUnexpected(cfg.SetAuthToken(*token));
    }
    case 401:
      return dispatch::NewAuthenticationError();
    case 500:
      return dispatch::NewServer500Error(static_cast<int>(resp->status), resp->ContentType(), resp->body);
    default:
      return util::Error::New("Server returned " + std::to_string(resp->status));
  }
}

util::Error DetermineAPIPrefix(config::ConfigManager& cfg) {
  // A profile without a prefix would give an address like "https://host:443tokenservice":
  // probe the usual prefix instead and keep it when the device answers there.
  std::string prefix = cfg.GetAPIPrefix().empty() ? DEFAULT_API_PREFIX : cfg.GetAPIPrefix();
  DeviceSession session(cfg.GetURL(), prefix, "");
  net::Request req = session.NewAnonymousRequest("GET", "tokenservice");
  auto resp = sendRefusingRedirects(session, req);
  if (!resp) return logging::FailUnexpected(resp.error());
  switch (resp->status) {
    case 200:
    case 401:
      if (util::Error err = cfg.SetAPIPrefix(prefix)) return logging::FailUnexpected(err);
      break;
    case 404:
      util::Printf("Server returned 404 with %s. Is your API Prefix wrong?\n", req.url);
      util::Println("Try recreating the profile with correct value for api prefix..");
      break;
    case 500:
      util::Println(dispatch::NewServer500Error(500, resp->ContentType(), resp->body).Text());
      break;
    default:
      break;
  }
  return {};
}

void InstallDeviceAccess() { dispatch::SetDeviceAccess({DetermineAPIPrefix, HandleAuthError}); }

}  // namespace zarn::session

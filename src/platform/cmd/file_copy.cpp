// The platform's file copy: the device's copy service issues the key and user for scp.
#include <nlohmann/json.hpp>

#include "dispatch/keys.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/file_copy.hpp"
#include "platform/requests.hpp"
#include "session/device_session.hpp"

namespace zarn::platform::cmd {
namespace {

// The device issues the login on request: a POST without a body returns the key and the user, and
// both go to SCPConnect with the path from the command line. The copy starts only when both texts
// are there.
util::Error platformScp(const config::ConfigManager& cfg, const std::string& path) {
  auto session = session::DeviceSession::FromProfile(cfg);
  auto reply = Send(session, session.NewRequest("POST", "platform/scpservice"));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto decoded = DecodeReplyValue(reply->body);
  if (!decoded) return decoded.error();
  const nlohmann::json& access = *decoded;
  // A reply that is no object, an absent member and a member that is no text all give null, so one
  // test covers them. The pointers lead into decoded and must not outlive it.
  auto text = [&](const char* name) -> const nlohmann::json* {
    if (!access.is_object()) return nullptr;
    auto it = access.find(name);
    return it != access.end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* key = text("private_key");
  const nlohmann::json* user = text("user_name");
  if (!key || !user) {
    // The message names the members and leaves out the reply, which may hold a private key.
    return util::Error::New(
        "Unexpected reply from the device's copy service: no texts \"private_key\" and \"user_name\"");
  }
  return SCPConnect(cfg, key->get<std::string>(), user->get<std::string>(), "pscp", path);
}

}  // namespace

dispatch::HandlerTable FileCopyRows() {
  return {
      {dispatch::keys::PLT_SCP,
       [](dispatch::CommandContext& ctx, config::ConfigManager& cfg) { return platformScp(cfg, ctx.Arg(0)); },
       dispatch::Needs::ApiPrefix},
  };
}

}  // namespace zarn::platform::cmd

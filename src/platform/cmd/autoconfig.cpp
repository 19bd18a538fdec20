// The handlers of the autoconfigcli group and "platform reset": the router auto-configuration
// service's settings and database, and the reset of the hosting platform.
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/keys.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/requests.hpp"
#include "session/device_session.hpp"
#include "util/format.hpp"
#include "util/json_writer.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DeviceSession;
namespace keys = dispatch::keys;

const char* const AUTOCONFIG = "platform/autoconfigcli";
const char* const HYPHENS_37 = "-------------------------------------";
// What the debug dump shows for a secret.
const char* const MASKED = "\"******\"";

// The flags of "setconfig" that the command line names; the others stay unset.
struct AutoconfigOptions {
  bool enable = false;
  bool disable = false;
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::optional<std::string> password;
  std::optional<std::string> externalInterface;
  std::optional<std::string> externalInterfaceType;
};

AutoconfigOptions readAutoconfigOptions(const CommandContext& ctx) {
  AutoconfigOptions o;
  o.enable = ctx.IsSet("enable");
  o.disable = ctx.IsSet("disable");
  auto text = [&](const char* flag) {
    return ctx.IsSet(flag) ? std::optional<std::string>(ctx.String(flag)) : std::nullopt;
  };
  o.host = text("tovix-host");
  if (ctx.IsSet("tovix-port")) o.port = ctx.Int("tovix-port");
  o.password = text("tovix-exec-password");
  o.externalInterface = text("external-interface");
  o.externalInterfaceType = text("external-interface-type");
  return o;
}

// The settings object as sent, and the same object with the password masked for the dump.
struct SettingsBody {
  std::string body;
  std::string dump;
};

// The compact settings object of the named flags in the device's member order, or the misuse
// line to print instead (nothing is sent then).
std::variant<SettingsBody, const char*> settingsBody(const AutoconfigOptions& o) {
  if (o.enable && o.disable) return "Incorrect usage of flags. enable and disable flags are mutually exclusive";
  struct Member {
    const char* name;
    std::string value;  // JSON text
    bool secret = false;
  };
  std::vector<Member> members;
  if (o.enable || o.disable) members.push_back({"enabled", o.enable ? "true" : "false"});
  if (o.host) members.push_back({"tovix_host", util::JsonQuote(*o.host)});
  if (o.port) members.push_back({"tovix_port", std::to_string(*o.port)});
  if (o.password) members.push_back({"tovix_cli_exec_pwd", util::JsonQuote(*o.password), true});
  if (o.externalInterface) members.push_back({"external_interface", util::JsonQuote(*o.externalInterface)});
  if (o.externalInterfaceType) {
    const std::string& type = *o.externalInterfaceType;
    if (type != "intf" && type != "vlan" && type != "tag") {
      return "Incorrect usage of external-interface-type. Valid values are {intf|vlan|tag}";
    }
    members.push_back({"external_interface_type", util::JsonQuote(type)});
  }
  if (members.empty()) return "Atleast 1 command option has to be provided. Use help -h";
  SettingsBody out;
  for (const auto& m : members) {
    const std::string sep = out.body.empty() ? "{" : ",";
    const std::string name = util::JsonQuote(m.name) + ":";
    out.body += sep + name + m.value;
    out.dump += sep + name + (m.secret ? MASKED : m.value);
  }
  out.body += "}";
  out.dump += "}";
  return out;
}

util::Error getAndPrint(config::ConfigManager& cfg, const session::DevicePath& endpoint, const char* title) {
  auto reply = Get(cfg, endpoint);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  return PrintIndented(std::string(title) + "\n" + HYPHENS_37, reply->body);
}

util::Error getAutoconfigcli(CommandContext&, config::ConfigManager& cfg) {
  return getAndPrint(cfg, AUTOCONFIG, "Autoconfigcli Info: ");
}

util::Error getAutoconfigcliDB(CommandContext&, config::ConfigManager& cfg) {
  return getAndPrint(cfg, session::DevicePath(AUTOCONFIG).Fixed("/db"), "Autoconfigcli DB Info: ");
}

util::Error setAutoconfigcli(CommandContext& ctx, config::ConfigManager& cfg) {
  auto settings = settingsBody(readAutoconfigOptions(ctx));
  if (const char* const* misuse = std::get_if<const char*>(&settings)) {
    return logging::Refuse<logging::StepRefused>(util::Sprintln(*misuse));
  }
  auto& body = std::get<SettingsBody>(settings);
  auto session = DeviceSession::FromProfile(cfg);
  // No content type: the device reads the body as it is.
  net::Request req = session.NewRequest("PUT", AUTOCONFIG);
  req.body = std::move(body.body);
  req.dumpBody = std::move(body.dump);
  auto reply = Send(session, req);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto value = DecodeReplyValue(reply->body);
  if (!value) return value.error();
  auto indented = IndentedForm(*value);
  if (!indented) return indented.error();
  util::Print(std::string("Autoconfigcl: \n") + HYPHENS_37 + "\n" + *indented + "\n");
  return {};
}

// Resets the hosting platform to its factory defaults; the device's reply is printed as it came.
util::Error platformReset(CommandContext&, config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto reply = Send(session, session.NewRequest("POST", "reset"));
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  util::Println(reply->body);
  return {};
}

}  // namespace

dispatch::HandlerTable AutoconfigRows() {
  return {
      {keys::PLT_AC_GETCONFIG, getAutoconfigcli},
      {keys::PLT_AC_SETCONFIG, setAutoconfigcli},
      {keys::PLT_AC_DB_GETDB, getAutoconfigcliDB},
      {keys::PLT_RESET, platformReset},
  };
}

}  // namespace zarn::platform::cmd

// The handlers of the gateway's log services and object-store policies.
#include <nlohmann/json.hpp>

#include "device/payload_file.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/gateway/rest.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/text.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
namespace keys = dispatch::keys;

// The handlers print this with the address before they send, so the line is there when the
// transport fails too.
const char* const SENDING = "Sending HTTP request to  - ";
const char* const POLICIES = "objectstore/policies";

// The has members tell a flag given with an empty value from one not given at all, which the texts
// alone cannot show.
struct LogServiceOptions {
  std::string service, module, level;
  bool hasService = false, hasModule = false, hasLevel = false;
};

LogServiceOptions readLogServiceOptions(const CommandContext& ctx) {
  LogServiceOptions o;
  o.service = ctx.String("service");
  o.module = ctx.String("module");
  o.level = ctx.String("level");
  o.hasService = ctx.IsSet("service");
  o.hasModule = ctx.IsSet("module");
  o.hasLevel = ctx.IsSet("level");
  return o;
}

// Lists the modules of a service, or with a module and a level sets the module's level.
util::Error logServices(CommandContext& ctx, config::ConfigManager& cfg) {
  const LogServiceOptions o = readLogServiceOptions(ctx);
  // Only two combinations are valid: all three flags change a level, the service alone lists its
  // modules. A service with a module but no level, or any call without a service, makes both
  // values false and is refused with the help text.
  const bool change = o.hasService && o.hasModule && o.hasLevel;
  const bool list = o.hasService && !o.hasModule && !o.hasLevel;
  if (!change && !list) {
    util::Error refused = logging::Refuse<logging::StepRefused>(util::Sprintln("Incorrect usage of flags\n\n"));
    util::Print(ctx.CommandHelp());
    return refused;
  }
  DevicePath path("logs");
  // Both uses share the start of the path. For service "web" the list asks for the modules of
  // "web"; with module "core" and level "DEBUG" the path goes on to "core" and carries level=DEBUG
  // as its query.
  path.Segment(o.service).Fixed("/modules");
  if (change) path.Segment(o.module).Query("level", o.level);
  // A refused name was printed when the path was built: nothing goes out, not even its address.
  if (path.Refusal()) return path.Refusal();
  net::Request req = gateway::NewRequest(cfg, change ? "POST" : "GET", path);
  util::Println(SENDING, req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  if (change) {
    util::Println("Successfully changed the log level of ", o.module, " to ", o.level);
    return {};
  }
  // A list reply is printed by the helper itself; the return value is empty on success, and a body
  // it cannot print becomes a logging::Unexpected error.
  return logging::FailUnexpected(util::PrettyPrintHttpResponse(resp->body));
}

// The first argument stands where logServices puts the service, the second names the logger. The
// gateway's body is printed as received, not re-indented.
util::Error getLoggerLogLevel(CommandContext& ctx, config::ConfigManager& cfg) {
  DevicePath path("logs");
  path.Segment(ctx.Arg(0)).Fixed("/loggers").Segment(ctx.Arg(1));
  if (path.Refusal()) return path.Refusal();
  net::Request req = gateway::NewRequest(cfg, "GET", path);
  util::Println(SENDING, req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  // Stands before the status check, so the number is shown for refused replies as well.
  util::Println("HTTP response - ", static_cast<int64_t>(resp->status));
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  util::Println(resp->body);
  return {};
}

// Same path as getLoggerLogLevel, but the method is POST and the new level travels in the query;
// the request has no body.
util::Error changeLogLevel(CommandContext& ctx, config::ConfigManager& cfg) {
  DevicePath path("logs");
  path.Segment(ctx.Arg(0)).Fixed("/loggers").Segment(ctx.Arg(1)).Query("level", ctx.Arg(2));
  if (path.Refusal()) return path.Refusal();
  net::Request req = gateway::NewRequest(cfg, "POST", path);
  util::Println(SENDING, req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  util::Println("Successfully changed the log level");
  util::Println(resp->body);
  return {};
}

// A policy request: the content type "application/json" whether or not a body goes with it.
net::Request policyRequest(const config::ConfigManager& cfg, std::string method, const DevicePath& path) {
  net::Request req = gateway::NewRequest(cfg, std::move(method), path);
  req.headers.emplace_back("Content-Type", "application/json");
  // The address is printed here and not in the policy handlers, so a path with a user's name in it
  // has to pass its Refusal test before this call.
  util::Println(SENDING, req.url);
  return req;
}

util::Error listPolicies(CommandContext&, config::ConfigManager& cfg) {
  // The path is a constant without any argument in it, so there is no Refusal test as in
  // deletePolicy.
  auto resp = gateway::Send(policyRequest(cfg, "GET", POLICIES));
  if (!resp) return resp.error();
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  util::Println("Object store policies are as follows: ");
  util::Println(resp->body);
  return {};
}

util::Error deletePolicy(CommandContext& ctx, config::ConfigManager& cfg) {
  DevicePath path(POLICIES);
  path.Segment(ctx.Arg(0));
  if (path.Refusal()) return path.Refusal();
  auto resp = gateway::Send(policyRequest(cfg, "DELETE", path));
  if (!resp) return resp.error();
  // 204 counts as success here, unlike in the other handlers. Such a reply has no body, so the
  // line printed after the success message is then empty.
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 204})) return err;
  util::Println("Successfully deleted Policy");
  util::Println(resp->body);
  return {};
}

// The payload file is sent as it is, also when it is no JSON object (the warning says so).
util::Error createPolicy(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string payload = ctx.String("payload");
  std::string body;
  // The flag is optional: without it the POST still goes out, with an empty body.
  if (!payload.empty()) {
    util::Printf("Payload file : %s. Will pass it in request body..\n", payload);
    auto text = device::ReadPayloadFile(payload);
    // A file that cannot be read ends the command before any request; only the content is judged
    // leniently.
    if (!text) return logging::FailUnexpected(text.error());
    body = std::move(*text);
    // Parsed for the warning only, body itself stays untouched. Where readNetworkPayload accepts a
    // null, this test warns about it, since null is no object.
    auto value = util::ReadJson(body);
    // Sent all the same: the gateway judges it.
    if (value.is_discarded() || !value.is_object()) {
      std::string line = device::InvalidPayloadLine(body);
      // Warnln ends the line itself, so the line end that closes the text is taken off first.
      line.pop_back();
      logging::Log().Warnln(line);
    }
  }
  net::Request req = policyRequest(cfg, "POST", POLICIES);
  // The body is added after policyRequest has printed the address, and before Send.
  req.body = std::move(body);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  util::Println("Successfully created Policy");
  util::Println(resp->body);
  return {};
}

// Builds the rows of the log handlers, which all need the gateway set-up. The policy rows are
// written out in the table because their need differs.
dispatch::HandlerRow row(const char* key, util::Error (*fn)(CommandContext&, config::ConfigManager&)) {
  return {key, fn, dispatch::Needs::Gateway};
}

}  // namespace

dispatch::HandlerTable GatewayRows() {
  return {
      row(keys::SERVICE_INFRASTRUCTURE_LOGSERVICE, logServices),
      row(keys::SERVICE_INFRASTRUCTURE_LOGGER_GET_LEVEL, getLoggerLogLevel),
      row(keys::SERVICE_INFRASTRUCTURE_LOGGER_SET_LEVEL, changeLogLevel),
      // The policy commands use the gateway settings and token that the profile holds, without
      // the set-up: none of their groups ever ran it.
      {keys::SERVICE_OSPOLICY_LIST, listPolicies, dispatch::Needs::ApiPrefix},
      {keys::SERVICE_OSPOLICY_DELETE, deletePolicy, dispatch::Needs::ApiPrefix},
      {keys::SERVICE_OSPOLICY_CREATE, createPolicy, dispatch::Needs::ApiPrefix},
  };
}

}  // namespace zarn::platform::cmd

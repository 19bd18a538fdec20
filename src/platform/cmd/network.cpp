// The handlers of the network group: networks, hosting bridges, the network configuration, the
// default network and the MAC and port registries of the device.
#include <nlohmann/json.hpp>

#include "dispatch/keys.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/documents.hpp"
#include "platform/cmd/tables.hpp"
#include "session/device_session.hpp"
#include "session/plain_text.hpp"
#include "session/status.hpp"
#include "util/format.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using nlohmann::json;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;
namespace keys = dispatch::keys;

const char* const NETWORKS = "platform/networks";
const char* const BRIDGES = "platform/networks/hosting_bridges";
const char* const NETWORK_CONFIG = "platform/network_config";
const char* const DEFAULT_NETWORK = "platform/networks/default_network";
const char* const HYPHENS_29 = "-----------------------------\n";
const char* const HYPHENS_37 = "-------------------------------------\n";

// The text ends with a line end because printDocumentReply puts the document directly behind the
// banner; without it the first brace would stand on the line of hyphens.
std::string banner37(const char* title) { return std::string(title) + "\n" + HYPHENS_37; }

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    // nlohmann::json keeps signed, unsigned and floating-point numbers as three kinds; the default
    // gives them one name.
    default:
      return "number";
  }
}

// The first JSON value of a 200 reply as a list (null is an empty one); any other kind, or no
// JSON, is a logging::Unexpected error.
util::Result<json> decodeList(const net::Response& reply, const char* what) {
  auto value = decodedReply(reply);
  if (!value) return value.error();
  if (value->is_null()) return json::array();
  if (!value->is_array()) {
    // The message names the kind that came and the list that was wanted: an object in reply to
    // listNetworks reads "cannot read a JSON object as the list of networks".
    return logging::FailUnexpected(
        util::Error::New("cannot read a JSON " + kindName(*value) + " as the list of " + what));
  }
  return std::move(*value);
}

// A member in its plain text form; "<nil>" when it is absent.
std::string memberText(const json& element, const char* name) {
  // element has to be an object, which both callers test first. A member that holds JSON null is
  // not absent: it goes to PlainText like any other value.
  auto it = element.find(name);
  return it == element.end() ? std::string("<nil>") : session::PlainText(*it);
}

// Runs over the list twice: the first pass only checks the elements, the second prints them, so an
// error in the last element cannot follow a half-printed list.
util::Error listNetworks(CommandContext&, config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", NETWORKS));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200})) return err;
  auto decoded = decodeList(*resp, "networks");
  if (!decoded) return decoded.error();
  const json& list = *decoded;
  // The line shows members of each element: a list with anything but objects is not one the
  // tool can show, and none of it is printed.
  for (const auto& element : list) {
    if (!element.is_object()) {
      return logging::FailUnexpected(util::Error::New("cannot read a JSON " + kindName(element) + " as a network"));
    }
  }
  // Reached for a null reply too, which decodeList has turned into an empty list.
  if (list.empty()) {
    util::Println("No networks available");
    return {};
  }
  util::Println("List of networks: ");
  int number = 0;
  for (const auto& element : list) {
    // The number is raised before it is printed, so the first line is 1. Names are padded to 15
    // columns: "br0" gets 12 blanks, while a longer name is printed whole and pushes the rest of
    // its line to the right.
    util::Printf("%2d. name=>%-15s :: type=>%s, source_bridge=>%s\n", ++number, memberText(element, "name"),
                 memberText(element, "network_type"), memberText(element, "source_linux_bridge"));
  }
  return {};
}

// Keeps the decoded value instead of calling indentedReply, because the heading needs the
// network's name from it as well as the indented text.
util::Error getNetworkInfo(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(NETWORKS).Segment(id)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  // NotFound hands the kind and the name to HandleReplyStatus for its not-found line; the requests
  // without a name in their path leave it out.
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{"Network", id})) return err;
  auto value = decodedReply(*resp);
  if (!value) return value.error();
  auto indented = indentedJson(*value);
  if (!indented) return indented.error();
  // A 200 reply can still be a list, a text or null. memberText looks the name up among the
  // members of an object, so anything else is refused before the heading is printed.
  if (!value->is_object()) {
    return logging::Refuse<logging::StepRefused>(util::Sprintf("Error getting information for the network: %s\n", id));
  }
  util::Printf("Details of the network: %s\n%s", memberText(*value, "name"), HYPHENS_29);
  util::Print(*indented + "\n");
  return {};
}

// The bridges are printed as one JSON document, so the kind of each element does not matter and is
// not tested as in listNetworks.
util::Error listBridges(CommandContext&, config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", BRIDGES));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200})) return err;
  auto list = decodeList(*resp, "hosting bridges");
  if (!list) return list.error();
  if (list->empty()) {
    util::Println("No hosting bridges available");
    return {};
  }
  // Encoded before the heading goes out, so a failure here prints no heading without a list.
  auto indented = indentedJson(*list);
  if (!indented) return indented.error();
  util::Println("List of hosting bridges: ");
  util::Print(*indented + "\n");
  return {};
}

util::Error getBridgeInfo(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(BRIDGES).Segment(id)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{"Bridge", id})) return err;
  // No member is picked out of the reply, so any JSON value is shown, where getNetworkInfo insists
  // on an object.
  auto indented = indentedReply(*resp);
  if (!indented) return indented.error();
  util::Print(std::string("Bridge Details: \n") + HYPHENS_29 + *indented + "\n");
  return {};
}

// The payload is read and checked before the session is made: a bad file ends the command without
// a request to the device.
util::Error createNetwork(CommandContext& ctx, config::ConfigManager& cfg) {
  auto payload = readNetworkPayload(ctx.Arg(0));
  if (!payload) return payload.error();
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(payloadRequest(session, "POST", BRIDGES, std::move(*payload)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  // Handled ahead of HandleReplyStatus because a creation has no bridge name to give to NotFound;
  // the refusal is this general line instead.
  if (resp->status == 404) {
    return logging::Refuse<logging::StepRefused>(std::string("Resource not found!"));
  }
  if (util::Error err = HandleReplyStatus(*resp, {200, 201})) return err;
  // The address of the new bridge comes from the reply's header, not from its body. The body is
  // printed below as received, so it need not be JSON.
  util::Println("Network creation successful. Bridge is available at : ", resp->Header("Content-Location"));
  util::Print(resp->body + "\n");
  return {};
}

// The bridge is the first argument and the payload file the second, while createNetwork has the
// file first. The reply's body is not shown.
util::Error editNetwork(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  auto payload = readNetworkPayload(ctx.Arg(1));
  if (!payload) return payload.error();
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(payloadRequest(session, "PUT", DevicePath(BRIDGES).Segment(id), std::move(*payload)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200, 201}, NotFound{"Bridge", id})) return err;
  util::Println("Operation successful!");
  return {};
}

// The argument names a bridge, not a single network, and the request goes out without a question
// to the user. Only 200 counts as success.
util::Error deleteNetwork(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("DELETE", DevicePath(BRIDGES).Segment(id)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{"Bridge", id})) return err;
  util::Printf("Networks on bridge %s deleted successfully!\n", id);
  return {};
}

util::Error getNetworkConfig(CommandContext&, config::ConfigManager& cfg) {
  // banner37 returns a temporary and the callee takes a view of it. The temporary lives until the
  // call has returned, so the view must not be kept any longer.
  return showPlatformDocument(cfg, NETWORK_CONFIG, banner37("Current Network Configuration: "));
}

util::Error getMacRegistry(CommandContext&, config::ConfigManager& cfg) {
  return showPlatformDocument(cfg, "platform/macregistry", banner37("Mac Registry: "));
}

util::Error getPortRegistry(CommandContext&, config::ConfigManager& cfg) {
  return showPlatformDocument(cfg, "platform/portregistry", banner37("Port Registry: "));
}

util::Error getDefaultNetwork(CommandContext&, config::ConfigManager& cfg) {
  return showPlatformDocument(cfg, DEFAULT_NETWORK, banner37("Default Network: "));
}

// Sends the payload file as the new document and prints the document the device gives back.
util::Error setDocument(CommandContext& ctx, config::ConfigManager& cfg, const char* endpoint, const char* title) {
  auto payload = readNetworkPayload(ctx.Arg(0));
  if (!payload) return payload.error();
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(payloadRequest(session, "PUT", endpoint, std::move(*payload)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  return printDocumentReply(*resp, banner37(title));
}

// Writes to the path that getNetworkConfig reads; only the title tells the printed result from a
// plain query.
util::Error setNetworkConfig(CommandContext& ctx, config::ConfigManager& cfg) {
  return setDocument(ctx, cfg, NETWORK_CONFIG, "Updated Network Configuration: ");
}

// Uses the same path and the same title as getDefaultNetwork, so both commands print the document
// in the same form.
util::Error setDefaultNetwork(CommandContext& ctx, config::ConfigManager& cfg) {
  return setDocument(ctx, cfg, DEFAULT_NETWORK, "Default Network: ");
}

}  // namespace

// The handlers are in the unnamed namespace, so this table is the way to reach them from outside.
// The rows state no dispatch::Needs and so leave it at its default.
dispatch::HandlerTable NetworkRows() {
  return {
      {keys::PLT_NETWORK_LIST, listNetworks},
      {keys::PLT_NETWORK_INFO, getNetworkInfo},
      {keys::PLT_NETWORK_BRIDGE_LIST, listBridges},
      {keys::PLT_NETWORK_BRIDGE_INFO, getBridgeInfo},
      {keys::PLT_NETWORK_BRIDGE_CREATE, createNetwork},
      {keys::PLT_NETWORK_BRIDGE_EDIT, editNetwork},
      {keys::PLT_NETWORK_BRIDGE_DELETE, deleteNetwork},
      {keys::PLT_NETWORK_GETCONFIG, getNetworkConfig},
      {keys::PLT_NETWORK_GETMACREGISTRY, getMacRegistry},
      {keys::PLT_NETWORK_GETPORTREGISTRY, getPortRegistry},
      {keys::PLT_NETWORK_GETDEFAULTNETWORK, getDefaultNetwork},
      {keys::PLT_NETWORK_SETCONFIG, setNetworkConfig},
      {keys::PLT_NETWORK_SETDEFAULTNETWORK, setDefaultNetwork},
  };
}

}  // namespace zarn::platform::cmd

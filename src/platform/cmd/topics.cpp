// The messaging topic handlers of their own: topic creation, and the WebSocket publish and
// subscription (deletion and the REST publish are provisioning handlers on the topic keys).
#include <memory>

#include "dispatch/keys.hpp"
#include "logging/outcome.hpp"
#include "net/websocket.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/gateway/rest.hpp"
#include "session/file_body.hpp"
#include "util/format.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
namespace keys = dispatch::keys;

// The object's word is unused: the creation prints a line of its own.
util::Error createTopic(CommandContext& ctx, config::ConfigManager& cfg, const gateway::GatewayObject& object) {
  DevicePath path(object.path);
  path.Segment(ctx.Arg(0));
  // A refused name was printed when the path was built: nothing goes out, not even its address.
  if (path.Refusal()) return path.Refusal();
  net::Request req = gateway::NewRequest(cfg, "POST", path);
  req.headers.emplace_back("Content-Type", "application/json");
  util::Println("Sending HTTP request to  - ", req.url);
  auto resp = gateway::Send(req);
  if (!resp) return resp.error();
  if (util::Error err = gateway::HandleStatus(cfg, *resp, {200, 201})) return err;
  util::Println("Successfully added Topic");
  util::Println(resp->body);
  return {};
}

// The WebSocket endpoint below the gateway: always wss, whatever scheme the REST requests use.
std::string socketUrl(const config::ConfigManager& cfg, const std::string& endpoint) {
  const auto& mw = cfg.GetMiddleware();
  const std::string host = mw.mw_ip.find(':') != std::string::npos ? "[" + mw.mw_ip + "]" : mw.mw_ip;
  return "wss://" + host + ":" + mw.mw_port + mw.mw_baseuri + endpoint;
}

// The connection with the origin and the gateway token; each failure is printed and refused.
util::Result<std::unique_ptr<net::WebSocket>> dial(const config::ConfigManager& cfg, const std::string& endpoint) {
  net::WebSocketOptions o;
  o.url = socketUrl(cfg, endpoint);
  o.origin = "http://localhost/";
  o.headers.emplace_back("Authorization", "Bearer " + cfg.GetMiddleware().mw_access_token);
  if (auto parsed = net::ParseWebSocketUrl(o.url); !parsed) {
    return logging::Refuse(util::Sprintln("err is new config ", parsed.error().Text()));
  }
  auto ws = net::WebSocket::Dial(o);
  if (!ws) {
    return logging::Refuse(util::Sprintln("Error in Dialling ", ws.error().Text()));
  }
  return std::move(*ws);
}

util::Error publishIntoSocket(CommandContext& ctx, config::ConfigManager& cfg) {
  auto ws = dial(cfg, "topics/publish");
  if (!ws) return ws.error();
  auto file = session::OpenFileToSend(ctx.Arg(0));
  if (!file) return logging::Refuse(util::Sprintln(file.error().Text()));
  // Streamed: a file larger than memory goes too.
  const net::MessageSent sent = (*ws)->SendFileMessageAndClose(file->get());
  // Also after a failure: what went out before it.
  util::Println("No of characters written ", static_cast<int64_t>(sent.bytes));
  if (sent.error) {
    return logging::Refuse(util::Sprintln("Error in publishing to the topic\n ", sent.error.Text()));
  }
  return {};
}

util::Error subscribeFromSocket(CommandContext& ctx, config::ConfigManager& cfg) {
  const DevicePath endpoint = DevicePath("topics").Segment(ctx.Arg(0));
  // A refused topic name goes nowhere: the refusal was printed when the path was built.
  if (endpoint.Refusal()) return endpoint.Refusal();
  auto ws = dial(cfg, endpoint.Text());
  if (!ws) return ws.error();
  // One buffer for every read; each read stays within one message.
  auto buffer = std::make_unique<char[]>(512);
  for (;;) {
    auto n = (*ws)->ReadSome(buffer.get(), 512);
    if (!n) {
      return logging::Refuse(util::Sprintln("Error in reading ", n.error().Text()));
    }
    util::Print(std::string(buffer.get(), *n) + "\n");
  }
}

}  // namespace

dispatch::HandlerTable TopicRows() {
  return {
      {keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE,
       dispatch::Bind(createTopic, gateway::GatewayObject{"topics", ""}), dispatch::Needs::Gateway},
      {keys::SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_PUBLISH, publishIntoSocket, dispatch::Needs::Gateway},
      {keys::SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_SUBSCRIBE, subscribeFromSocket, dispatch::Needs::Gateway},
  };
}

}  // namespace zarn::platform::cmd

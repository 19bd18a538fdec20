/*
 * Brings a profile to the point where gateway commands can run: connection settings first, then an
 * access token, each step skipped when its result is already stored. The port takes two device
 * requests, the capability document that yields the service id and then that service's record with
 * its port mappings. The token takes two more, a client registration whose reply supplies the
 * credentials for the token request. Errors whose line has already been shown are recognised with
 * logging::ShownWhenMade and handed up unchanged; the others get their line from logging::Refuse
 * on the way.
 */
#include "platform/gateway/setup.hpp"

#include <functional>

#include "device/platform_cap.hpp"
#include "dispatch/errors.hpp"
#include "dispatch/profile_override.hpp"
#include "logging/outcome.hpp"
#include "platform/gateway/rest.hpp"
#include "session/device_session.hpp"
#include "session/token_service.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/stdin_reader.hpp"
#include "util/text.hpp"

namespace zarn::platform::gateway {
namespace {

using nlohmann::json;
using session::DevicePath;
using session::DeviceSession;

const char* const DEFAULT_BASE_PATH = "/api/v1/mw/";
const char* const DEFAULT_SCHEME = "https";
// Offered only by the prompts of InitializeMiddlewareInfo; UpdateMiddlewareInfo reads the port
// from the device instead.
const char* const DEFAULT_PORT = "40001";
const char* const REGISTRATION_NOT_FOUND = "Error. URL for registeration of app is not found!\n";

// A plain error, which UpdateMiddlewareInfo turns into a refusal carrying the same text.
util::Error noPortMapping() { return util::Error::New("No port mapping of the NorthBound service was found"); }

util::Error server500(const net::Response& resp) {
  return dispatch::NewServer500Error(static_cast<int>(resp.status), resp.ContentType(), resp.body);
}

// Only a failed exchange becomes an error here. A reply of whatever status counts as a result, so
// the callers must look at the status themselves.
util::Result<net::Response> send(const DeviceSession& session, const net::Request& req) {
  auto resp = session.Send(req);
  if (!resp) return logging::FailUnexpected(resp.error());
  return resp;
}

// A request to Velk with the profile's device token. A new profile has none and a stored one
// expires, so a 401 obtains a new one through the token service, as the dispatcher does, and the
// request goes once more with it; the second reply, or the 401 when no token came, is the answer.
util::Result<net::Response> sendToVelk(config::ConfigManager& cfg,
                                       const std::function<net::Request(const DeviceSession&)>& make) {
  const DeviceSession session = DeviceSession::FromProfile(cfg);
  auto resp = send(session, make(session));
  if (!resp || resp->status != 401) return resp;
  // An error that was already shown ends the command. Otherwise the first 401 is handed back as a
  // normal reply, and the caller turns it into its authentication error.
  if (util::Error err = session::HandleAuthError(cfg)) {
    if (logging::ShownWhenMade(err)) return err;
    return resp;
  }
  // The first session was read before the token was renewed, so both the session and the request
  // are built again. This is why callers pass a function and not a finished request, and why that
  // function must be able to run twice.
  const DeviceSession fresh = DeviceSession::FromProfile(cfg);
  return send(fresh, make(fresh));
}

// The gateway's service id: the last installed service, walking the compute nodes in order,
// that provides an id holding "nbi".
std::string gatewayServiceId(const device::PlatformCap& cap) {
  // The break leaves only the loop over the ids of one service, so later services still replace
  // the id. If services A and B both provide an "nbi" id, in that order, B is the answer; with no
  // match the id stays empty, which GetMiddlewarePort refuses.
  std::string id;
  for (const auto& node : cap.ComputeNodes) {
    for (const auto& svc : node.InstalledServices) {
      for (const auto& p : svc.Provides) {
        if (p.Id.find("nbi") != std::string::npos) {
          id = svc.ServiceId;
          break;
        }
      }
    }
  }
  return id;
}

// "networkinfo" -> "eth0" -> "port_mappings" -> "tcp": lists of integers. Absent members give no
// pairs; members of another kind are an error.
util::Result<std::vector<std::vector<int64_t>>> tcpPairs(const std::string& body) {
  json doc = util::ReadJson(body);
  if (doc.is_discarded()) return util::Error::New("the service record is no JSON");
  const json* at = &doc;
  for (const char* name : {"networkinfo", "eth0", "port_mappings", "tcp"}) {
    // The kind is tested before each step down, so null at some level means no pairs while a
    // string or list there is an error. For {"networkinfo":{"eth0":null}} the third round, looking
    // for "port_mappings", finds null and returns the empty list. The name in the error text is
    // the member being looked for inside the wrong value.
    if (at->is_null()) return std::vector<std::vector<int64_t>>{};
    if (!at->is_object()) return util::Error::New(std::string("the member holding \"") + name + "\" is no object");
    auto it = at->find(name);
    if (it == at->end()) return std::vector<std::vector<int64_t>>{};
    // Points into doc and copies nothing, so doc must stay alive and unchanged until the pairs are
    // read.
    at = &*it;
  }
  std::vector<std::vector<int64_t>> pairs;
  if (at->is_null()) return pairs;
  if (!at->is_array()) return util::Error::New("\"tcp\" is no list");
  for (const json& pair : *at) {
    if (!pair.is_array() && !pair.is_null()) return util::Error::New("a port pair of \"tcp\" is no list");
    std::vector<int64_t> numbers;
    // A null pair is kept as an empty list; the size test in GetMiddlewarePort then passes over
    // it.
    if (pair.is_array()) {
      for (const json& n : pair) {
        // A number with a fraction part, such as 443.0, is stored as floating point and refused
        // here too.
        if (!n.is_number_integer()) return util::Error::New("a port of \"tcp\" is no integer");
        numbers.push_back(n.get<int64_t>());
      }
    }
    pairs.push_back(std::move(numbers));
  }
  return pairs;
}

// An answer's first word, or the default for an empty answer.
std::string ask(const std::string& fallback) {
  std::string word = util::ReadWord();
  return word.empty() ? fallback : word;
}

// A reply of the OAuth service decoded as JSON; one that is no JSON is reported without quoting
// it, since it may hold the client secret or the token.
std::optional<json> decodeOAuthReply(const std::string& body) {
  json doc = util::ReadJson(body);
  if (doc.is_discarded()) {
    logging::ShowRefusalLine(util::Sprintln("Unmarshalling error", "the reply is no JSON"));
    return std::nullopt;
  }
  return doc;
}

}  // namespace

// The override object lives until the function returns, so both steps work on the same profile.
// The token step runs only after the settings are complete, so no client is registered for a
// profile whose port could not be found.
util::Error SetUpGateway(config::ConfigManager& cfg, const std::string& profile) {
  // The set-up works on the profile that the dispatcher will make the command's.
  dispatch::ProfileOverride inUse(cfg, profile, dispatch::ProfileOverride::Say::Nothing);
  if (util::Error err = CheckMiddlewareProfile(cfg)) return err;
  return CheckMiddlewareAccessToken(cfg);
}

util::Error CheckMiddlewareProfile(config::ConfigManager& cfg) {
  const config::Middleware m = cfg.GetMiddleware();
  // One empty setting is enough to run the whole completion, which also overwrites the address,
  // base path and scheme that were filled in. With a stored scheme "http", port "8443" and an
  // empty base path, the result has "https" and keeps "8443".
  if (!m.mw_baseuri.empty() && !m.mw_ip.empty() && !m.mw_port.empty() && !m.mw_urlscheme.empty()) return {};
  util::Println("Initializing NorthBound interface profile");
  auto completed = UpdateMiddlewareInfo(cfg);
  if (!completed) return completed.error();
  return logging::FailUnexpected(cfg.SetMiddleware(*completed));
}

util::Result<config::Middleware> UpdateMiddlewareInfo(config::ConfigManager& cfg) {
  // Starting from the stored settings carries the access token over into the completed ones.
  config::Middleware m = cfg.GetMiddleware();
  m.mw_baseuri = DEFAULT_BASE_PATH;
  m.mw_ip = cfg.GetIP();
  m.mw_urlscheme = DEFAULT_SCHEME;
  if (m.mw_port.empty()) {
    auto port = GetMiddlewarePort(cfg);
    // An error already shown goes up as it is, since refusing it again would print a second line.
    // One that was not shown, such as the missing port mapping, gets its line here.
    if (!port && logging::ShownWhenMade(port.error())) return port.error();
    if (!port) return logging::Refuse(util::Sprintln(port.error().Text()));
    m.mw_port = std::to_string(*port);
  }
  return m;
}

// Runs in two stages: the capability reply gives the service id, and the record of that service
// gives the port. Each stage judges its reply's status before reading the body.
util::Result<int64_t> GetMiddlewarePort(config::ConfigManager& cfg) {
  auto sentCaps =
      sendToVelk(cfg, [](const DeviceSession& session) { return session.NewRequest("GET", "platform/capability"); });
  if (!sentCaps) return sentCaps.error();
  const net::Response& caps = *sentCaps;
  // sendToVelk has already tried to renew the device token, so a 401 that arrives here is final.
  if (caps.status == 401) return dispatch::NewAuthenticationError();
  if (caps.status == 500) return server500(caps);
  if (caps.status != 200) {
    logging::ShowRefusalLine(
        util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(caps.status)));
    return noPortMapping();
  }
  const std::string id = gatewayServiceId(device::DecodePlatformCap(caps.body));
  util::Println("Service id idenitified is ", id);
  if (id.empty()) return logging::Refuse(util::Sprintln("Middleware Service not found on Velk"));

  const std::string services = cfg.GetServicesEndpointName();
  // The references captured here stay valid because sendToVelk calls the function, once or twice,
  // before it returns. The id comes from the device's reply, so it enters the path through Segment
  // and not as fixed text.
  auto sentRecord = sendToVelk(cfg, [&id, &services](const DeviceSession& session) {
    return session.NewRequest("GET", DevicePath(services).Segment(id));
  });
  if (!sentRecord) return sentRecord.error();
  const net::Response& record = *sentRecord;
  if (record.status == 401) return dispatch::NewAuthenticationError();
  if (record.status == 500) return server500(record);
  if (record.status == 404) {
    logging::ShowRefusalLine("Error. 404 Not found!\n");
    return noPortMapping();
  }
  if (record.status != 200) {
    logging::ShowRefusalLine(
        util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(record.status)));
    // When the body cannot be printed, that error takes the place of the missing port mapping.
    if (util::Error failed = logging::FailUnexpected(util::PrettyPrintHttpResponse(record.body))) return failed;
    return noPortMapping();
  }
  auto pairs = tcpPairs(record.body);
  if (!pairs) return logging::Refuse(util::Sprintln("JSON unmarsahl error  " + pairs.error().Text()));
  std::optional<int64_t> port;
  // Later matches replace earlier ones. For [443,40001], [80,8080], [443,40002] a line is printed
  // for the first and the third pair, and 40002 is returned. The size is tested first because a
  // pair may be empty.
  for (const auto& pair : *pairs) {
    // A pair without a second number names no port on the device.
    if (pair.size() < 2 || pair[0] != 443) continue;
    util::Println("NorthBound service port mapping is ", util::Sprintf("[%d %d]", pair[0], pair[1]));
    port = pair[1];
  }
  if (!port) return noPortMapping();
  return *port;
}

// The defaults offered are the profile's host and the constants above, not the stored settings, so
// empty answers replace whatever was stored. Answers are read in the order of the prompts.
config::Middleware InitializeMiddlewareInfo(const config::ConfigManager& cfg) {
  config::Middleware m = cfg.GetMiddleware();
  const std::string host = cfg.GetIP();
  util::Println("Enter the North bound gateway IP address[", host, "] : ");
  m.mw_ip = ask(host);
  util::Print(std::string("Enter the North bound gateway Port[") + DEFAULT_PORT + "]: ");
  m.mw_port = ask(DEFAULT_PORT);
  util::Print(std::string("Enter the North bound gateway api prefix[") + DEFAULT_BASE_PATH + "]:");
  m.mw_baseuri = ask(DEFAULT_BASE_PATH);
  util::Print(std::string("Enter the North bound gateway URL scheme[") + DEFAULT_SCHEME + "]:");
  m.mw_urlscheme = ask(DEFAULT_SCHEME);
  return m;
}

util::Error CheckMiddlewareAccessToken(config::ConfigManager& cfg) {
  // A stored token is only tested for being present. One that the gateway rejects is cleared by
  // HandleStatus on a 401, and the next run then comes past this line and obtains a new one.
  if (!GetMiddlewareAccessToken(cfg).empty()) return {};
  auto client = RegisterApp(cfg, "zarnctl_" + cfg.GetCurrentProfileName());
  if (!client && logging::ShownWhenMade(client.error())) return client.error();
  if (!client) return logging::Refuse(util::Sprintln(client.error().Text()));
  auto token = ObtainAccessToken(cfg, *client);
  if (!token && logging::ShownWhenMade(token.error())) return token.error();
  // An empty token without an error means that no usable client record or token came back. There
  // is no error text to quote in that case, so the line shows "<nil>".
  if (!token || token->empty()) {
    return logging::Refuse(
        util::Sprintln("Error obtaining access token:  " + (token ? std::string("<nil>") : token.error().Text())));
  }
  return SetMiddlewareAccessToken(cfg, *token);
}

util::Result<std::optional<json>> RegisterApp(config::ConfigManager& cfg, const std::string& identity) {
  auto sent = sendToVelk(cfg, [&identity](const DeviceSession& session) {
    net::Request req = session.NewRequest("POST", "oauth/clients");
    req.form = net::Headers{{"app_id", identity}};
    return req;
  });
  if (!sent) return sent.error();
  const net::Response& resp = *sent;
  switch (resp.status) {
    case 200: {
      util::Println("Registration Successful for application ", identity);
      auto doc = decodeOAuthReply(resp.body);
      // Only an object is handed on, because ObtainAccessToken looks up members in it. Any other
      // JSON value counts as no client record.
      if (doc && doc->is_object()) return std::optional<json>(std::move(*doc));
      return std::optional<json>();
    }
    case 401:
      return dispatch::NewAuthenticationError();
    case 500:
      return server500(resp);
    case 404:
      logging::ShowRefusalLine(REGISTRATION_NOT_FOUND);
      return std::optional<json>();
    default:
      logging::ShowRefusalLine(
          util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(resp.status)));
      return std::optional<json>();
  }
}

util::Result<std::string> ObtainAccessToken(const config::ConfigManager& cfg, const std::optional<json>& client) {
  util::Println("Obtaining access token.. ");
  if (!client) return std::string();
  auto id = client->find("client_id");
  auto secret = client->find("client_secret");
  // Both members must be strings before they are read below, since nlohmann's get throws on a
  // value of another kind.
  if (id == client->end() || !id->is_string() || secret == client->end() || !secret->is_string()) {
    return std::string();
  }
  const DeviceSession session = DeviceSession::FromProfile(cfg);
  // The client proves itself with its id and secret as basic authentication, so the request
  // carries no device token. It goes through send and not sendToVelk: renewing the device token
  // would not change a 401 given to these credentials.
  net::Request req = session.NewAnonymousRequest("POST", "oauth/tokens");
  req.basicAuth = net::BasicAuth{id->get<std::string>(), secret->get<std::string>()};
  req.form = net::Headers{{"grant_type", "client_credentials"}};
  auto sent = send(session, req);
  if (!sent) return sent.error();
  const net::Response& resp = *sent;
  switch (resp.status) {
    case 200: {
      util::Println("Successfully obtained Access Token");
      auto doc = decodeOAuthReply(resp.body);
      if (!doc || !doc->is_object()) return std::string();
      auto token = doc->find("access_token");
      // A missing token or one of another kind becomes the empty string, which
      // CheckMiddlewareAccessToken reports as a failure, so it is never stored.
      if (token == doc->end() || !token->is_string()) return std::string();
      return token->get<std::string>();
    }
    case 401:
      return dispatch::NewAuthenticationError();
    case 500:
      return server500(resp);
    case 404:
      logging::ShowRefusalLine(REGISTRATION_NOT_FOUND);
      return std::string();
    default:
      logging::ShowRefusalLine(util::Sprintln("Error processing command in obtaining access token. Server returned ",
                                              static_cast<int64_t>(resp.status)));
      return std::string();
  }
}

std::string GetMiddlewareAccessToken(const config::ConfigManager& cfg) { return cfg.GetMiddleware().mw_access_token; }

}  // namespace zarn::platform::gateway

/*
 * Fetches a device's capability JSON over HTTP and reduces it to two flags for packaging.
 * IsDockerTypeSupported calls GetPlatformCapabilities, which sends the request and maps the status
 * to either a decoded object or an error. Nothing is cached: each call builds a new session from
 * the configuration and sends again. Failures travel back as error results, and the reading of the
 * JSON checks presence and type before each access.
 */
#include "docker/capabilities.hpp"

#include "config/config_manager.hpp"
#include "session/device_session.hpp"
#include "dispatch/errors.hpp"
#include "logging/outcome.hpp"
#include "session/token_service.hpp"
#include "net/http_client.hpp"
#include "util/json_reindent.hpp"

namespace zarn::docker {
namespace {

using nlohmann::json;

// The one device request of this file: the device URL, prefix and endpoint joined without
// separators, the token as the only header.
util::Result<net::Response> requestCapabilities(const config::ConfigManager& cm) {
  auto session = session::DeviceSession::FromProfile(cm);
  net::Request req = session.NewRequest("GET", "platform/capability");
  req.dump = false;
  return session.Send(req);
}

}  // namespace

util::Result<json> GetPlatformCapabilities(const config::ConfigManager& cm) {
  auto resp = requestCapabilities(cm);
  if (!resp.ok()) return resp.error();
  if (resp->status == 200) {
    auto parsed = util::ParseJson(resp->body);
    if (!parsed) return parsed.error();
    json caps = std::move(*parsed);
    if (!caps.is_object()) return util::Error::New("Unable to decode device capability info");
    return caps;
  }
  if (resp->status == 401) return dispatch::NewAuthenticationError();
  if (resp->status == 500)
    return dispatch::NewServer500Error(static_cast<int>(resp->status), resp->ContentType(), resp->body);
  return util::Error::New("Error: Server returned " + std::to_string(resp->status));
}

util::Result<DockerTypeSupport> IsDockerTypeSupported(config::ConfigManager& cm) {
  auto caps = GetPlatformCapabilities(cm);
  if (!caps.ok() && caps.error().Is<dispatch::AuthenticationError>()) {
    // A refresh that failed otherwise is told by the request again.
    if (util::Error err = session::HandleAuthError(cm); logging::ShownWhenMade(err)) return err;
    // Replaces the first result, so a second 401 is not retried and leaves through the check
    // below.
    caps = GetPlatformCapabilities(cm);
  }
  if (!caps.ok()) return caps.error();

  // The references below all point into `caps`, so it must outlive them. On a const json,
  // operator[] requires an existing key, hence `contains` comes first.
  const json& c = *caps;
  if (!c.contains("compute_nodes") || c["compute_nodes"].is_null())
    return util::Error::New("Unable to get compute nodes info");
  const json& nodes = c["compute_nodes"];
  if (!nodes.is_array()) return util::Error::New("Unable to decode compute node[s] capability info");
  if (nodes.empty()) return util::Error::New("No compute nodes available on the device");
  const json& node = nodes[0];
  if (!node.is_object()) return util::Error::New("Unable to decode compute node capability info");
  if (!node.contains("supported_app_types") || node["supported_app_types"].is_null()) {
    return util::Error::New("Supported package types not found in capability info");
  }
  const json& types = node["supported_app_types"];
  if (!types.is_array() || types.empty()) return util::Error::New("Device doesn't support any app type");

  for (const auto& t : types) {
    // Non-string entries are skipped because get<std::string>() would throw on them; the match is
    // exact, so "Docker" does not count.
    if (!t.is_string() || t.get<std::string>() != "docker") continue;
    // A missing member or a non-boolean such as "true" or 1 reads as false instead of throwing.
    auto isTrue = [&](const char* member) {
      return node.contains(member) && node[member].is_boolean() && node[member].get<bool>();
    };
    return DockerTypeSupport{true, isTrue("aufs_supported") || isTrue("overlayfs_supported")};
  }
  // A list without "docker", say ["lxc"], is a success with both flags false, even if the node
  // reports overlayfs_supported true.
  return DockerTypeSupport{};
}

}  // namespace zarn::docker

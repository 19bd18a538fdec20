// The handler of "platform docker-opts": the Docker run options the device supports, with the
// host paths it lets applications mount.
#include <nlohmann/json.hpp>

#include "dispatch/keys.hpp"
#include "docker/capabilities.hpp"
#include "docker/descriptors/descriptor_gen.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/documents.hpp"
#include "platform/cmd/tables.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/format.hpp"
#include "util/json_writer.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using nlohmann::json;
namespace keys = dispatch::keys;

const char* const MOUNT_PATHS = "supported_host_mount_paths";

struct DockerOptionsArgs {
  std::string options;  // empty when the flag is not given
};

DockerOptionsArgs readDockerOptionsArgs(const CommandContext& ctx) { return {ctx.String("options")}; }

// The reply with the first compute node's mount paths (null when the node has none) put into
// it; a reply that is no object, or capabilities without a first node object, leave it as it is.
void mergeMountPaths(json& reply, const json& caps) {
  auto nodes = caps.find("compute_nodes");
  if (nodes == caps.end() || !nodes->is_array() || nodes->empty()) return;
  const json& first = nodes->front();
  if (!first.is_object() || !reply.is_object()) return;
  auto paths = first.find(MOUNT_PATHS);
  reply[MOUNT_PATHS] = paths == first.end() ? json(nullptr) : *paths;
}

util::Error getRuntimeOptions(config::ConfigManager& cfg, const DockerOptionsArgs& args) {
  session::DevicePath endpoint("platform/runtime_options");
  if (!args.options.empty()) {
    endpoint.Query("options", docker::QuoteStartupEntry(args.options, docker::DeleteEscape::Unicode));
  }
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", endpoint));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200, 201})) return err;
  auto decoded = decodedReply(*resp);
  if (!decoded) return decoded.error();
  json reply = std::move(*decoded);
  // The reply was printable already: a capability failure costs only the mount paths, a warning
  // of options shown without them.
  auto caps = docker::GetPlatformCapabilities(cfg);
  if (!caps) {
    logging::Log().Warnln("Unable to get platform capabilities from the device, " + caps.error().Text());
  } else {
    mergeMountPaths(reply, *caps);
  }
  auto indented = util::MarshalJsonIndent(reply, "", " ");
  if (!indented) {
    logging::Log().Errorln("Unable to marshal response from the the server. " + resp->body);
    return indented.error();
  }
  logging::Log().Debugln("Response from the device: ");
  util::Print(*indented);
  return {};
}

util::Error dockerOptions(CommandContext& ctx, config::ConfigManager& cfg) {
  return getRuntimeOptions(cfg, readDockerOptionsArgs(ctx));
}

}  // namespace

dispatch::HandlerTable DockerOptionRows() {
  return {
      {keys::PLT_DOCKER_OPTS, dockerOptions},
  };
}

}  // namespace zarn::platform::cmd

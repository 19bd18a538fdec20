// The handlers of platform capability, health and system information: one GET each, the reply
// printed in the indented form under a banner.
#include "dispatch/keys.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/requests.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
namespace keys = dispatch::keys;

util::Error getAndPrint(config::ConfigManager& cfg, const char* endpoint, const char* banner) {
  auto reply = Get(cfg, endpoint);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  return PrintIndented(banner, reply->body);
}

util::Error getPlatformCapability(CommandContext&, config::ConfigManager& cfg) {
  return getAndPrint(cfg, "platform/capability", "-------------Platform Capability----------------");
}

util::Error getSystemHealth(CommandContext&, config::ConfigManager& cfg) {
  return getAndPrint(cfg, "platform/health", "-------------System Health----------------");
}

util::Error getSystemInfo(CommandContext&, config::ConfigManager& cfg) {
  return getAndPrint(cfg, "platform/sysinfo", "-------------System Info----------------");
}

}  // namespace

dispatch::HandlerTable SystemRows() {
  return {
      {keys::PLT_CAPABILITY, getPlatformCapability},
      {keys::PLT_HEALTH, getSystemHealth},
      {keys::PLT_INFO, getSystemInfo},
  };
}

}  // namespace zarn::platform::cmd

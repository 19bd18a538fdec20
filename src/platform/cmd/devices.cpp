// The handlers of the device and resource-manager groups: the serial and USB devices the
// platform offers, its device configuration, resource profiles and allocations.
#include "dispatch/keys.hpp"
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
using session::DevicePath;
using session::DeviceSession;
namespace keys = dispatch::keys;

// The leading newline ends the title it is appended to and the trailing one puts the document on a
// line of its own, so titles joined with it carry no newline themselves.
const char* const RESOURCE_HYPHENS = "\n-----------------------------\n";

// showPlatformDocument, except that a failed encoding prints the handler's line and refuses the
// command instead of failing it as unexpected.
util::Error showDeviceDocument(config::ConfigManager& cfg, const DevicePath& endpoint, const std::string& banner,
                               const char* failure) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", endpoint));
  // This check must come before resp is dereferenced below: a request that got no reply ends here
  // as an unexpected failure.
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200})) return err;
  auto value = decodedReply(*resp);
  if (!value) return value.error();
  // One space per nesting level, with no prefix before the lines.
  auto indented = util::MarshalJsonIndent(*value, "", " ");
  if (!indented) {
    const std::string line = util::Sprintln(failure, indented.error());
    return logging::Refuse<logging::StepRefused>(line);
  }
  // The banner is printed only once the document is encoded, so a command that fails earlier shows
  // no heading without content. The banner must bring its own final newline.
  util::Print(banner + *indented + "\n");
  return {};
}

util::Error listDevices(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string type = ctx.Arg(0);
  DevicePath endpoint("platform/devices");
  std::string banner = "-------------Device Info----------------\n";
  // An empty type keeps the plain endpoint and banner. With the type "usb", it is added to the
  // path as a segment and the banner reads "Device Info (usb)".
  if (!type.empty()) {
    endpoint.Segment(type);
    banner = util::Sprintf("-------------Device Info (%s)----------------\n", type);
  }
  return showDeviceDocument(cfg, endpoint, banner, "Error getting platform device info : ");
}

util::Error getDeviceConfig(CommandContext&, config::ConfigManager& cfg) {
  return showDeviceDocument(cfg, "platform/device_config", "-------------Device Configuration----------------\n",
                            "Error getting platform device config : ");
}

util::Error listResourceProfiles(CommandContext&, config::ConfigManager& cfg) {
  // The std::string is needed because a literal and a const char* cannot be joined with +.
  return showPlatformDocument(cfg, "platform/rsmgr/profile_definitions",
                              std::string("Profile Definitions :") + RESOURCE_HYPHENS);
}

util::Error listResourceAllocations(CommandContext&, config::ConfigManager& cfg) {
  return showPlatformDocument(cfg, "platform/rsmgr/allocations",
                              std::string("Resource Allocation Info :") + RESOURCE_HYPHENS);
}

}  // namespace

// The handlers have internal linkage, so other files reach them through these rows; a new handler
// needs a row here.
dispatch::HandlerTable DeviceRows() {
  return {
      {keys::PLT_DEVICE_LIST, listDevices},
      {keys::PLT_DEVICE_GET_CONFIG, getDeviceConfig},
      {keys::PLT_RSMGR_PROFILES, listResourceProfiles},
      {keys::PLT_RSMGR_ALLOCATIONS, listResourceAllocations},
  };
}

}  // namespace zarn::platform::cmd

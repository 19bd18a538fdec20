/*
 * Fetches one of the file lists that the device keeps for an application or service and hands back
 * the reply undecoded; reading the body is left to the caller.
 */
#include "device/cmd/files.hpp"

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device::cmd {

util::Result<net::Response> FetchFileList(config::ConfigManager& cfg, const AppOrServiceContext& context,
                                          const std::string& id, const char* list) {
  auto session = session::DeviceSession::FromProfile(cfg);
  // The list text goes in as a fixed part, so it brings its own leading slash.
  auto resp = session.Send(session.NewRequest("GET", session::DevicePath(context.endPoint).Segment(id).Fixed(list)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200}, session::NotFound{context.msgString, id})) return err;
  return resp;
}

}  // namespace zarn::device::cmd

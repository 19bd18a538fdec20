// The handlers of the configuration text of applications and services: getconfig saves the
// device's "package_config.ini" text, setconfig replaces it with a local file.
#include "device/api/requests.hpp"
#include "device/cmd/tables.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/attachment.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;
namespace keys = dispatch::keys;

// Asks the device first and touches the local folder last: the reply must pass the status, shape
// and text checks before a file is written. ContextOf turns the kind into the endpoint and the
// noun that a 404 message uses, so one body serves applications and services.
util::Error getConfig(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(context.endPoint).Segment(id).Fixed("/config")));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{context.msgString, id})) return err;
  auto reply = util::ReadJson(resp->body);
  // ReadJson marks unparsable text as discarded instead of giving an error result, so a broken
  // body and a valid non-object such as [1] end in the same refusal.
  if (reply.is_discarded() || !reply.is_object()) {
    return logging::FailUnexpected(util::Error::New("the configuration reply of the device is no JSON object"));
  }
  // Every member is checked, not just "config": {"config": "a", "n": 3} is refused because of "n",
  // while {"config": "a", "n": null} passes.
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!it->is_string() && !it->is_null()) {
      return logging::FailUnexpected(
          util::Error::New("the configuration reply's member \"" + it.key() + "\" is no text"));
    }
  }
  auto text = reply.find("config");
  // The loop above left only text or null here, so get_ref cannot meet another type once null is
  // ruled out; keep the null test ahead of it. Missing, null and empty text all count as success
  // and write no file.
  if (text == reply.end() || text->is_null() || text->get_ref<const std::string&>().empty()) {
    util::Println("No config information available.");
    return {};
  }
  // An id of "web" gives "web-package_config.ini", relative to the current folder. The id becomes
  // part of a file name, hence the check before the write.
  const std::string file = id + "-package_config.ini";
  if (util::Error failed = logging::FailUnexpected(session::CheckPlainFileName(file))) return failed;
  if (util::Error failed =
          logging::FailUnexpected(util::WriteFileAtomic(file, text->get_ref<const std::string&>(), 0644)))
    return failed;
  util::Printf("Retrieved config successfully. Content stored at %s\n", file);
  return {};
}

util::Error setConfig(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string path = ctx.Arg(1);
  auto context = ContextOf(cfg, kind);
  // Read before the session is made, so an unreadable file ends the command with no request sent.
  auto data = util::ReadRegularFile(path, 0, "", "a configuration is one file", true);
  if (util::Error failed = logging::FailUnexpected(data.error())) return failed;
  // Bytes that are no UTF-8 go as U+FFFD.
  auto body = util::MarshalJson(nlohmann::json{{"config", std::move(*data)}});
  if (util::Error failed = logging::FailUnexpected(body.error())) return failed;
  auto session = DeviceSession::FromProfile(cfg);
  auto req = session.NewRequest("PUT", DevicePath(context.endPoint).Segment(id).Fixed("/config"));
  // Moved only after the error test above, since a failed result holds no body to take.
  req.body = std::move(*body);
  auto resp = session.Send(req);
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{context.msgString, id})) return err;
  util::Println("Successfully updated apps configuration.");
  return {};
}

}  // namespace

dispatch::HandlerTable ConfigRows() {
  return {
      Row(keys::APPLICATION_GETCONFIG, dispatch::Bind(getConfig, Kind::Application)),
      Row(keys::SERVICE_GETCONFIG, dispatch::Bind(getConfig, Kind::Service)),
      Row(keys::APPLICATION_SETCONFIG, dispatch::Bind(setConfig, Kind::Application)),
      Row(keys::SERVICE_SETCONFIG, dispatch::Bind(setConfig, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

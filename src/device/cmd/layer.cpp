// The handlers of the layer group: the device's layer registry under the endpoint "layer_reg".
#include "device/cmd/tables.hpp"
#include "device/operations.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::CommandContext;
namespace keys = dispatch::keys;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;

// The list request uses this as its whole path; a delete adds "/" or an id segment to it.
const char* const ENDPOINT = "layer_reg";

// The body is decoded and indented again instead of being printed as it came, so a reply that is
// no JSON ends as an unexpected failure.
util::Error listLayers(CommandContext&, config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", ENDPOINT));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200})) return err;
  auto value = util::DecodeFirstJsonValue(resp->body);
  if (util::Error failed = logging::FailUnexpected(value.error())) return failed;
  auto indented = util::MarshalJsonIndent(*value, "", " ");
  // Tested before the heading is printed, so a failure here leaves no heading without a list below
  // it.
  if (!indented) {
    logging::Log().Errorln("Unable to marshal response from the the server");
    return indented.error();
  }
  util::Println("List of deployed layers:");
  util::Print(*indented);
  return {};
}

util::Error addLayer(CommandContext& ctx, config::ConfigManager& cfg) { return AddLayer(cfg, ctx.Arg(0)); }

// Deletes one layer, or with no id (after a "y" or "Y") or the id "all" every layer that no
// application uses.
util::Error deleteLayer(CommandContext& ctx, config::ConfigManager& cfg) {
  std::string id = ctx.Arg(0);
  // The question depends on the id being empty, so "all" must still be in place here: cleared any
  // earlier, it would be asked about too.
  if (id.empty()) {
    util::Question question;
    util::Print("Delete all the unused layers on the device[y/N]:");
    const std::string answer = util::ReadWord();
    // Just the single letter agrees: an empty answer or "yes" aborts, which counts as success and
    // sends nothing.
    if (answer != "y" && answer != "Y") {
      util::Println("Aborting execution of the command");
      return {};
    }
    util::Println("Moving forward with execution of the command");
  }
  // From here on an empty id stands for all unused layers, in the path, the status handling and
  // the closing message.
  if (id == "all") id.clear();
  auto session = DeviceSession::FromProfile(cfg);
  // Without an id the URL ends in "layer_reg/": every unused layer.
  DevicePath path(ENDPOINT);
  if (id.empty()) {
    path.Fixed("/");
  } else {
    path.Segment(id);
  }
  auto resp = session.Send(session.NewRequest("DELETE", path));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, session::NotFound{"Layer", id})) return err;
  if (id.empty()) {
    util::Println("Successfully removed all unused layers ");
  } else {
    util::Println("Successfully removed the layer ", id);
  }
  return {};
}

}  // namespace

// Both delete keys share one handler, which looks at the argument and not at the key: without an
// id it asks first under either key.
dispatch::HandlerTable LayerRows() {
  return {
      Row(keys::LAYER_LIST, listLayers),
      Row(keys::LAYER_ADD, addLayer),
      Row(keys::LAYER_DELETE, deleteLayer),
      Row(keys::LAYER_DELETE_ALL, deleteLayer),
  };
}

}  // namespace zarn::device::cmd

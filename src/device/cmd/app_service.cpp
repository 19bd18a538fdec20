// The handlers of the application and service groups: one handler serves both, the kind bound in
// its row chooses the endpoint and the noun.
#include "device/api/requests.hpp"
#include "device/cmd/files.hpp"
#include "device/cmd/tables.hpp"
#include "device/operations.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/download.hpp"
#include "session/file_replies.hpp"
#include "session/plain_text.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/exists.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::Bind;
using dispatch::CommandContext;
namespace keys = dispatch::keys;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;

}  // namespace

// Activation is the one state action with options; the service commands declare only two.
ActivateOptions ReadActivateOptions(const CommandContext& ctx, Kind kind) {
  ActivateOptions o;
  o.payload = ctx.String("payload");
  // A service leaves these two members at the defaults of ActivateOptions. The options are not
  // declared for its command, so they must not be asked for.
  if (kind == Kind::Application) {
    o.dockerOpts = ctx.String("docker-opts");
    o.disableAutoInstanceDelete = ctx.Bool("disable-auto-instance-delete");
  }
  o.debug = ctx.Bool("debug");
  return o;
}

namespace {

// Serves every state action but "activate". The action comes from the row's Target, and default
// options are passed because these commands take none.
util::Error changeState(CommandContext& ctx, config::ConfigManager& cfg, const Target& target) {
  return AppOrServiceStatusHandler(cfg, target, ctx.Arg(0), ActivateOptions{});
}

util::Error activate(CommandContext& ctx, config::ConfigManager& cfg, const Target& target) {
  // Takes the same way as changeState and differs only in the options read from the command line.
  // The kind is passed on, since it decides which options may be read.
  return AppOrServiceStatusHandler(cfg, target, ctx.Arg(0), ReadActivateOptions(ctx, target.kind));
}

// Prints the details of one object as indented JSON. The checks run from the outside in:
// transport, status, JSON, then shape. Nothing is printed before all of them pass, so a failure
// leaves no half-written details.
util::Error info(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  auto context = ContextOf(cfg, kind);
  auto resp = GetAppOrServiceInfoResp(cfg, kind, id);
  if (!resp) return resp.error();
  // The status is judged before the body is decoded, so an error reply is reported as such and not
  // as bad JSON. The noun and the id go along for the case that the object does not exist.
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{context.msgString, id})) return err;
  auto value = util::DecodeFirstJsonValue(resp->body);
  if (!value) return value.error();
  // Encoded ahead of the heading, so that an encoding failure comes before any output.
  auto indented = util::MarshalJsonIndent(*value, "", " ");
  if (util::Error failed = logging::FailUnexpected(indented.error())) return failed;
  // The "id" below is looked up as a member, so an array or a bare value is refused although it is
  // valid JSON.
  if (!value->is_object()) {
    return logging::Refuse<logging::StepRefused>(
        util::Sprintf("Error getting information for %s : %s\n", context.msgString, id));
  }
  // An object without "id" is still shown; PlainValue then gets a null pointer in place of the
  // value.
  auto idMember = value->find("id");
  util::Printf("Details of %s : %v\n-----------------------------\n", context.msgString,
               session::PlainValue(idMember == value->end() ? nullptr : &*idMember));
  util::Println(*indented);
  return {};
}

// Lists what is installed of one kind. The context parameter has no name because the command takes
// nothing from it.
util::Error list(CommandContext&, config::ConfigManager& cfg, const Kind& kind) {
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(context.endPoint)));
  // The error is handed over whether or not the send failed; with no error the command goes on.
  // From here on resp holds a reply and may be dereferenced.
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200})) return err;
  auto entries = DecodeInstalledList(resp->body);
  // The two kinds of decoding failure part here. A body that is not the JSON asked for ends the
  // command as unexpected, while an element of the wrong shape is returned as an ordinary error.
  if (entries.error().Is<DecodeError>()) return logging::FailUnexpected(entries.error());
  if (!entries) return entries.error();
  // An empty array and a null reply both arrive here as an empty list.
  if (entries->empty()) {
    util::Println("No apps are currently installed");
    return {};
  }
  util::Printf("List of installed %s : \n", context.msgString);
  for (size_t i = 0; i < entries->size(); ++i) {
    // Numbering starts at 1. The id is padded on the right and the state on the left to ten
    // characters; longer texts are not cut and shift the line.
    util::Printf("%2d. %-10s ---> %10s\n", static_cast<int64_t>(i + 1), (*entries)[i].id, (*entries)[i].state);
  }
  return {};
}

// Prints the resource usage of all objects of a kind. The reply is decoded as a whole first, so a
// faulty record late in the list stops the command before its first line of output.
util::Error metrics(CommandContext&, config::ConfigManager& cfg, const Kind& kind) {
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(context.endPoint).Fixed("/metrics")));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200})) return err;
  auto reply = DecodeMetrics(resp->body);
  if (reply.error().Is<DecodeError>()) return logging::FailUnexpected(reply.error());
  if (!reply) return reply.error();
  // Must come before the host line: DecodeMetrics leaves hostId empty when there are no records.
  // The command then succeeds without output.
  if (reply->usage.empty()) return {};
  util::Printf("Host ID : %s\n", reply->hostId);
  util::Printf("-------------------Resource usage by %s------------------\n", context.msgString);
  for (const auto& app : reply->usage) {
    util::Printf("ID : %s, %s\n", app.appId, app.status);
    // The current value is already text, formatted by DecodeMetrics, so it is printed as it
    // stands.
    for (const auto& m : app.metrics) util::Printf("\t%s (current, in %s) : %v\n", m.name, m.unit, m.current);
  }
  return {};
}

// Saves an object's package to the file named by the second argument. The callback chooses the
// file once the reply's head is known, so the status is seen before a target is named.
util::Error download(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string target = ctx.Arg(1);
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto streamed = session::SendToFile(
      session, session.NewRequest("GET", DevicePath(context.endPoint).Segment(id).Fixed("/package")),
      [&](const net::Response& head) -> util::Result<std::string> {
        // Any other status names no target. This is no error yet: HandleReplyStatus below turns
        // the reply into one, with the noun and the id.
        if (head.status != 200) return std::string();
        // No file to stream into: refused like a file that cannot be made.
        if (target.empty()) return util::Error::Make<net::DownloadFileError>("no target file named");
        return target;
      });
  // Without a reply there is no status to judge, so this test has to come before the dereference
  // below. StreamFailure words the error from what is known of the transfer.
  if (!streamed.reply) return session::StreamFailure(streamed, "Error saving package to ", "Error saving package!");
  if (util::Error err = HandleReplyStatus(*streamed.reply, {200}, NotFound{context.msgString, id})) return err;
  // The size comes from the reply's own count, because the content went to the file.
  util::Println("Read bytes : ", streamed.reply->bodySize);
  util::Println(util::Sprintf("%s package successfully downloaded at ", context.msgString) + target);
  return {};
}

// Asks the device to install a package that it already holds. No file is sent: the id and the
// location travel as headers on a POST without a body. Only applications have a row for it.
util::Error localInstall(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string location = ctx.Arg(1);
  auto context = ContextOf(cfg, kind);
  util::Printf("Attempting to install app already available on the platform at %s\n", location);
  auto session = DeviceSession::FromProfile(cfg);
  net::Request req = session.NewRequest("POST", DevicePath(context.endPoint));
  req.headers.emplace_back("X-Connector-Id", id);
  req.headers.emplace_back("X-Connector-Location", location);
  auto resp = session.Send(req);
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  // Both 200 and 201 count as success, here and in upgrade.
  if (util::Error err = HandleReplyStatus(*resp, {200, 201})) return err;
  // The address shown is the one the device gives in its reply, not the location that was passed
  // in.
  util::Printf("Installation Successful. %s is available at : %s \n", context.msgString,
               resp->Header("Content-Location"));
  util::Println(resp->body);
  return {};
}

// Replaces an installed object with the package in a local archive. Everything that can be checked
// without the device comes before the question, so the user is not asked about an upgrade that
// cannot start. The session is created and the request sent only after the answer.
util::Error upgrade(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string archive = ctx.Arg(1);
  auto context = ContextOf(cfg, kind);
  // Checked apart from the sniffing below, so that a missing archive gets its own message.
  if (!util::Exists(archive)) {
    logging::ShowRefusalLine(util::Sprintf("Specified archive %s not found!\n", archive));
    return util::Error::New("Specified archive not found! : " + archive);
  }
  // Refused before the question.
  const DevicePath path = std::move(DevicePath(context.endPoint).Segment(id));
  // DevicePath keeps a refusal inside itself instead of failing when it is built, so it has to be
  // asked for. The id from the command line is what may cause it.
  if (path.Refusal()) return path.Refusal();
  // Sniffed before the question, so that a file that cannot be sent (a folder, a FIFO) asks none.
  auto contentType = DetectContentType(archive);
  // Past this line contentType holds a value, which the request below dereferences.
  if (util::Error failed = logging::FailUnexpected(contentType.error())) return failed;
  util::Question question;
  util::Print("Preserve data across upgrade(y/N)? [y] : ");
  // Only a first word "y" or "Y" keeps the data: an empty answer does not take the "y" shown.
  const std::string answer = util::ReadWord();
  const bool preserve = answer == "y" || answer == "Y";
  auto session = DeviceSession::FromProfile(cfg);
  // Streamed from the file, as the install sends it: a package larger than memory goes too.
  net::Request req = NewFileRequest(session, "PUT", path, archive, *contentType);
  req.headers.emplace_back("X-Connector-Id", id);
  // Sent in both cases, so the device is told "0" outright when the data is not to be kept.
  req.headers.emplace_back("X-PreserveData", preserve ? "1" : "0");
  auto resp = session.Send(req);
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200, 201})) return err;
  util::Println(util::Sprintf("Upgrade Successful. %s is available at : ", context.msgString) +
                resp->Header("Content-Location"));
  util::Println(resp->body);
  return {};
}

// The work is done by UninstallAppOrService; this function only fits it to the form that Bind
// takes.
util::Error uninstall(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  return UninstallAppOrService(cfg, kind, ctx.Arg(0));
}

}  // namespace

// Ties each command key to a handler and the values bound to it. The handlers take kind and action
// from the binding and do not look at the key, so a row with the wrong kind would send its command
// to the other endpoint. Only the two "activate" rows use activate; bound to changeState, they
// would drop the payload and the other options. A command added to these groups needs its own row
// here for each kind it serves.
dispatch::HandlerTable AppServiceRows() {
  return {
      Row(keys::APPLICATION_START, Bind(changeState, {Kind::Application, "start"})),
      Row(keys::APPLICATION_STOP, Bind(changeState, {Kind::Application, "stop"})),
      Row(keys::APPLICATION_RESTART, Bind(changeState, {Kind::Application, "restart"})),
      Row(keys::APPLICATION_STATUS, Bind(changeState, {Kind::Application, "status"})),
      Row(keys::APPLICATION_ACTIVATE, Bind(activate, {Kind::Application, "activate"})),
      Row(keys::APPLICATION_DEACTIVATE, Bind(changeState, {Kind::Application, "deactivate"})),
      Row(keys::SERVICE_START, Bind(changeState, {Kind::Service, "start"})),
      Row(keys::SERVICE_STOP, Bind(changeState, {Kind::Service, "stop"})),
      Row(keys::SERVICE_RESTART, Bind(changeState, {Kind::Service, "restart"})),
      Row(keys::SERVICE_STATUS, Bind(changeState, {Kind::Service, "status"})),
      Row(keys::SERVICE_ACTIVATE, Bind(activate, {Kind::Service, "activate"})),
      Row(keys::SERVICE_DEACTIVATE, Bind(changeState, {Kind::Service, "deactivate"})),
      Row(keys::APPLICATION_INFO, Bind(info, Kind::Application)),
      Row(keys::SERVICE_INFO, Bind(info, Kind::Service)),
      Row(keys::APPLICATION_LIST, Bind(list, Kind::Application)),
      Row(keys::SERVICE_LIST, Bind(list, Kind::Service)),
      Row(keys::APPLICATION_METRICS, Bind(metrics, Kind::Application)),
      Row(keys::SERVICE_METRICS, Bind(metrics, Kind::Service)),
      Row(keys::APPLICATION_DOWNLOAD, Bind(download, Kind::Application)),
      Row(keys::SERVICE_DOWNLOAD, Bind(download, Kind::Service)),
      Row(keys::APPLICATION_LOCAL_INSTALL, Bind(localInstall, Kind::Application)),
      Row(keys::APPLICATION_UPGRADE, Bind(upgrade, Kind::Application)),
      Row(keys::SERVICE_UPGRADE, Bind(upgrade, Kind::Service)),
      Row(keys::APPLICATION_UNINSTALL, Bind(uninstall, Kind::Application)),
      Row(keys::SERVICE_UNINSTALL, Bind(uninstall, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

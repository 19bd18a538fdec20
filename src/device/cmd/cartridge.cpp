// The handlers of the cartridge group: cartridges live under the endpoint "cartridges".
#include <set>

#include "device/api/requests.hpp"
#include "device/cmd/tables.hpp"
#include "dispatch/errors.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/file_body.hpp"
#include "session/plain_text.hpp"
#include "session/status.hpp"
#include "util/exists.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::CommandContext;
namespace keys = dispatch::keys;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;

const char* const ENDPOINT = "cartridges";

util::Error missingArchive(const std::string& path) {
  logging::ShowRefusalLine(util::Sprintf("Specified cartridge archive %s not found!\n", path));
  return util::Error::New("Specified cartridge archive not found! : " + path);
}

// Logged as the dispatcher logs a returned error: the one error that a handler returns cannot
// carry the others of a command that goes on after a failure.
void logUnreturned(const util::Error& err) {
  if (err.Is<dispatch::Server500Error>()) {
    logging::Log().Errorln(err.Text());
  } else {
    logging::Log().Errorln("Error occurred : ", err);
  }
}

util::Error listCartridges(CommandContext&, config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", ENDPOINT));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200})) return err;
  auto entries = DecodeCartridgeList(resp->body);
  if (util::Error failed = logging::FailUnexpected(entries.error())) return failed;
  if (entries->empty()) {
    util::Println("No cartridges are currently installed");
    return {};
  }
  util::Println("List of installed cartridges : ");
  for (const auto& e : *entries) util::Printf("%-10s : %10s, %20s\n", e.id, e.name, e.description);
  return {};
}

// Whether the device took the archive; a refusal whose line was printed is false, and kept.
util::Result<bool> _installCartridge(config::ConfigManager& cfg, const std::string& path, session::KeptRefusal& kept) {
  if (!util::Exists(path)) return missingArchive(path);
  auto contentType = session::SniffFileToSend(path);
  if (util::Error failed = logging::FailUnexpected(contentType.error())) return failed;
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(NewFileRequest(session, "POST", DevicePath(ENDPOINT), path, *contentType));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error refused = HandleReplyStatus(*resp, {200, 201})) {
    if (util::Error err = kept.Keep(std::move(refused))) return err;
    return false;
  }
  util::Printf("Installation of cartrige %s was successful. Cartridge is available at: %s \n", path,
               resp->Header("Content-Location"));
  return true;
}

// Every archive is tried in order, whatever became of the one before. A 401 of any of them
// makes the result an AuthenticationError, so that the dispatcher reruns the command; the rerun
// sends only the archives that the device did not take (it would refuse one it holds already).
// Otherwise the first error is the result and the later ones are logged.
util::Error installMultipleCartridges(CommandContext& ctx, config::ConfigManager& cfg) {
  bool rejected = false;
  util::Error first;
  session::KeptRefusal kept;
  // Only an earlier run's installs are skipped: an archive named twice is sent twice, as before.
  const std::set<std::string> installedBefore = ctx.Completed();
  for (const std::string& path : ctx.Args()) {
    if (installedBefore.count(path)) continue;
    auto done = _installCartridge(cfg, path, kept);
    if (done.ok() && *done) ctx.Completed().insert(path);
    util::Error err = done.error();
    if (err.Is<dispatch::AuthenticationError>()) {
      rejected = true;
    } else if (logging::EndsCommand(err)) {
      // The command is over: the archives after it are not sent, the errors before not logged.
      return err;
    } else if (err && !first) {
      first = err;
    } else if (err) {
      logUnreturned(err);
    }
  }
  if (rejected) {
    if (first) logUnreturned(first);
    return dispatch::NewAuthenticationError();
  }
  return kept.Or(std::move(first));
}

util::Error upgradeCartridge(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  const std::string path = ctx.Arg(1);
  if (!util::Exists(path)) return missingArchive(path);
  auto contentType = session::SniffFileToSend(path);
  if (util::Error failed = logging::FailUnexpected(contentType.error())) return failed;
  auto session = DeviceSession::FromProfile(cfg);
  net::Request req = NewFileRequest(session, "PUT", DevicePath(ENDPOINT).Segment(id), path, *contentType);
  req.headers.emplace_back("X-Cartridge-Id", id);
  auto resp = session.Send(req);
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200, 201})) return err;
  util::Println("Upgrade Successful");
  return {};
}

util::Error uninstallCartridge(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("DELETE", DevicePath(ENDPOINT).Segment(id)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{"Cartridge", id})) return err;
  util::Println("Successfully uninstalled cartridge", id);
  return {};
}

util::Error getCartridgeInfo(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string id = ctx.Arg(0);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(ENDPOINT).Segment(id)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{"Cartridge", id})) return err;
  auto value = util::DecodeFirstJsonValue(resp->body);
  if (util::Error failed = logging::FailUnexpected(value.error())) return failed;
  auto indented = util::MarshalJsonIndent(*value, "", " ");
  if (util::Error failed = logging::FailUnexpected(indented.error())) return failed;
  if (!value->is_object()) {
    return logging::Refuse<logging::StepRefused>(util::Sprintf("Error getting information for cartridge : %s\n", id));
  }
  auto idMember = value->find("id");
  util::Printf("Details of Cartridge : %v\n-----------------------------\n",
               session::PlainValue(idMember == value->end() ? nullptr : &*idMember));
  util::Println(*indented);
  return {};
}

}  // namespace

dispatch::HandlerTable CartridgeRows() {
  return {
      Row(keys::CARTRIDGE_LIST, listCartridges),      Row(keys::CARTRIDGE_INSTALL, installMultipleCartridges),
      Row(keys::CARTRIDGE_UPGRADE, upgradeCartridge), Row(keys::CARTRIDGE_UNINSTALL, uninstallCartridge),
      Row(keys::CARTRIDGE_INFO, getCartridgeInfo),
  };
}

}  // namespace zarn::device::cmd

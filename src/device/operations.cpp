/*
 * Carries out install, state changes, info, removal and layer upload against the device over HTTP.
 * Install, state, removal and layer calls follow one path: build a request on a DeviceSession made
 * from the profile, send it, return a transport error, let HandleReplyStatus judge the status,
 * then print the result. The info call stops after sending and hands the reply back.
 * AppOrServiceStatusHandler prepares the body and leaves the sending to SendApporServiceRequest.
 * Install alone asks for a new token first, so its session must be made after that step.
 */
#include "device/operations.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "device/api/requests.hpp"
#include "device/payload_file.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/file_body.hpp"
#include "session/status.hpp"
#include "session/token_service.hpp"
#include "util/exists.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device {

util::Error AppOrServiceInstallRequest(config::ConfigManager& cfg, const std::string& endPoint,
                                       const std::string& appArchive, const std::string& appid,
                                       const std::string& msgString) {
  // Sniffed before the token request, so an archive of unknown type costs no network traffic and
  // leaves the stored token as it was.
  auto contentType = DetectContentType(appArchive);
  if (!contentType) {
    logging::Log().Errorln("Unable to determine file content type " + appArchive);
    return contentType.error();
  }
  // Held open until the upload is done, so that a file gone after the sniffing is seen before
  // a token is asked for.
  std::ifstream held(appArchive, std::ios::binary);
  if (!held) return logging::FailUnexpected(util::Error::New("open " + appArchive + ": " + std::strerror(errno)));

  logging::Log().Debugln("Getting a new access token");
  if (util::Error err = session::HandleAuthError(cfg)) {
    // An error that was shown when it was made goes back without a second message; any other gets
    // the line below first.
    if (logging::ShownWhenMade(err)) return err;
    logging::Log().Errorln("Unable to get access token");
    return err;
  }
  // A session holds the token it was made with: the fresh one needs a new session.
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(NewUploadRequest(session, endPoint, appArchive, *contentType, appid));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200, 201})) return err;
  util::Printf("Installation Successful. %s is available at : %s \n", msgString, resp->Header("Content-Location"));
  util::Println(resp->body);
  return {};
}

util::Error SendApporServiceRequest(config::ConfigManager& cfg, const std::string& payload, const std::string& endPoint,
                                    bool debugmode, const std::string& msgString, const std::string& appid,
                                    const std::string& status_cmd) {
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(NewStateRequest(session, endPoint, appid, status_cmd, payload, debugmode));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  // The noun and id go along so that a 404 can be reported with the object it concerns.
  if (util::Error err = session::HandleReplyStatus(*resp, {200}, session::NotFound{msgString, appid})) return err;
  util::Printf("%s %s is %s\n", msgString, appid, resp->body);
  return {};
}

util::Error AppOrServiceStatusHandler(config::ConfigManager& cfg, const Target& target, const std::string& id,
                                      const ActivateOptions& options) {
  auto context = ContextOf(cfg, target.kind);
  const std::string& action = target.action;
  // Other actions leave here with an empty body and debug off, whatever options holds, so a
  // payload path given with "stop" is never opened.
  if (action != "activate")
    return SendApporServiceRequest(cfg, "", context.endPoint, false, context.msgString, id, action);

  std::string payload;
  if (!options.payload.empty()) {
    util::Printf("Payload file : %s. Will pass it as application/json in request body..\n", options.payload);
    auto text = ReadPayloadFile(options.payload);
    if (!text) {
      logging::Log().Errorln("Unable to find/read activation payload file, ", options.payload);
      return text.error();
    }
    // Decoding the first value shows whether it is an object; compacting checks the text as a
    // whole. So [1] fails the object test, and {"a":1} {"b":2} passes it but fails the compacting.
    auto decoded = util::DecodeFirstJsonValue(*text);
    // The whole text must be that one object: what follows it would go to the device too.
    if (!decoded || !decoded->is_object() || !util::CompactJson(*text)) {
      logging::ShowRefusalLine(InvalidPayloadLine(*text));
      return util::Error::New("Invalid payload! Not valid JSON");
    }
    payload = std::move(*text);
  }
  // Without a payload file, payload is still empty here, and the merge starts from that empty
  // text. A failed merge returns before any session is made.
  const std::string runtimeOptions = ActivationRuntimeOptions(options.dockerOpts, options.disableAutoInstanceDelete);
  auto merged = updateActivationPayload(payload, runtimeOptions);
  if (!merged) return merged.error();
  return SendApporServiceRequest(cfg, *merged, context.endPoint, options.debug, context.msgString, id, action);
}

util::Result<net::Response> GetAppOrServiceInfoResp(config::ConfigManager& cfg, Kind kind, const std::string& id) {
  auto context = ContextOf(cfg, kind);
  auto session = session::DeviceSession::FromProfile(cfg);
  // Neither the transport error nor the status is looked at: a 404 comes back as an ordinary
  // reply, and the caller must check both.
  return session.Send(session.NewRequest("GET", session::DevicePath(context.endPoint).Segment(id)));
}

util::Error UninstallAppOrService(config::ConfigManager& cfg, Kind kind, const std::string& id) {
  auto context = ContextOf(cfg, kind);
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("DELETE", session::DevicePath(context.endPoint).Segment(id)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200}, session::NotFound{context.msgString, id})) return err;
  util::Println("Successfully uninstalled app ", id);
  return {};
}

util::Error AddLayer(config::ConfigManager& cfg, const std::string& archive) {
  // Tested ahead of the sniffing so that a missing path gets its own line and error; a file that
  // exists but fails to be sniffed is reported as unexpected instead.
  if (!util::Exists(archive)) {
    logging::ShowRefusalLine(util::Sprintf("Specified archive %s not found!\n", archive));
    return util::Error::New("Specified archive not found! : " + archive);
  }
  auto contentType = session::SniffFileToSend(archive);
  if (util::Error failed = logging::FailUnexpected(contentType.error())) return failed;
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(NewFileRequest(session, "PUT", session::DevicePath("layer_reg"), archive, *contentType));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200, 201})) return err;
  util::Println(resp->body);
  return {};
}

}  // namespace zarn::device

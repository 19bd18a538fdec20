/*
 * Builds the requests that upload packages and change the state of applications and services, and
 * turns the JSON replies into plain structs. The request builders add their headers and body to
 * what DeviceSession::NewRequest returns, and sending is left to the caller. The decoders work on
 * a complete body and hand back either a whole result or an error, never a partly filled one.
 * Activation has two helpers of its own, one that settles the run-time options and one that merges
 * such options into the payload.
 */
#include "device/api/requests.hpp"

#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "net/sniff.hpp"
#include "session/plain_text.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::device {
namespace {

// Returns a pointer into the object, so it is valid only while the object lives unchanged. Null
// means that the member is missing; a member holding JSON null gives a pointer to that null, which
// callers have to test for themselves.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member that must be a text; the error names it.
util::Result<std::string> textMember(const nlohmann::json& object, const char* name, const std::string& where) {
  // A missing member, a null and a value of another type all end in the same error.
  const nlohmann::json* value = member(object, name);
  if (!value || !value->is_string()) {
    return util::Error::New("Unexpected reply from the device: " + where + " has no text \"" + name + "\"");
  }
  return value->get<std::string>();
}

}  // namespace

AppOrServiceContext ContextOf(const config::ConfigManager& cfg, Kind kind) {
  // Service is the only kind tested for; the other one falls through to the application words.
  if (kind == Kind::Service) return {cfg.GetServicesEndpointName(), "Service"};
  return {cfg.GetAppsEndpointName(), "App"};
}

util::Result<std::string> DetectContentType(const std::string& file) {
  auto type = net::DetectFileContentType(file);
  if (type) return type;
  using Step = net::SniffFileError::Step;
  // The error may be of another type than SniffFileError. Then there is no failed step to ask for,
  // and the failure is logged as a read error.
  const auto* why = type.error().As<net::SniffFileError>();
  switch (why ? why->FailedStep() : Step::Read) {
    case Step::Size:
      logging::Log().Errorln("Unable to get file size to determine content type");
      break;
    case Step::Open:
      logging::Log().Errorln("unable to open file " + file);
      break;
    case Step::Read:
      logging::Log().Errorln("unable to read file " + file);
      break;
  }
  return type.error();
}

net::Request NewFileRequest(const session::DeviceSession& session, std::string method,
                            const session::DevicePath& endpoint, const std::string& file,
                            const std::string& contentType) {
  net::Request req = session.NewRequest(std::move(method), endpoint);
  // Only the path is stored here, so the file has to stay in place until the request has been
  // sent.
  req.bodyFile = file;
  req.headers.emplace_back("Content-Type", contentType);
  // The reply time-out runs from the body's last byte: a large package that keeps moving is
  // ended only by the inactivity rule while it goes out.
  return req;
}

net::Request NewUploadRequest(const session::DeviceSession& session, const std::string& endPoint,
                              const std::string& appArchive, const std::string& contentType, const std::string& appid) {
  net::Request req = NewFileRequest(session, "POST", session::DevicePath(endPoint), appArchive, contentType);
  // The POST goes to the bare endpoint, so this header is what carries the id.
  req.headers.emplace_back("X-Connector-Id", appid);
  return req;
}

net::Request NewStateRequest(const session::DeviceSession& session, const std::string& endPoint,
                             const std::string& appid, const std::string& action, const std::string& payload,
                             bool debugmode) {
  // The action is one of the fixed words of the key, sent as it is.
  net::Request req =
      session.NewRequest("POST", session::DevicePath(endPoint).Segment(appid).Fixed("/state?action=").Fixed(action));
  if (debugmode) req.headers.emplace_back("X-DebugMode", "on");
  // Without a payload the body stays empty and no content type is announced for it.
  if (!payload.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = payload;
  return req;
}

util::Result<std::string> updateActivationPayload(const std::string& payload, const std::string& dockerOpt) {
  // Returns before any parsing, so without options even a payload that is not JSON passes through
  // untouched.
  if (dockerOpt.empty()) return payload;
  nlohmann::json object = nlohmann::json::object();
  // An empty payload counts as an empty object, so options alone still give a valid payload:
  // "--rm" becomes {"startup":{"runtime_options":"--rm"}}.
  if (!payload.empty()) {
    auto decoded = util::DecodeFirstJsonValue(payload);
    if (!decoded) return decoded.error();
    if (!decoded->is_object()) return util::Error::New("Invalid payload! Not valid JSON");
    object = std::move(*decoded);
  }
  auto startup = object.find("startup");
  // A null "startup" is treated like a missing one. The iterator is looked up again after the
  // assignment, because for a missing member it was end() and must not be dereferenced.
  if (startup == object.end() || startup->is_null()) {
    object["startup"] = nlohmann::json::object();
    startup = object.find("startup");
  }
  if (!startup->is_object()) {
    logging::Log().Debugln("startup section in payload doesn't seem to be a JSON object");
    logging::Log().Debugln("Ignoring create-options and passing payload JSON as is to the device");
    // The original text goes back, not the decoded object, so its spacing and member order
    // survive.
    return payload;
  }
  std::string options;
  // Only a text is extended; a "runtime_options" of another type is replaced by the new options.
  if (auto old = startup->find("runtime_options"); old != startup->end() && old->is_string()) {
    options = old->get<std::string>();
  }
  // Old options come first: "-p 80:80" with "--rm" gives "-p 80:80 --rm". The test for empty
  // avoids a leading blank.
  options = options.empty() ? dockerOpt : options + " " + dockerOpt;
  (*startup)["runtime_options"] = options;
  auto encoded = util::MarshalJson(object);
  if (!encoded) {
    logging::Log().Errorln("Unable to append create options to activation payload");
    return encoded.error();
  }
  return *encoded;
}

std::string ActivationRuntimeOptions(const std::string& dockerOpts, bool disableAutoDelete) {
  const bool hasRm = dockerOpts.find("--rm") != std::string::npos;
  // Disabling auto-delete only keeps "--rm" from being added. One that the user wrote stays in the
  // options and is merely warned about.
  if (disableAutoDelete) {
    if (hasRm)
      logging::Log().Warnln("WARNING --rm is part of runtime options and it will auto delete container instance");
    return dockerOpts;
  }
  if (hasRm) return dockerOpts;
  // Empty options give "--rm" and "-v /a:/b" gives "-v /a:/b --rm". Passing the result through
  // again changes nothing, as it then contains "--rm".
  return dockerOpts.empty() ? "--rm" : dockerOpts + " --rm";
}

util::Result<std::vector<InstalledEntry>> DecodeInstalledList(std::string_view body) {
  auto decoded = util::DecodeFirstJsonValue(body);
  // DecodeError marks a body that cannot be read as the expected JSON, which callers tell apart
  // from the plain errors for a wrong element.
  if (!decoded) return util::Error::Make<DecodeError>(decoded.error().Text());
  std::vector<InstalledEntry> entries;
  if (decoded->is_null()) return entries;
  if (!decoded->is_array()) return util::Error::Make<DecodeError>("the list of the device is no JSON array");
  for (const auto& element : *decoded) {
    // Each earlier element has been pushed by now, so the size plus one is this element's position
    // counted from 1: with two entries stored, the message names entry 3.
    const std::string where = "entry " + std::to_string(entries.size() + 1) + " of the list";
    if (!element.is_object()) return util::Error::New("Unexpected reply from the device: " + where + " is no object");
    auto id = textMember(element, "id", where);
    if (!id) return id.error();
    auto state = textMember(element, "state", where);
    if (!state) return state.error();
    entries.push_back({std::move(*id), std::move(*state)});
  }
  return entries;
}

util::Result<std::vector<CartridgeEntry>> DecodeCartridgeList(std::string_view body) {
  auto decoded = util::DecodeFirstJsonValue(body);
  if (!decoded) return util::Error::Make<DecodeError>(decoded.error().Text());
  std::vector<CartridgeEntry> entries;
  if (decoded->is_null()) return entries;
  if (!decoded->is_array()) return util::Error::Make<DecodeError>("the cartridge list of the device is no JSON array");
  // This list is for display only, so a flaw in one element blanks a text instead of failing the
  // whole list. The object test comes first, since only an object has members to look up.
  auto shown = [](const nlohmann::json& element, const char* name) -> std::string {
    if (!element.is_object()) return "";
    const nlohmann::json* value = member(element, name);
    return value == nullptr || value->is_null() ? "" : session::PlainValue(value);
  };
  for (const auto& element : *decoded) {
    // An entry is added for every element, even one without usable members, so the result is as
    // long as the device's list.
    entries.push_back({shown(element, "id"), shown(element, "name"), shown(element, "description")});
  }
  return entries;
}

util::Result<MetricsReply> DecodeMetrics(std::string_view body) {
  auto decoded = util::DecodeFirstJsonValue(body);
  if (!decoded) return util::Error::Make<DecodeError>(decoded.error().Text());
  if (!decoded->is_object()) return util::Error::Make<DecodeError>("the metrics of the device are no JSON object");
  MetricsReply reply;
  const nlohmann::json* usage = member(*decoded, "resource_usage");
  if (!usage || !usage->is_array()) {
    return util::Error::New("Unexpected reply from the device: the metrics hold no \"resource_usage\" list");
  }
  // An empty list is a valid reply and returns before "host_id" is read. A device with nothing to
  // report may therefore leave the host out.
  if (usage->empty()) return reply;
  auto host = textMember(*decoded, "host_id", "the metrics reply");
  if (!host) return host.error();
  reply.hostId = *host;
  for (const auto& record : *usage) {
    // Counted like the entries of the installed list: records are pushed only when complete, so
    // the size plus one is the position of the current one.
    const std::string where = "record " + std::to_string(reply.usage.size() + 1) + " of \"resource_usage\"";
    if (!record.is_object()) return util::Error::New("Unexpected reply from the device: " + where + " is no object");
    AppMetrics app;
    auto id = textMember(record, "app_id", where);
    if (!id) return id.error();
    auto status = textMember(record, "app_status", where);
    if (!status) return status.error();
    app.appId = *id;
    app.status = *status;
    // All four metrics are required, and this order is the one in which they are stored. One that
    // is missing fails the whole reply.
    for (const char* name : {"memory", "cpu", "network", "disk"}) {
      const nlohmann::json* metric = member(record, name);
      const std::string metricWhere = "\"" + std::string(name) + "\" of " + where;
      if (!metric || !metric->is_object()) {
        return util::Error::New("Unexpected reply from the device: " + metricWhere + " is no object");
      }
      auto unit = textMember(*metric, "unit", metricWhere);
      if (!unit) return unit.error();
      const nlohmann::json* current = member(*metric, "current");
      std::string shown;
      if (current && current->is_number()) {
        // Printed as the double it reads as: 2097152 shows as 2.097152e+06.
        shown = util::FormatFloat(current->get<double>());
      } else if (current && current->is_string()) {
        shown = current->get<std::string>();
      } else {
        // Reached when "current" is missing, null, a boolean, an array or an object.
        return util::Error::New("Unexpected reply from the device: " + metricWhere +
                                " has no number or text \"current\"");
      }
      app.metrics.push_back({name, std::move(*unit), std::move(shown)});
    }
    // Moved in only after its four metrics have passed; app is not used again in this round.
    reply.usage.push_back(std::move(app));
  }
  return reply;
}

}  // namespace zarn::device

#include "device/layered_install.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "device/api/requests.hpp"
#include "device/operations.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device {
namespace {

constexpr int LAYERS_MISSING = -1046;
constexpr int GENERIC_ERROR = -1;

std::string_view trimSpace(std::string_view s) {
  const char* const blanks = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// The device's error object of a 400 or 500. Members that are absent or null read as empty; a
// member of another kind is a decoding error.
struct LayersInstallResp {
  long long errorcode = 0;
  std::string message;
  std::string description;
};

util::Result<LayersInstallResp> decodeLayersInstallResp(const std::string& body) {
  auto value = util::DecodeFirstJsonValue(body);
  if (!value) return value.error();
  if (!value->is_object()) return util::Error::New("layers install reply is no JSON object");
  LayersInstallResp r;
  auto code = value->find("errorcode");
  if (code != value->end() && !code->is_null()) {
    if (!code->is_number_integer()) return util::Error::New("layers install reply: errorcode is no integer");
    r.errorcode = code->get<long long>();
  }
  for (auto [name, target] : {std::pair{"message", &r.message}, std::pair{"description", &r.description}}) {
    auto member = value->find(name);
    if (member == value->end() || member->is_null()) continue;
    if (!member->is_string()) return util::Error::New(std::string("layers install reply: ") + name + " is no text");
    *target = member->get<std::string>();
  }
  return r;
}

}  // namespace

util::Result<MissingLayers> ParseMissingLayers(std::string_view description) {
  size_t open = description.find('[');
  if (open == std::string_view::npos) {
    return util::Error::New("Unable to extract missing layer IDs from server response " + std::string(description));
  }
  std::string_view rest = description.substr(open + 1);
  MissingLayers out;
  out.list = std::string(rest.substr(0, rest.find_first_of("[]")));
  std::string_view list = out.list;
  while (true) {
    size_t comma = list.find(',');
    std::string_view id = trimSpace(list.substr(0, comma));
    if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
    if (!id.empty() && id != "\"") {
      // The id becomes a file name in the layers folder; one with a separator would reach out
      // of it.
      if (id.find('/') != std::string_view::npos) {
        return util::Error::New("Invalid missing layer ID in server response: " + std::string(id));
      }
      out.ids.emplace_back(id);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

LayersInstallReply installAppAsLayersReq(config::ConfigManager& cfg, const std::string& endPoint,
                                         const std::string& appArchive, const std::string& appid,
                                         const std::string& msgString) {
  logging::Log().Debugln("Sending request to install the app");
  std::ifstream held(appArchive, std::ios::binary);
  if (!held)
    return {false, "", logging::FailUnexpected(util::Error::New("open " + appArchive + ": " + std::strerror(errno)))};
  auto contentType = DetectContentType(appArchive);
  if (!contentType) {
    logging::Log().Errorln("Unable to determine file content type " + appArchive);
    return {false, "", contentType.error()};
  }
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(NewUploadRequest(session, endPoint, appArchive, *contentType, appid));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return {false, "", std::move(failed)};

  if (resp->status == 400 || resp->status == 500) {
    auto reply = decodeLayersInstallResp(resp->body);
    if (util::Error failed = logging::FailUnexpected(reply.error())) return {false, "", std::move(failed)};
    std::string text = reply->message;
    if (reply->errorcode == LAYERS_MISSING) {
      text = "layers missing on the target device";
    } else if (reply->errorcode == GENERIC_ERROR) {
      text = resp->status == 500 ? "Internal Server Error" : "Bad HTTP Request";
    }
    return {reply->errorcode == LAYERS_MISSING, reply->description, util::Error::New(text)};
  }
  // 400 and 500 are taken above, so only 401 and the unexpected statuses remain to map.
  if (util::Error err = session::HandleReplyStatus(*resp, {200, 201})) {
    // The printed refusal is told as before: as an error of its own after the line.
    if (!err.Is<session::RequestRefused>()) return {false, "", std::move(err)};
    return {false, "", util::Error::New("Unknow resp status code")};
  }
  util::Printf("Installation Successful. %s is available at : %s \n", msgString, resp->Header("Content-Location"));
  util::Println(resp->body);
  return {};
}

util::Error installMissingLayers(config::ConfigManager& cfg, const std::vector<std::string>& ids,
                                 const std::string& layersDir) {
  // A layer that the device refused does not stop the next ones.
  session::KeptRefusal kept;
  for (const auto& id : ids) {
    const std::string archive = layersDir + "/" + id + ".tar.gz";
    util::Println("Installing layer ", archive);
    if (util::Error err = kept.Keep(AddLayer(cfg, archive))) return err;
  }
  return kept.Or({});
}

namespace {

// The layers that the device named missing (its description), then the install once more.
util::Error installWithMissingLayers(config::ConfigManager& cfg, const AppOrServiceContext& context,
                                     const std::string& appid, const std::string& appPackage,
                                     const std::string& layersdir, const std::string& description) {
  auto layers = ParseMissingLayers(description);
  if (!layers) return layers.error();
  logging::Log().Debugln("Following layers are missing on the device: ", layers->list);
  session::KeptRefusal kept;
  // Nor does it stop the install.
  if (util::Error err = kept.Keep(installMissingLayers(cfg, layers->ids, layersdir))) return err;
  return kept.Or(installAppAsLayersReq(cfg, context.endPoint, appPackage, appid, context.msgString).err);
}

}  // namespace

util::Error installAppAsLayers(config::ConfigManager& cfg, Kind kind, const std::string& appid,
                               const std::string& appPackage, const std::string& layersdir) {
  auto context = ContextOf(cfg, kind);
  auto first = installAppAsLayersReq(cfg, context.endPoint, appPackage, appid, context.msgString);
  if (logging::EndsCommand(first.err)) return std::move(first.err);
  if (first.missing) {
    util::Error err = installWithMissingLayers(cfg, context, appid, appPackage, layersdir, first.description);
    // The report of a failed install names why the layers were sent, not only how its last step
    // failed; interactive mode prints what it printed before. A 401 is the dispatcher's alone.
    if (err && !err.Is<logging::ForDispatcher>() && logging::NonInteractiveMode()) {
      logging::ShowRefusalLine(first.err.Text());
    }
    return err;
  }
  if (!first.description.empty()) logging::Log().Errorln("Respone from the server: ", first.description);
  return std::move(first.err);
}

}  // namespace zarn::device

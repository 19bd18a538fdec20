#include "device/cmd/files.hpp"

#include "dispatch/device_session.hpp"
#include "dispatch/status.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device::cmd {

FileListReply FetchFileList(config::ConfigManager& cfg, const AppOrServiceContext& context, const std::string& id,
                            const char* list) {
  auto session = dispatch::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", dispatch::DevicePath(context.endPoint).Segment(id).Fixed(list)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return {std::nullopt, std::move(failed)};
  auto st = dispatch::HandleReplyStatus(*resp, {200}, dispatch::NotFound{context.msgString, id});
  if (!st.success) return {std::nullopt, st.error};
  return {std::move(*resp), {}};
}

util::Result<nlohmann::json> JsonArrayOrNull(std::string_view body, const std::string& what) {
  auto list = util::ReadJson(body);
  if (list.is_discarded() || !(list.is_array() || list.is_null())) {
    return logging::FailUnexpected(util::Error::New(what + " of the device is no JSON array"));
  }
  if (list.is_null()) return nlohmann::json::array();
  return list;
}

nlohmann::json ArrayOrNull(std::string_view body, const std::string& what) {
  auto list = JsonArrayOrNull(body, what);
  if (!list) {
    logging::Log().dump();
    logging::Exit(logging::ExitStatusOf(list.error()));
  }
  return std::move(*list);
}

util::Error StreamFailure(const StreamedReply& streamed, const std::string& saveLine, const char* saveError) {
  const util::Error& err = streamed.reply.error();
  if (err.Is<net::DownloadFileError>()) {
    util::Println(saveLine, streamed.file);
    logging::Log().Debugln(err);
    return util::Error::New(saveError);
  }
  if (streamed.file.empty()) return logging::FailUnexpected(err);
  util::Println("Error reading response body! Unable to complete request. : ", err);
  return util::Error::New("Error reading response body!");
}

}  // namespace zarn::device::cmd

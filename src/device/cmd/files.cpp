#include "device/cmd/files.hpp"

#include "session/device_session.hpp"
#include "session/status.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device::cmd {

FileListReply FetchFileList(config::ConfigManager& cfg, const AppOrServiceContext& context, const std::string& id,
                            const char* list) {
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", session::DevicePath(context.endPoint).Segment(id).Fixed(list)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return {std::nullopt, std::move(failed)};
  auto st = session::HandleReplyStatus(*resp, {200}, session::NotFound{context.msgString, id});
  if (!st.success) return {std::nullopt, st.error};
  return {std::move(*resp), {}};
}

nlohmann::json ArrayOrNull(std::string_view body, const std::string& what) {
  auto list = util::ReadJson(body);
  if (list.is_discarded() || !(list.is_array() || list.is_null())) {
    logging::check(util::Error::New(what + " of the device is no JSON array"));
  }
  return list.is_null() ? nlohmann::json::array() : list;
}

util::Error StreamFailure(const session::StreamedReply& streamed, const std::string& saveLine, const char* saveError) {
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

/*
 * Two helpers for download handlers: one normalises a listing's body to an array, the other turns
 * a failed transfer into printed lines and an error.
 */
#include "session/file_replies.hpp"

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::session {

util::Result<nlohmann::json> JsonArrayOrNull(std::string_view body, const std::string& what) {
  auto list = util::ReadJson(body);
  // Text that does not parse is a discarded value, refused here like an object or a number.
  if (list.is_discarded() || !(list.is_array() || list.is_null())) {
    return logging::FailUnexpected(util::Error::New(what + " of the device is no JSON array"));
  }
  if (list.is_null()) return nlohmann::json::array();
  return list;
}

// Needs a reply that holds an error, and does not look at streamed.refused.
util::Error StreamFailure(const session::StreamedReply& streamed, const std::string& saveLine, const char* saveError) {
  const util::Error& err = streamed.reply.error();
  // Tested before the name, because a file that could not be made has a name too.
  if (err.Is<net::DownloadFileError>()) {
    logging::ShowRefusalLine(util::Sprintln(saveLine, streamed.file));
    logging::Log().Debugln(err);
    return util::Error::New(saveError);
  }
  if (streamed.file.empty()) return logging::FailUnexpected(err);
  logging::ShowRefusalLine(util::Sprintln("Error reading response body! Unable to complete request. : ", err));
  return util::Error::New("Error reading response body!");
}

}  // namespace zarn::session

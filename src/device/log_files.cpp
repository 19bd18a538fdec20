/*
 * Turns the device's log file list into entries and stores a single log file on disk.
 * DecodeLogFileList checks the shape of the body, and LogFileEntries then takes the texts out of
 * the records it returned. An entry read with links holds the name and link that _downloadLogFile
 * takes. No state is kept between these calls.
 */
#include "device/log_files.hpp"

#include "config/base64.hpp"
#include "config/config_manager.hpp"
#include "device/api/requests.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/attachment.hpp"
#include "session/device_session.hpp"
#include "session/download.hpp"
#include "session/status.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device {

util::Result<std::vector<nlohmann::ordered_json>> DecodeLogFileList(std::string_view body) {
  auto list = util::ReadOrderedJson(body);
  if (list.is_discarded() || !(list.is_array() || list.is_null())) {
    return util::Error::Make<DecodeError>("the log file list of the device is no JSON array");
  }
  std::vector<nlohmann::ordered_json> records;
  if (list.is_null()) return records;
  for (auto& record : list) {
    if (!record.is_object()) {
      // Each earlier record was pushed, so size() + 1 is the position counted from 1: a bad third
      // record finds two stored and is reported as record 3.
      return util::Error::New("Unexpected reply from the device: record " + std::to_string(records.size() + 1) +
                              " of the log file list is no object");
    }
    records.push_back(std::move(record));
  }
  return records;
}

util::Result<std::vector<LogFileEntry>> LogFileEntries(const std::vector<nlohmann::ordered_json>& records,
                                                       bool withLinks) {
  std::vector<LogFileEntry> entries;
  for (const auto& record : records) {
    LogFileEntry entry;
    for (const char* name : {"filename", "download_link"}) {
      // Without links the member is not even looked up, so a record lacking it still passes.
      if (!withLinks && std::string_view(name) == "download_link") continue;
      auto it = record.find(name);
      if (it == record.end() || !it->is_string()) {
        return util::Error::New("Unexpected reply from the device: record " + std::to_string(entries.size() + 1) +
                                " of the log file list has no text \"" + name + "\"");
      }
      (std::string_view(name) == "filename" ? entry.filename : entry.downloadLink) = it->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string LocalLogFileName(const std::string& id, const std::string& filename) {
  // Only the name is encoded, the id goes in as it is: "app" and "a.log" give "app-YS5sb2c=".
  return id + "-" + config::Base64Encode(filename);
}

util::Error _downloadLogFile(config::ConfigManager& cfg, Kind kind, const std::string& id, const std::string& filename,
                             const std::string& link) {
  const std::string noun = ContextOf(cfg, kind).msgString;
  const std::string local = LocalLogFileName(id, filename);
  // Checked before the session is made, so a bad name ends the call with no request built.
  if (util::Error failed = logging::FailUnexpected(session::CheckPlainFileName(local))) return failed;
  auto session = session::DeviceSession::FromProfile(cfg);
  auto request = session.NewLinkRequest("GET", link);
  if (!request) return request.error();
  auto streamed = session::SendToFile(
      session, std::move(*request),
      [&](const net::Response& head) -> util::Result<std::string> { return head.status == 200 ? local : ""; }, true);
  // Must come before the status check, which dereferences the reply.
  if (util::Error failed = logging::FailUnexpected(streamed.reply.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*streamed.reply, {200}, session::NotFound{noun, id})) return err;
  // A 200 without a stored body counts as success, not as an error.
  if (!streamed.reply->downloaded) {
    util::Println("Requested log file has no content");
    return {};
  }
  util::Printf("Retrieved log file successfully. Content stored at %s\n", local);
  return {};
}

}  // namespace zarn::device

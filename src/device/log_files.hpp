#pragma once
// The log files that a device keeps for an application or service: the list reply and the
// download of one file by the device's link, which the platform's log download runs too.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/api/requests.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

// The log file list: a JSON array (null: none) of objects in the device's order, their members
// in the device's order. A body that holds no array is a DecodeError; a record that is no
// object is an error saying the reply was unexpected.
util::Result<std::vector<nlohmann::ordered_json>> DecodeLogFileList(std::string_view body);

struct LogFileEntry {
  std::string filename;
  std::string downloadLink;  // only when asked for
};
// The "filename" (and with links the "download_link") texts of every record, in order; a record
// without them is an error saying the reply was unexpected, so nothing is shown of a bad list.
util::Result<std::vector<LogFileEntry>> LogFileEntries(const std::vector<nlohmann::ordered_json>& records,
                                                       bool withLinks);

// The local name of a downloaded log file: the id, "-" and the standard base64 of the name.
std::string LocalLogFileName(const std::string& id, const std::string& filename);

// Fetches one log file by the device's link (base URL, link, "&tokenid=" and the token; no
// "X-Token-Id") into LocalLogFileName in the current folder, streamed, mode 0644, replacing a
// file or link of that name. The kind gives the noun of the not-found line. Prints what the user sees; a local name
// that is no plain file name (base64 holds "/") and a failed transfer or write are logging::Unexpected errors, before
// anything is written; a link that is no path on the device is returned as an error and nothing is sent; an empty body
// writes nothing.
util::Error _downloadLogFile(config::ConfigManager& cfg, Kind kind, const std::string& id, const std::string& filename,
                             const std::string& link);

}  // namespace zarn::device

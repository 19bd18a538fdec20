// The handlers of the platform log files and the Velk module log levels.
#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "device/api/requests.hpp"
#include "device/log_files.hpp"
#include "dispatch/keys.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/requests.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/json_writer.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
namespace keys = dispatch::keys;

// The id that names the downloaded files ("plog-" and the base64 of the device's name).
const char* const PLATFORM_LOG_ID = "plog";

// Fetches the device's list of log files, prints it as a menu numbered from 1 and passes the entry
// picked to device::_downloadLogFile, whose error becomes the result of the command. An empty list
// ends in success before any question is asked.
util::Error DownloadPlatformLogs(CommandContext&, config::ConfigManager& cfg) {
  auto reply = Get(cfg, "platform/logs");
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto records = device::DecodeLogFileList(reply->body);
  // This test has to come before the general one below, which would return a decode error without
  // passing it through FailUnexpected.
  if (records.error().Is<device::DecodeError>()) return logging::FailUnexpected(records.error());
  if (!records) return records.error();
  if (records->empty()) {
    util::Println("There are no log files.");
    return {};
  }
  auto entries = device::LogFileEntries(*records, true);
  if (!entries) return entries.error();
  // Opened before the first menu line, so that the printed names belong to the question and not
  // just the prompt.
  util::Question question;
  for (size_t i = 0; i < entries->size(); ++i) {
    util::Printf("%d. %s\n", static_cast<int64_t>(i + 1), (*entries)[i].filename);
  }
  util::Printf("Choose the log file you want to download [%d-%d] : ", 1, static_cast<int64_t>(entries->size()));
  int64_t chosen = util::ReadDecimal();
  // With 3 entries, 1 to 3 pass and 0 or 4 is refused. The lower bound also keeps chosen - 1 from
  // going below zero when it is used as an index.
  if (chosen < 1 || static_cast<uint64_t>(chosen) > entries->size()) {
    logging::ShowRefusalLine(util::Sprintln("Invalid file chosen. index : ", chosen) + "Retry!\n");
    return util::Error::New("Invalid file chosen, retry");
  }
  const device::LogFileEntry& e = (*entries)[static_cast<size_t>(chosen - 1)];
  // A missing platform log is named as the device names a service's.
  return device::_downloadLogFile(cfg, device::Kind::Service, PLATFORM_LOG_ID, e.filename, e.downloadLink);
}

// The module level map of the device: nullopt for a null reply; the error of a refusal or of a
// reply that is no such map.
util::Result<std::optional<nlohmann::json>> _get_velk_loglevels(config::ConfigManager& cfg) {
  auto reply = Get(cfg, "platform/loglevel");
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  auto value = DecodeReplyValue(reply->body);
  if (!value) return value.error();
  if (value->is_null()) return std::optional<nlohmann::json>();
  // The flag is tested before the iterator, so a reply that is no object never enters the loop,
  // and the walk stops at the first value that is no string: {"a":"info","b":3} fails at b. An
  // empty object passes.
  bool texts = value->is_object();
  for (auto it = value->begin(); texts && it != value->end(); ++it) texts = it->is_string();
  if (!texts) return logging::FailUnexpected(util::Error::New("the log levels of the device are no object of texts"));
  return std::optional<nlohmann::json>(std::move(*value));
}

util::Error PlatformGetLogLevel(CommandContext&, config::ConfigManager& cfg) {
  auto levels = _get_velk_loglevels(cfg);
  if (!levels) return levels.error();
  // A null reply is no error here: the command prints nothing, not even the heading, and succeeds.
  if (!*levels) return {};
  auto indented = IndentedForm(**levels);
  if (!indented) return indented.error();
  util::Print("-------------Velk Log levels----------------\n" + *indented);
  return {};
}

// Gives every module the same level. The module names come from the map the device returns, so the
// current levels are read first, overwritten and sent back whole. The level is checked before any
// request goes out.
util::Error PlatformSetLogLevel(CommandContext& ctx, config::ConfigManager& cfg) {
  const std::string level = ctx.Arg(0);
  std::vector<std::string> allowed = {"critical", "error", "warning", "info", "debug"};
  // binary_search needs a sorted range. The sort also fixes the order in the refusal text:
  // critical, debug, error, info, warning. The match is exact, so "INFO" is refused.
  std::sort(allowed.begin(), allowed.end());
  if (!std::binary_search(allowed.begin(), allowed.end(), level)) {
    return logging::Refuse<logging::StepRefused>(util::Sprintf("Invalid log level %s\n", level) +
                                                 util::Sprintf("Allowed values: %s\n", util::Value::List(allowed)));
  }
  auto levels = _get_velk_loglevels(cfg);
  // A refused read leaves no levels to set: the command tells so below, and fails with that.
  if (!levels && !levels.error().Is<session::RequestRefused>()) return levels.error();
  // A refused read and a null reply both end here. The error case is tested first because *levels
  // may be read only when there is a value. An empty object is let through and sent back as it
  // came.
  if (!levels || !*levels) {
    logging::ShowRefusalLine(util::Sprintf("Erorr getting Velk log levels! %v\n", "map[]"));
    return util::Error::New("Unable to fetch Velk log levels!");
  }
  // A reference into `levels`, so the loop changes the map that was read. For "debug",
  // {"a":"info","b":"error"} becomes {"a":"debug","b":"debug"}.
  nlohmann::json& map = **levels;
  for (auto& value : map) value = level;
  auto body = util::MarshalJson(map);
  if (!body) return logging::FailUnexpected(body.error());
  auto session = session::DeviceSession::FromProfile(cfg);
  net::Request req = session.NewRequest("PUT", "platform/loglevel");
  req.body = *body;
  auto put = Send(session, req);
  if (!put) return put.error();
  if (put->status != 200) return ProcessErrorCodes(*put);
  util::Printf("Successfully set log level to %s\n", level);
  return {};
}

}  // namespace

dispatch::HandlerTable PlatformLogRows() {
  return {
      {keys::PLT_LOGS_DOWNLOAD, DownloadPlatformLogs},
      {keys::PLT_LOGS_GETLEVEL, PlatformGetLogLevel},
      {keys::PLT_LOGS_SETLEVEL, PlatformSetLogLevel},
  };
}

}  // namespace zarn::platform::cmd

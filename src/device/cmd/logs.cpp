// The handlers of the log file commands of applications and services: information, tail,
// download, delete and purge. The kind bound in each row chooses the endpoint and the noun.
#include <optional>

#include "device/api/requests.hpp"
#include "device/cmd/files.hpp"
#include "device/cmd/tables.hpp"
#include "device/log_files.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/plain_text.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;
namespace keys = dispatch::keys;

// The list reply's records, or the reply status's result when it is not 200.
util::Result<std::vector<nlohmann::ordered_json>> fetchLogFileList(config::ConfigManager& cfg,
                                                                   const AppOrServiceContext& context,
                                                                   const std::string& id) {
  // The context supplies the endpoint, so one request serves applications and services alike.
  auto list = FetchFileList(cfg, context, id, "/logs");
  if (!list) return list.error();
  auto records = DecodeLogFileList(list->body);
  // A body that cannot be decoded is turned into an unexpected failure; other errors go back to
  // the caller as they are.
  if (!records && records.error().Is<DecodeError>()) return logging::FailUnexpected(records.error());
  return records;
}

// Prints the numbered names and the prompt, and reads the number chosen. An unlisted number
// prints its two lines and gives the error to return.
util::Result<size_t> chooseLogFile(const std::vector<LogFileEntry>& entries, const char* verb) {
  // Declared before the first line is printed, so it spans the list, the prompt and the reading of
  // the answer.
  util::Question question;
  for (size_t i = 0; i < entries.size(); ++i) {
    util::Printf("%d. %s\n", static_cast<int64_t>(i + 1), entries[i].filename);
  }
  util::Printf("Choose the log file you want to %s [%d-%d] : ", verb, 1, static_cast<int64_t>(entries.size()));
  int64_t chosen = util::ReadInteger();
  // With 3 files, 1 to 3 pass, 0 and -1 fail the first test and 4 fails the second. The signed
  // test comes first, so the cast sees positive numbers only.
  if (chosen < 1 || static_cast<uint64_t>(chosen) > entries.size()) {
    logging::ShowRefusalLine(util::Sprintln("Invalid file chosen. index : ", chosen) + "Retry!\n");
    return util::Error::New("Invalid file chosen, retry!");
  }
  // The menu counts from 1 and the vector from 0: answer 1 gives index 0.
  return static_cast<size_t>(chosen - 1);
}

// The device's log files of id for a menu; none after "No log files are present.", where the
// handler ends with success.
util::Result<std::optional<std::vector<LogFileEntry>>> listLogFiles(config::ConfigManager& cfg, Kind kind,
                                                                    const std::string& id, bool withLinks) {
  auto records = fetchLogFileList(cfg, ContextOf(cfg, kind), id);
  if (!records) return records.error();
  // The result has three states: an error, success without a list, and success with at least one
  // entry. Callers must test the result first and then the optional inside it, before they use the
  // entries.
  if (records->empty()) {
    util::Println("No log files are present.");
    return std::optional<std::vector<LogFileEntry>>();
  }
  auto entries = LogFileEntries(*records, withLinks);
  if (!entries) return entries.error();
  return std::optional(std::move(*entries));
}

// Prints whatever fields the records hold, so a new field of the device shows up without a change
// here. It calls fetchLogFileList itself, not listLogFiles, because it needs the raw records and
// has its own line for an empty list.
util::Error logInfo(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  auto context = ContextOf(cfg, kind);
  auto records = fetchLogFileList(cfg, context, id);
  if (!records) return records.error();
  if (records->empty()) {
    util::Println("This app/service has no log files.");
    return {};
  }
  util::Println("Log file information for : ", id);
  for (const auto& record : *records) {
    // An ordered_json object keeps its insertion order, so the fields are printed in the order in
    // which the record holds them.
    for (auto it = record.begin(); it != record.end(); ++it) {
      util::Printf("\t%v : %v\n", session::TitleCase(it.key()), session::PlainText(it.value()));
    }
    util::Println();
  }
  return {};
}

// Fetches the last lines of one file and prints them. The line count stays text all the way and is
// not checked here: what the user typed is what goes into the query.
util::Error _tailLogFile(config::ConfigManager& cfg, Kind kind, const std::string& id, const std::string& filename,
                         const std::string& lines) {
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto path = DevicePath(context.endPoint).Segment(id).Fixed("/taillog").Query("filename", filename);
  auto resp = session.Send(session.NewRequest("GET", path.Query("lines", lines)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{context.msgString, id})) return err;
  auto reply = util::ReadJson(resp->body);
  // Two kinds of bad reply are told apart: a body that is no JSON object is an unexpected failure,
  // while an object without a proper "log_lines" gives the plain error below.
  if (reply.is_discarded() || !reply.is_object()) {
    return logging::FailUnexpected(util::Error::New("the tail reply of the device is no JSON object"));
  }
  auto logLines = reply.find("log_lines");
  // The lines sit one level down: [["a","b"]] passes, ["a","b"] is refused, and [] passes as a
  // reply without content. The emptiness test must stay before [0], which would otherwise address
  // an element that is not there.
  if (logLines == reply.end() || !logLines->is_array() || (!logLines->empty() && !(*logLines)[0].is_array())) {
    return util::Error::New("Unexpected reply from the device: the tail reply holds no list of lines in \"log_lines\"");
  }
  // Both [] and [[]] end here, as a success.
  if (logLines->empty() || (*logLines)[0].empty()) {
    util::Println("No log content was returned by the server.");
    return {};
  }
  util::Printf("App/Service : %s, Logfile : %s, viewing last %s lines\n", id, filename, lines);
  // The lines are the items of the first inner list; PlainText gives the printed form of each.
  for (const auto& line : (*logLines)[0]) util::Println(session::PlainText(line));
  return {};
}

// With a name and a count both given, the request goes out at once and the name is not compared
// with the device's list. Otherwise the list is fetched, and the file and the count are asked for
// in turn.
util::Error logTail(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string filename = ctx.Arg(1);
  const std::string lines = ctx.Arg(2);
  if (!filename.empty() && !lines.empty()) return _tailLogFile(cfg, kind, id, filename, lines);
  auto files = listLogFiles(cfg, kind, id, false);
  if (!files) return files.error();
  // listLogFiles has already printed that there are no files, so nothing is left to do or to
  // report.
  if (!*files) return {};
  const std::vector<LogFileEntry>& entries = **files;
  auto chosen = chooseLogFile(entries, "view");
  if (!chosen) return chosen.error();
  std::string count;
  {
    util::Question question;
    util::Print("Tail how many lines ? [10] : ");
    count = util::ReadWord();
  }
  // An empty answer takes the default that the prompt shows in brackets.
  if (count.empty()) count = "10";
  return _tailLogFile(cfg, kind, id, entries[*chosen].filename, count);
}

// The list is fetched even when the name is given, because the download link stands in the file's
// record. For the same reason this is the one caller that asks for entries with links.
util::Error logDownload(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string filename = ctx.Arg(1);
  auto files = listLogFiles(cfg, kind, id, true);
  if (!files) return files.error();
  if (!*files) return {};
  const std::vector<LogFileEntry>& entries = **files;
  if (!filename.empty()) {
    // Of two records of one name, the later one's link counts.
    const LogFileEntry* found = nullptr;
    for (const auto& e : entries) {
      if (e.filename == filename) found = &e;
    }
    // A name that is not in the list is refused before any download starts. The pointer leads into
    // the entries held by files, which live until the handler returns.
    if (!found) {
      return logging::Refuse<logging::StepRefused>(util::Sprintf("Invalid filename %s\n", filename));
    }
    return _downloadLogFile(cfg, kind, id, filename, found->downloadLink);
  }
  auto chosen = chooseLogFile(entries, "download");
  if (!chosen) return chosen.error();
  const LogFileEntry& e = entries[*chosen];
  return _downloadLogFile(cfg, kind, id, e.filename, e.downloadLink);
}

// Serves both delete and purge: an empty filename stands for all log files of the id. A caller
// that means a single file must therefore make sure that the name is not empty.
util::Error _deleteLogFile(config::ConfigManager& cfg, Kind kind, const std::string& id, const std::string& filename) {
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto path = DevicePath(context.endPoint).Segment(id).Fixed("/logs").Query("filename", filename);
  auto resp = session.Send(session.NewRequest("DELETE", path));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{context.msgString, id})) return err;
  if (filename.empty()) {
    util::Println("All application log files are successfully purged");
  } else {
    util::Printf("Log file %s successfully deleted\n", filename);
  }
  return {};
}

// A name given as an argument goes straight to the device, with no look at the list and no
// question; without one the user picks from the menu.
util::Error logDelete(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string filename = ctx.Arg(1);
  // This test also keeps a missing name from reaching _deleteLogFile, where it would purge all the
  // files.
  if (!filename.empty()) return _deleteLogFile(cfg, kind, id, filename);
  auto files = listLogFiles(cfg, kind, id, false);
  if (!files) return files.error();
  if (!*files) return {};
  const std::vector<LogFileEntry>& entries = **files;
  auto chosen = chooseLogFile(entries, "delete");
  if (!chosen) return chosen.error();
  return _deleteLogFile(cfg, kind, id, entries[*chosen].filename);
}

// No list is fetched and nothing is asked: the empty filename makes the one request cover all the
// files.
util::Error logPurge(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  return _deleteLogFile(cfg, kind, ctx.Arg(0), "");
}

}  // namespace

// The handlers do not see which key called them. The bound Kind alone picks the endpoint, so a row
// with the wrong Kind would read or delete the logs of the other sort.
dispatch::HandlerTable LogRows() {
  return {
      Row(keys::APPLICATION_LOGS_INFO, dispatch::Bind(logInfo, Kind::Application)),
      Row(keys::SERVICE_LOGS_INFO, dispatch::Bind(logInfo, Kind::Service)),
      Row(keys::APPLICATION_LOGS_TAIL, dispatch::Bind(logTail, Kind::Application)),
      Row(keys::SERVICE_LOGS_TAIL, dispatch::Bind(logTail, Kind::Service)),
      Row(keys::APPLICATION_LOGS_DOWNLOAD, dispatch::Bind(logDownload, Kind::Application)),
      Row(keys::SERVICE_LOGS_DOWNLOAD, dispatch::Bind(logDownload, Kind::Service)),
      Row(keys::APPLICATION_LOGS_DELETE, dispatch::Bind(logDelete, Kind::Application)),
      Row(keys::SERVICE_LOGS_DELETE, dispatch::Bind(logDelete, Kind::Service)),
      Row(keys::APPLICATION_LOGS_PURGE, dispatch::Bind(logPurge, Kind::Application)),
      Row(keys::SERVICE_LOGS_PURGE, dispatch::Bind(logPurge, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

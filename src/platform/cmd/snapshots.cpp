// The platform's core files and tech-support snapshots: two families of the same commands (list,
// delete or download from a numbered menu, and for tech support a new snapshot) that differ only
// in their endpoint and texts. These map the reply statuses themselves.
#include <cstdint>
#include <map>

#include "dispatch/errors.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "platform/cmd/tables.hpp"
#include "session/attachment.hpp"
#include "session/device_session.hpp"
#include "session/download.hpp"
#include "session/file_replies.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
namespace keys = dispatch::keys;

// Everything in which the two families differ; the handlers take a Family and hold no texts of
// their own for it. The constants below fill it by position, and as all fields have the same type,
// two swapped texts would still compile.
struct Family {
  const char* endpoint;
  const char* listWhat;  // names the list in the messages of a bad reply
  // Used in two ways: listFiles prints it and succeeds, while chooseFile returns it as an error.
  const char* emptyList;
  const char* listHeading;
  const char* menuHeading;
  // The error returned for a number not in the menu; the line shown to the user is a separate text
  // in chooseFile.
  const char* badChoice;
  // Must hold exactly one %s, because deleteFile passes it to Printf with the file name as the
  // only argument.
  const char* deleted;  // a format with the file name
  const char* downloaded;
  // The start of the line shown when saving fails, completed with the file name; saveError is the
  // error returned along with it.
  const char* saveLine;
  const char* saveError;
};

// Kept at namespace scope because run takes it as a reference template argument, which needs an
// object with static storage.
const Family CORES = {
    "platform/cores",
    "the core file list",
    "No core files found!",
    "List of core files on the system : ",
    "List of core files in the system : ",
    "Invalid choice!",
    "Core file %s successfully deleted\n",
    "Core file snapshot successfully downloaded at ",
    "Error saving core file snapshot to ",
    "Error saving core file",
};

// The texts stand in the same order as in CORES. createTechSupportFile uses only the endpoint from
// here.
const Family TECH_SUPPORT = {
    "platform/techsupport",
    "the techsupport file list",
    "No techsupport files found!",
    "List of techsupport files on the system : ",
    "List of techsupport files in the system : ",
    "Invalid choice, retry!",
    "Tech support file %s successfully deleted\n",
    "Techsupport snapshot successfully downloaded at ",
    "Error saving techsupport snapshot to ",
    "Error saving techsupport snapshot!",
};

// The filename serves both as the menu text and as the key sent back to the device in filePath, so
// it has to stay exactly as the device gave it.
struct SnapshotRecord {
  std::string filename;
  double sizeBytes = 0;
  std::string downloadLink;
};

using SnapshotList = std::map<int64_t, SnapshotRecord>;

// Every element must be an object with a text "filename" and "download_link" and a number
// "size_bytes"; one that is not is an error, so that nothing of a bad list is shown or chosen.
util::Result<SnapshotList> decodeList(const Family& family, std::string_view body) {
  auto list = session::JsonArrayOrNull(body, family.listWhat);
  if (!list) return list.error();
  SnapshotList out;
  int64_t n = 0;
  for (const auto& e : *list) {
    // Raised before the checks, so the first element is 1 and an error names the same number the
    // menu would have shown. The keys therefore run from 1 to the list's size without gaps, which
    // the prompt in chooseFile relies on.
    ++n;
    // The order of the tests matters: each member is looked up only once the element is known to
    // be an object that contains it, as [] on a const JSON object requires the key to exist.
    if (!e.is_object() || !e.contains("filename") || !e["filename"].is_string() || !e.contains("download_link") ||
        !e["download_link"].is_string() || !e.contains("size_bytes") || !e["size_bytes"].is_number()) {
      return util::Error::New("Unexpected reply from the device: element " + std::to_string(n) + " of " +
                              family.listWhat + " holds no file name, size and link");
    }
    // The values fill SnapshotRecord by position, in the order name, size, link. The type tests
    // above ensure that none of these get calls throws.
    out[n] = {e["filename"].get<std::string>(), e["size_bytes"].get<double>(), e["download_link"].get<std::string>()};
  }
  return out;
}

// The list's errors are returned for the caller to report, never printed here.
util::Result<SnapshotList> fetchList(const config::ConfigManager& cfg, const Family& family) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", DevicePath(family.endpoint)));
  // Without an error this falls through, and only then may resp be dereferenced.
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  // A status without a case of its own is reported by number: 403 gives "Error processing command.
  // Server returned 403".
  switch (resp->status) {
    case 200:
      return decodeList(family, resp->body);
    case 401:
      return dispatch::NewAuthenticationError();
    case 404:
      return util::Error::New("Error. Server returned 404");
    case 500:
      return dispatch::NewServer500Error(500, resp->ContentType(), resp->body);
    default:
      return util::Error::New("Error processing command. Server returned " + std::to_string(resp->status));
  }
}

// The map is walked in ascending key order, so the lines come out as 1, 2, 3 in the order of the
// device's array.
void printList(const char* heading, const SnapshotList& list) {
  util::Println(heading);
  for (const auto& [n, record] : list) util::Printf("%d  ---> %s\n", n, record.filename);
}

// An empty list is a normal answer here, and the command succeeds.
util::Error listFiles(const config::ConfigManager& cfg, const Family& family) {
  auto list = fetchList(cfg, family);
  if (!list) return list.error();
  if (list->empty()) {
    util::Println(family.emptyList);
    return {};
  }
  printList(family.listHeading, *list);
  return {};
}

// The common first half of deletion and download. It fetches the list anew each time, so the
// number typed refers to the list just printed, and returns a copy of the record because the list
// ends with this call.
util::Result<SnapshotRecord> chooseFile(const config::ConfigManager& cfg, const Family& family) {
  auto list = fetchList(cfg, family);
  if (!list) return list.error();
  // Stops before the menu, which would otherwise offer the range (1:0); as an error it also stops
  // the caller from sending a request.
  if (list->empty()) return util::Error::New(family.emptyList);
  util::Question question;
  printList(family.menuHeading, *list);
  // With three files the prompt reads "Choose the file (1:3) : ".
  util::Printf("Choose the file (%d:%d) : ", int64_t{1}, static_cast<int64_t>(list->size()));
  const int64_t chosen = util::ReadDecimal();
  // The lookup doubles as the range check: with three files, 0, -1 and 4 are all absent from the
  // map and are refused.
  auto it = list->find(chosen);
  if (it == list->end()) {
    logging::ShowRefusalLine(util::Sprintf("Invalid choice %d! Retry!\n", chosen));
    return util::Error::New(family.badChoice);
  }
  return it->second;
}

// Deletion and download address a file in the same way, by its name in the "file" query parameter,
// and differ only in the HTTP method.
DevicePath filePath(const Family& family, const std::string& name) {
  return std::move(DevicePath(family.endpoint).Query("file", name));
}

// The menu choice is the only question asked; the DELETE goes out right after it.
util::Error deleteFile(const config::ConfigManager& cfg, const Family& family) {
  auto chosen = chooseFile(cfg, family);
  if (!chosen) return chosen.error();
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("DELETE", filePath(family, chosen->filename)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200})) return err;
  util::Printf(family.deleted, chosen->filename);
  return {};
}

util::Error downloadFile(const config::ConfigManager& cfg, const Family& family) {
  auto chosen = chooseFile(cfg, family);
  if (!chosen) return chosen.error();
  auto session = DeviceSession::FromProfile(cfg);
  // Declared outside the callback, which fills it from the reply's head, so that the refusal line
  // below can still name the file after the transfer has ended.
  std::string disposition;
  auto streamed = session::SendToFile(session, session.NewRequest("GET", filePath(family, chosen->filename)),
                                      [&](const net::Response& head) -> util::Result<std::string> {
                                        // An error reply names no file to save; its status is
                                        // judged by HandleReplyStatus below. The header is stored
                                        // before AttachmentFileName can fail, since the refusal
                                        // branch reads it.
                                        if (head.status != 200) return std::string();
                                        disposition = head.Header("Content-Disposition");
                                        return session::AttachmentFileName(disposition);
                                      });
  if (streamed.refused) {
    // The line names the file as the device gave it; the reason goes to the debug lines.
    logging::ShowRefusalLine(util::Sprintln(family.saveLine, session::AttachmentName(disposition)));
    logging::Log().Debugln(streamed.refused);
    return util::Error::New(family.saveError);
  }
  // Must come before the status check, which dereferences the reply. Here the transfer has failed
  // without a refusal, and StreamFailure gets the family's two texts for it.
  if (!streamed.reply) return session::StreamFailure(streamed, family.saveLine, family.saveError);
  if (util::Error err = session::HandleReplyStatus(*streamed.reply, {200})) return err;
  util::Println("Read bytes : ", streamed.reply->bodySize);
  util::Println(family.downloaded, streamed.file);
  return {};
}

// Only status 200 counts as success, and the reply's body is printed unchanged as the name of the
// new file.
util::Error createTechSupportFile(const config::ConfigManager& cfg) {
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("POST", DevicePath(TECH_SUPPORT.endpoint)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200})) return err;
  util::Println("A new techsupport snapshot has been generated. File name is ", resp->body);
  return {};
}

// Turns a function of configuration and family into a plain handler: run<deleteFile, CORES> calls
// deleteFile(cfg, CORES). The context is ignored because these commands take their file from the
// menu and not from an argument.
template <util::Error (*Act)(const config::ConfigManager&, const Family&), const Family& F>
util::Error run(CommandContext&, config::ConfigManager& cfg) {
  return Act(cfg, F);
}

}  // namespace

// Both families share the list, delete and download functions. Creation exists for tech support
// alone and takes no Family, hence its lambda instead of run.
dispatch::HandlerTable SnapshotRows() {
  using dispatch::Needs;
  return {
      {keys::PLT_CORE_LIST, run<listFiles, CORES>, Needs::ApiPrefix},
      {keys::PLT_CORE_DELETE, run<deleteFile, CORES>, Needs::ApiPrefix},
      {keys::PLT_CORE_DOWNLOAD, run<downloadFile, CORES>, Needs::ApiPrefix},
      {keys::PLT_TS_LIST, run<listFiles, TECH_SUPPORT>, Needs::ApiPrefix},
      {keys::PLT_TS_CREATE, [](CommandContext&, config::ConfigManager& cfg) { return createTechSupportFile(cfg); },
       Needs::ApiPrefix},
      {keys::PLT_TS_DELETE, run<deleteFile, TECH_SUPPORT>, Needs::ApiPrefix},
      {keys::PLT_TS_DOWNLOAD, run<downloadFile, TECH_SUPPORT>, Needs::ApiPrefix},
  };
}

}  // namespace zarn::platform::cmd

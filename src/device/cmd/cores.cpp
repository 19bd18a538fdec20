// The handlers of an application's or service's core files: the numbered list and the download
// of one core file, by name or by its number in the list.
#include "device/api/requests.hpp"
#include "device/cmd/files.hpp"
#include "device/cmd/tables.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/attachment.hpp"
#include "session/device_session.hpp"
#include "session/download.hpp"
#include "session/file_replies.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;
namespace keys = dispatch::keys;

struct CoreFile {
  std::string name;
  double size = 0;
};

// The core file list: a JSON array (null: empty) of [name, size] arrays. A body that holds no
// array, or an element that is no array, is an Unexpected error; an element without a text name
// and a number size is a plain error, so that nothing is shown of the list.
util::Result<std::vector<CoreFile>> decodeCoreList(std::string_view body) {
  auto list = session::JsonArrayOrNull(body, "the core file list");
  if (!list) return list.error();
  std::vector<CoreFile> files;
  for (const auto& e : *list) {
    const std::string where = "element " + std::to_string(files.size() + 1) + " of the core file list";
    if (!e.is_array()) return logging::FailUnexpected(util::Error::New(where + " is no JSON array"));
    if (e.size() < 2 || !e[0].is_string() || !e[1].is_number()) {
      return util::Error::New("Unexpected reply from the device: " + where + " holds no name and size");
    }
    files.push_back({e[0].get<std::string>(), e[1].get<double>()});
  }
  return files;
}

// The core file list, printed numbered when it holds any.
util::Result<std::vector<CoreFile>> fetchCoreList(config::ConfigManager& cfg, const AppOrServiceContext& context,
                                                  const std::string& id) {
  auto list = FetchFileList(cfg, context, id, "/corefiles");
  if (!list) return list.error();
  auto files = decodeCoreList(list->body);
  if (!files || files->empty()) return files;
  util::Println("Core file list:\n------------------------");
  for (size_t i = 0; i < files->size(); ++i) {
    util::Printf("%d. %s (%f bytes)\n", static_cast<int64_t>(i + 1), (*files)[i].name, (*files)[i].size);
  }
  return files;
}

util::Error listCores(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  auto files = fetchCoreList(cfg, ContextOf(cfg, kind), id);
  if (!files) return files.error();
  if (files->empty()) util::Println("No core files are present.");
  return {};
}

util::Error _downloadCoreFile(config::ConfigManager& cfg, Kind kind, const std::string& id, const std::string& name) {
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto request =
      session.NewRequest("GET", DevicePath(context.endPoint).Segment(id).Fixed("/corefiles").Query("corefile", name));
  auto streamed =
      session::SendToFile(session, std::move(request), [&](const net::Response& head) -> util::Result<std::string> {
        if (head.status != 200) return std::string();
        util::Printf("Downloading file %s\n", name);
        const std::string disposition = head.Header("Content-Disposition");
        if (session::IsAttachment(disposition)) return session::AttachmentFileName(disposition);
        // The request carries the whole name; the local file only its last component.
        std::string local = id + "-" + session::FinalComponent(name);
        if (util::Error err = session::CheckPlainFileName(local)) return err;
        return local;
      });
  if (streamed.refused) return streamed.refused;
  if (!streamed.reply) return session::StreamFailure(streamed, "Error saving core file to ", "Error saving core file!");
  if (util::Error err = HandleReplyStatus(*streamed.reply, {200}, NotFound{context.msgString, id})) return err;
  util::Println("Read bytes : ", streamed.reply->bodySize);
  util::Printf("%s corefile successfully downloaded at %s\n", context.msgString, streamed.file);
  return {};
}

util::Error downloadCore(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string name = ctx.Arg(1);
  if (!name.empty()) return _downloadCoreFile(cfg, kind, id, name);
  // The list shown is part of the question.
  util::Question question;
  auto files = fetchCoreList(cfg, ContextOf(cfg, kind), id);
  if (!files) return files.error();
  if (files->empty()) {
    util::Println("No core files are present.");
    return {};
  }
  util::Printf("Choose the core file you want to download [%d-%d] : ", 1, static_cast<int64_t>(files->size()));
  int64_t chosen = util::ReadDecimal();
  if (chosen < 1 || static_cast<uint64_t>(chosen) > files->size()) {
    logging::ShowRefusalLine(util::Sprintln("Invalid file chosen. index : ", chosen) + "Retry!\n");
    return util::Error::New("Invalid file chosen, retry!");
  }
  return _downloadCoreFile(cfg, kind, id, (*files)[static_cast<size_t>(chosen - 1)].name);
}

}  // namespace

dispatch::HandlerTable CoreRows() {
  return {
      Row(keys::APPLICATION_CORES_LIST, dispatch::Bind(listCores, Kind::Application)),
      Row(keys::SERVICE_CORES_LIST, dispatch::Bind(listCores, Kind::Service)),
      Row(keys::APPLICATION_CORES_DOWNLOAD, dispatch::Bind(downloadCore, Kind::Application)),
      Row(keys::SERVICE_CORES_DOWNLOAD, dispatch::Bind(downloadCore, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

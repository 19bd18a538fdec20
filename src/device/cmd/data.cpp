// The handlers of an application's or service's data area: the data mount download and the
// view, upload and delete of application data. Downloads stream into the current folder.
#include <algorithm>
#include <cctype>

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
#include "util/exists.hpp"
#include "util/format.hpp"

namespace zarn::device::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
using session::HandleReplyStatus;
using session::NotFound;
namespace keys = dispatch::keys;

// Fixes the local name before anything is sent, since it depends on the id alone and not on the
// reply; viewAppData, by contrast, learns its name from the response head.
util::Error downloadDataMount(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  auto context = ContextOf(cfg, kind);
  // The id's own refusal comes first: the file is named after it.
  if (util::Error refused = session::CheckSegment(id)) return refused;
  const std::string file = id + "-datamount.tar.gz";
  if (util::Error err = session::CheckPlainFileName(file)) return err;
  auto session = DeviceSession::FromProfile(cfg);
  // The callback picks the target from the response head. Only a 200 names the file; any other
  // status gives an empty name, so that an error body does not end up in the archive's place.
  auto streamed = session::SendToFile(
      session, session.NewRequest("GET", DevicePath(context.endPoint).Segment(id).Fixed("/datamount")),
      [&](const net::Response& head) -> util::Result<std::string> { return head.status == 200 ? file : ""; });
  // Must come before the status check, which dereferences the reply.
  if (!streamed.reply) {
    return session::StreamFailure(streamed, "Error saving datamount contents to ", "Error saving datamount contents!");
  }
  if (util::Error err = HandleReplyStatus(*streamed.reply, {200}, NotFound{context.msgString, id})) return err;
  util::Println("Read bytes : ", streamed.reply->bodySize);
  util::Printf("Datamount Content for %s is downloaded at %s\n", id, file);
  return {};
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One row of the listing as viewAppData prints it. The size is a double, so whole and fractional
// JSON numbers are both accepted; whole numbers stay exact up to 2^53.
struct ListingEntry {
  std::string name;
  std::string type;
  double size = 0;
};

// The directory listing: a JSON array (null: empty) of objects with the texts "name" and "type"
// and the number "size". A body that holds no array is an Unexpected error; an entry of another
// shape is a plain error, so that nothing is shown of it.
util::Result<std::vector<ListingEntry>> decodeListing(std::string_view body) {
  auto list = session::JsonArrayOrNull(body, "the directory listing");
  if (!list) return list.error();
  std::vector<ListingEntry> entries;
  for (const auto& e : *list) {
    // Counts from one and relies on every earlier element having been stored: after two good
    // entries a bad one is reported as "entry 3".
    const std::string where = "entry " + std::to_string(entries.size() + 1) + " of the directory listing";
    if (!e.is_object()) return util::Error::New("Unexpected reply from the device: " + where + " is no object");
    auto name = e.find("name");
    auto type = e.find("type");
    auto size = e.find("size");
    // Each end() test stands before the dereference of the same iterator, and the short circuit
    // depends on that order. Members other than these three are ignored.
    if (name == e.end() || !name->is_string() || type == e.end() || !type->is_string() || size == e.end() ||
        !size->is_number()) {
      return util::Error::New("Unexpected reply from the device: " + where +
                              " has no text \"name\" and \"type\" and number \"size\"");
    }
    entries.push_back({name->get<std::string>(), type->get<std::string>(), size->get<double>()});
  }
  return entries;
}

// One GET serves files and directories, and the reply decides which it was: an attachment is
// streamed to a local file, while anything else stays in the reply's body, where a JSON body is
// decoded as a directory listing.
util::Error viewAppData(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string path = ctx.Arg(1);
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto request = session.NewRequest("GET", DevicePath(context.endPoint).Segment(id).Fixed("/appdata").Segments(path));
  auto streamed =
      session::SendToFile(session, std::move(request), [&](const net::Response& head) -> util::Result<std::string> {
        // An empty name means that no file is wanted. Both error replies and listings take this
        // way, and streamed.file is tested below to tell a download from a listing.
        if (head.status != 200 || !session::IsAttachment(head.Header("Content-Disposition"))) return std::string();
        auto name = session::AttachmentFileName(head.Header("Content-Disposition"));
        if (!name) return name.error();
        util::Printf("Downloading file %s\n", path);
        return *name;
      });
  // Tested ahead of the missing reply, so that a refusal is returned as its own error and not
  // reworded as a failure to save.
  if (streamed.refused) return streamed.refused;
  if (!streamed.reply)
    return session::StreamFailure(streamed, "Error saving file contents to ", "Error saving file contents!");
  if (util::Error err = HandleReplyStatus(*streamed.reply, {200}, NotFound{context.msgString, id})) return err;
  if (!streamed.file.empty()) {
    util::Println("Read bytes : ", streamed.reply->bodySize);
    util::Printf("File %s is downloaded at %s\n", path, streamed.file);
    return {};
  }
  // A 200 that is neither an attachment nor JSON ends here as a success, with nothing printed.
  // Lowering the type lets "Application/JSON" match as well.
  if (lower(streamed.reply->ContentType()) != "application/json") return {};
  util::Printf("Directory Listing for path: %s\n", path);
  // Decoded as a whole before the table header is printed, so a bad third entry does not leave two
  // rows on the screen.
  auto entries = decodeListing(streamed.reply->body);
  if (!entries) return entries.error();
  if (entries->empty()) {
    util::Printf("No content found in path %s\n", path);
    return {};
  }
  util::Printf("%30s\t%5s\t%6s\n-----------------------------------------------------------\n", "Name", "Type", "Size");
  for (const auto& e : *entries) util::Printf("%30s\t%5s\t%6f\n", e.name, e.type, e.size);
  return {};
}

// Checks the local file and its content type before a session exists, so a missing file or a
// failed type detection sends nothing to the device.
util::Error uploadAppData(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string local = ctx.Arg(1);
  std::string target = ctx.Arg(2);
  auto context = ContextOf(cfg, kind);
  if (!util::Exists(local)) {
    logging::ShowRefusalLine(util::Sprintf("Specified file %s not found!\n", local));
    return util::Error::New("Specified file not found! : " + local);
  }
  // Drops the leading slashes: "//logs/a.txt" becomes "logs/a.txt". For an empty target or one of
  // slashes only, find_first_not_of gives npos, and erase then clears the whole string.
  target.erase(0, target.find_first_not_of('/'));
  auto type = DetectContentType(local);
  if (util::Error failed = logging::FailUnexpected(type.error())) return failed;
  auto session = DeviceSession::FromProfile(cfg);
  auto req = session.NewRequest("POST", DevicePath(context.endPoint).Segment(id).Fixed("/appdata").Segments(target));
  // Streamed from disk: a file larger than memory goes too.
  req.bodyFile = local;
  req.headers.emplace_back("Content-Type", *type);
  auto resp = session.Send(req);
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  // Both 200 and 201 count as success. The place of the stored file is then read from the reply's
  // Content-Location header, not built from the target.
  if (util::Error err = HandleReplyStatus(*resp, {200, 201}, NotFound{context.msgString, id})) return err;
  util::Println("Upload Successful. File is available at : ", resp->Header("Content-Location"));
  util::Println(resp->body);
  return {};
}

// The path may name a file or a directory; the request is the same for both and the code does not
// ask which it is. A 404 is reported with the application's or service's id, not with the path.
util::Error deleteAppData(CommandContext& ctx, config::ConfigManager& cfg, const Kind& kind) {
  const std::string id = ctx.Arg(0);
  const std::string path = ctx.Arg(1);
  auto context = ContextOf(cfg, kind);
  auto session = DeviceSession::FromProfile(cfg);
  auto resp = session.Send(
      session.NewRequest("DELETE", DevicePath(context.endPoint).Segment(id).Fixed("/appdata").Segments(path)));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{context.msgString, id})) return err;
  util::Printf("File or Directory %s successfully deleted!\n", path);
  return {};
}

}  // namespace

// Each of the four handlers is bound twice, once for each kind, which makes eight rows. The kind
// is fixed here, so the handlers never work it out from the arguments.
dispatch::HandlerTable DataRows() {
  return {
      Row(keys::APPLICATION_DATAMOUNT_DOWNLOAD, dispatch::Bind(downloadDataMount, Kind::Application)),
      Row(keys::SERVICE_DATAMOUNT_DOWNLOAD, dispatch::Bind(downloadDataMount, Kind::Service)),
      Row(keys::APPLICATION_APPDATA_VIEW, dispatch::Bind(viewAppData, Kind::Application)),
      Row(keys::SERVICE_APPDATA_VIEW, dispatch::Bind(viewAppData, Kind::Service)),
      Row(keys::APPLICATION_APPDATA_UPLOAD, dispatch::Bind(uploadAppData, Kind::Application)),
      Row(keys::SERVICE_APPDATA_UPLOAD, dispatch::Bind(uploadAppData, Kind::Service)),
      Row(keys::APPLICATION_APPDATA_DELETE, dispatch::Bind(deleteAppData, Kind::Application)),
      Row(keys::SERVICE_APPDATA_DELETE, dispatch::Bind(deleteAppData, Kind::Service)),
  };
}

}  // namespace zarn::device::cmd

#pragma once
// Device replies whose body is streamed into a file of the current folder: the caller names the
// file from the reply's status and headers before any body byte is kept. Nothing here prints.
#include <functional>
#include <string>

#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "util/error.hpp"

namespace zarn::session {

// Called with a reply's head: the file for its body, or empty text to keep the body in memory
// (a failure status, a listing). An error refuses the reply: nothing is written.
using NameBodyFile = std::function<util::Result<std::string>(const net::Response& head)>;

struct StreamedReply {
  // The reply, its body in the file when reply->downloaded; or how the transfer failed
  // (net::DownloadFileError when the file could not be made).
  util::Result<net::Response> reply;
  std::string file;     // the file named for the body; empty when it was kept in memory
  util::Error refused;  // what nameFile returned instead of a name
};

// Sends the request with its body streamed into the file that nameFile names (mode 0644, beside
// it first, renamed into place when whole; an existing file or link of that name is replaced).
// With skipEmpty an empty body makes no file. A transport failure once the file was named
// means the body was cut off.
StreamedReply SendToFile(const session::DeviceSession& session, net::Request request, const NameBodyFile& nameFile,
                         bool skipEmpty = false);

}  // namespace zarn::session

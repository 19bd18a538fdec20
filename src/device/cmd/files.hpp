#pragma once
// Steps shared by the handlers that list an application's or service's files on the device and
// download them (log files, core files, application data). These print the handlers' own lines.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "device/api/download.hpp"
#include "device/api/requests.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::device::cmd {

struct FileListReply {
  std::optional<net::Response> reply;  // set when the status was 200
  util::Error error;                   // otherwise what HandleReplyStatus gave to return (maybe none)
};

// GET <endPoint>/<id><list> ("/logs", "/corefiles"). A failed transport is a logging::Unexpected error; a
// status other than 200 prints its line as HandleReplyStatus does (404 names the object).
FileListReply FetchFileList(config::ConfigManager& cfg, const AppOrServiceContext& context, const std::string& id,
                            const char* list);

// The elements of a listing that must be a JSON array, null holding none. Any other body is a
// logging::Unexpected error: "<what> of the device is no JSON array".
util::Result<nlohmann::json> JsonArrayOrNull(std::string_view body, const std::string& what);
// The same for a caller that cannot hand the error up yet (the snapshot lists): the error ends
// the command there and then, with status 255.
nlohmann::json ArrayOrNull(std::string_view body, const std::string& what);

// A streamed download that did not end with its reply: a file that could not be made prints
// saveLine and the file and returns saveError; a body cut off after its head prints the read
// line and returns "Error reading response body!"; a failure before any reply is a
// logging::Unexpected error.
util::Error StreamFailure(const StreamedReply& streamed, const std::string& saveLine, const char* saveError);

}  // namespace zarn::device::cmd

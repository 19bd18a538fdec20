#pragma once
// The listing step of the handlers that list an application's or service's files on the device and
// download them (log files, core files, application data); the steps they share with the
// platform's downloads are in session/file_replies.hpp.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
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

}  // namespace zarn::device::cmd

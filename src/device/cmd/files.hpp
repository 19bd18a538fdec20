#pragma once
// The listing step of the handlers that list an application's or service's files on the device and
// download them (log files, core files, application data); the steps they share with the
// platform's downloads are in session/file_replies.hpp.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "device/api/requests.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::device::cmd {

// GET <endPoint>/<id><list> ("/logs", "/corefiles"): the reply of status 200. A failed transport is a
// logging::Unexpected error; any other status gives HandleReplyStatus's error, its line printed (404
// names the object).
util::Result<net::Response> FetchFileList(config::ConfigManager& cfg, const AppOrServiceContext& context,
                                          const std::string& id, const char* list);

}  // namespace zarn::device::cmd

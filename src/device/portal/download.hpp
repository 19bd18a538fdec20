#pragma once
// The bundle download that the portal commands share, with its messages.
#include <string>

#include "device/portal/api/client.hpp"
#include "util/error.hpp"

namespace zarn::device::portal {

// Downloads the bundle whose link is `link` into folder (the command's BundleFolder) and
// returns the file's path. On 200 prints "200 OK", then "\n<path> with <n> bytes downloaded\n".
// Any other status is an error: for a status other than 401 and 500 it first prints "Error
// processing command. Server returned  <status>" and the reply when it is JSON. Transport and
// file errors are returned too; the caller decides how the command ends.
util::Result<std::string> DownloadBundle(const PortalClient& client, const std::string& link,
                                         const std::string& folder);

}  // namespace zarn::device::portal

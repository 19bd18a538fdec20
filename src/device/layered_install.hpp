#pragma once
// The layered install of an application: the device is sent a layers package (its image layers
// named by id), answers with the layers it lacks, and those are uploaded from the layers folder
// before the install is sent once more.
#include <string>
#include <string_view>
#include <vector>

#include "device/api/requests.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

// The layer ids of a missing-layers description: the text after its first "[" up to the next
// "]" or "[" (or the end), split at ",", each entry trimmed of white space and of one pair of
// enclosing double quotes. Entries empty after that, and a lone double quote, are skipped.
struct MissingLayers {
  std::string list;  // the text between the brackets, as the device sent it
  std::vector<std::string> ids;
};
// Errors: "Unable to extract missing layer IDs from server response <description>" without a
// "["; "Invalid missing layer ID in server response: <id>" for an id holding "/", which would
// name a file outside the layers folder.
util::Result<MissingLayers> ParseMissingLayers(std::string_view description);

// One install request of a layers package: POST to endPoint with the package streamed from disk
// and the profile's current token (no fresh one).
// No Result: a refusal comes with the device's description and whether layers are missing.
struct LayersInstallReply {
  bool missing = false;     // the device lacks layers (error code -1046)
  std::string description;  // the device's description of a 400 or 500
  util::Error err;
};
// 200 and 201 print "Installation Successful. <noun> is available at : <Content-Location> " and
// the body. 400 and 500 are read as the device's error object (a body that is none goes to
// check): "layers missing on the target device" for -1046, "Bad HTTP Request" or "Internal
// Server Error" for -1, else its message. AuthenticationError on 401; any other status prints
// the status line and fails with "Unknow resp status code".
LayersInstallReply installAppAsLayersReq(config::ConfigManager& cfg, const std::string& endPoint,
                                         const std::string& appArchive, const std::string& appid,
                                         const std::string& msgString);

// Uploads the layers of ids in order (layersDir/<id>.tar.gz through AddLayer); the first error
// stops the loop and is returned, except a session::RequestRefused: the next layers go, and the
// first of those refusals is returned at the end.
util::Error installMissingLayers(config::ConfigManager& cfg, const std::vector<std::string>& ids,
                                 const std::string& layersDir);

// The whole layered install of an object of the kind: the request, and after a
// missing-layers answer the upload of those layers and one more request, whose error is the
// result.
util::Error installAppAsLayers(config::ConfigManager& cfg, Kind kind, const std::string& appid,
                               const std::string& appPackage, const std::string& layersdir);

}  // namespace zarn::device
